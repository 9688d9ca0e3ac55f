#pragma once
// Contacts, the adds that wait for the other side, and the answer of an add.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kivo-ffi/app/types/enums.hpp"

namespace kivo::app {

using schema::ContactView;

// An add of this user that the other person has not answered.
using schema::WaitingView;

// ContactList: contacts in the directory's order.
using schema::ContactList;

// AddContactResult: connected both sides added each other; contact present exactly when
// connected.
using schema::AddContactResult;

}  // namespace kivo::app
