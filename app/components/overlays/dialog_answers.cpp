/*
 * Turns dialog actions from QML maps into typed structs and back, and reads the value a dialog
 * completed with. The readers check the value's exact type before its content, so an invalid
 * value, left by closing without a choice, is not taken for an answer.
 */
#include "app/components/overlays/dialog_answers.hpp"

#include <QVariantMap>

namespace kivo::ui {

QList<KivoDialogAction> dialogActionsOf(const QVariantList& list) {
  QList<KivoDialogAction> out;
  for (const QVariant& entry : list) {
    const QVariantMap map = entry.toMap();
    KivoDialogAction action{.label = map.value(QStringLiteral("label")).toString(),
                            .value = map.value(QStringLiteral("value")),
                            .primary = map.value(QStringLiteral("primary")).toBool()};
    // A missing key, or an entry that is no map, gives an empty label and is dropped here.
    if (!action.label.isEmpty()) out.append(std::move(action));
  }
  return out;
}

QVariantList toVariantList(const QList<KivoDialogAction>& actions) {
  QVariantList out;
  for (const KivoDialogAction& a : actions) {
    out.append(QVariantMap{{QStringLiteral("label"), a.label},
                           {QStringLiteral("value"), a.value},
                           {QStringLiteral("primary"), a.primary}});
  }
  return out;
}

// toBool alone would also take the number 1 or the text "true" for a yes.
bool yesNoAnswer(const QVariant& value) { return value.metaType() == QMetaType::fromType<bool>() && value.toBool(); }

QString meteredSendValue(MeteredSend answer) {
  return answer == MeteredSend::sendNow ? QStringLiteral("sendNow") : QStringLiteral("wait");
}

std::optional<MeteredSend> meteredSendAnswer(const QVariant& value) {
  if (value.metaType() != QMetaType::fromType<QString>()) return std::nullopt;
  const QString text = value.toString();
  if (text == meteredSendValue(MeteredSend::wait)) return MeteredSend::wait;
  if (text == meteredSendValue(MeteredSend::sendNow)) return MeteredSend::sendNow;
  return std::nullopt;
}

}  // namespace kivo::ui
