#pragma once
// The actions of an alert dialog and how its askers read what it completed with.

#include <QList>
#include <QString>
#include <QVariant>
#include <QVariantList>

#include <optional>

namespace kivo::ui {

// One answer of a dialog: the button's label, what the dialog completes with when it is
// chosen, and whether it is the emphasised one.
struct KivoDialogAction {
  QString label;
  QVariant value;
  bool primary = false;
};

// From QML's {label, value, primary} objects, and back; entries without a label are dropped.
QList<KivoDialogAction> dialogActionsOf(const QVariantList& list);
QVariantList toVariantList(const QList<KivoDialogAction>& actions);

// The yes-or-no dialogs: true only for their true action; closed without a choice is false.
bool yesNoAnswer(const QVariant& value);

// The metered-send dialog's two answers, as its actions' values "wait" and "sendNow".
enum class MeteredSend { wait, sendNow };
QString meteredSendValue(MeteredSend answer);
// None when it closed without a choice (or with anything else): neither answer.
std::optional<MeteredSend> meteredSendAnswer(const QVariant& value);

}  // namespace kivo::ui
