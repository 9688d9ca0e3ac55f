#pragma once
// Contacts, the adds that wait for the other side, and the answer of an add.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kivo-ffi/app/types/enums.hpp"

namespace kivo::app {

struct ContactView {
  std::string username;
  bool online = false;
  bool my_device = false;
  ContactStatusKind status = ContactStatusKind::Connected;
  std::int64_t since_ms = 0;

  std::string debug() const;
  bool operator==(const ContactView& o) const;
};

constexpr auto describe_record(std::type_identity<ContactView>) {
  return codec::record("ContactView", codec::field("username", &ContactView::username),
                       codec::field("online", &ContactView::online), codec::field("my_device", &ContactView::my_device),
                       codec::field("status", &ContactView::status), codec::field("since_ms", &ContactView::since_ms));
}

// An add of this user that the other person has not answered.
struct WaitingView {
  std::string username;
  std::int64_t since_ms = 0;

  std::string debug() const;
  bool operator==(const WaitingView& o) const;
};

constexpr auto describe_record(std::type_identity<WaitingView>) {
  return codec::record("WaitingView", codec::field("username", &WaitingView::username),
                       codec::field("since_ms", &WaitingView::since_ms));
}

struct ContactList {
  std::vector<ContactView> contacts;  // in the directory's order
  std::vector<WaitingView> waiting;

  std::string debug() const;
  bool operator==(const ContactList& o) const;
};

constexpr auto describe_record(std::type_identity<ContactList>) {
  return codec::record("ContactList", codec::field("contacts", &ContactList::contacts),
                       codec::field("waiting", &ContactList::waiting));
}

struct AddContactResult {
  bool connected = false;              // both sides added each other
  std::optional<ContactView> contact;  // present exactly when connected

  std::string debug() const;
  bool operator==(const AddContactResult& o) const;
};

constexpr auto describe_record(std::type_identity<AddContactResult>) {
  return codec::record("AddContactResult", codec::field("connected", &AddContactResult::connected),
                       codec::field("contact", &AddContactResult::contact));
}

}  // namespace kivo::app
