#pragma once
// The contact menu of the chats list: "Mark as my device" or "Unmark" for a connected
// contact, and always "Remove"; nothing asks for confirmation. ContactCalls runs the chosen
// action and toasts errorSentence of a failure while it (and so the list that opened the
// menu) still exists.

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <QCoroTask>

#include "app/boot/engine_scope.hpp"
#include "app/l10n/app_localizations.hpp"
#include "app/theme/palette.hpp"

namespace kivo::ui::chats {

namespace contact_enum {
Q_NAMESPACE
QML_NAMED_ELEMENT(ContactMenuAction)

// Capitalised because QML reads only enumerators that are.
enum class ContactMenuAction { MarkMine, Unmark, Remove };
Q_ENUM_NS(ContactMenuAction)
}  // namespace contact_enum

using contact_enum::ContactMenuAction;

struct ContactMenuRow {
  ContactMenuAction action = ContactMenuAction::Remove;
  QString title{};
  KivoTone tone = KivoTone::High;
  bool operator==(const ContactMenuRow&) const = default;
};

QList<ContactMenuRow> contactMenuRows(const AppLocalizations& table, const Contact& contact);

class ContactCalls : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(kivo::ui::EngineScope* scope READ scope WRITE setScope NOTIFY scopeChanged)

 public:
  explicit ContactCalls(QObject* parent = nullptr);

  EngineScope* scope() const { return scope_; }
  void setScope(EngineScope* scope);

  // Each {"name": "markMine"|"unmark"|"remove" (its object name), "action" (a
  // ContactMenuAction), "title", "tone"}; empty for a contact the list no longer holds.
  Q_INVOKABLE QVariantList menuRows(const QString& username) const;
  Q_INVOKABLE void run(kivo::ui::chats::ContactMenuAction action, const QString& username);

 Q_SIGNALS:
  void scopeChanged();
  void toast(const QString& text);

 private:
  static QCoro::Task<void> call(QPointer<ContactCalls> self, std::shared_ptr<ContactsRepository> repository,
                                ContactMenuAction action, QString username);

  QPointer<EngineScope> scope_;
};

}  // namespace kivo::ui::chats
