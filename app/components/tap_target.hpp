#pragma once
// The base of KivoTappable: the item that is the tappable's one accessibility node. Qt
// Quick's own node neither reports a disabled state nor keeps a button's children out of
// the tree, so a tap target answers for itself: a button named by spokenName (or, when
// that is empty, by the visible texts below it), disabled exactly when it is not
// actionable, checkable with its state when toggled holds a bool, selected when set;
// never any children. Press (and toggle, for a switch) calls the item's activate().

#include <QQuickItem>
#include <QString>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

namespace kivo::ui {

class KivoTapTarget : public QQuickItem {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString spokenName READ spokenName WRITE setSpokenName NOTIFY spokenNameChanged FINAL)
  Q_PROPERTY(bool actionable READ actionable WRITE setActionable NOTIFY actionableChanged FINAL)
  // Undefined: a button; a bool: a switch in that state.
  Q_PROPERTY(QVariant toggled READ toggled WRITE setToggled NOTIFY toggledChanged FINAL)
  Q_PROPERTY(bool selected READ selected WRITE setSelected NOTIFY selectedChanged FINAL)

 public:
  explicit KivoTapTarget(QQuickItem* parent = nullptr);

  QString spokenName() const { return spokenName_; }
  void setSpokenName(const QString& name);
  bool actionable() const { return actionable_; }
  void setActionable(bool actionable);
  QVariant toggled() const { return toggled_; }
  void setToggled(const QVariant& toggled);
  bool selected() const { return selected_; }
  void setSelected(bool selected);

  bool isSwitch() const;
  bool isOn() const;
  // spokenName, or the visible texts below the item joined by ", " when it is empty.
  QString announcedName() const;

 Q_SIGNALS:
  void spokenNameChanged();
  void actionableChanged();
  void toggledChanged();
  void selectedChanged();

 private:
  void announceState(bool disabled, bool checked, bool selected);

  QString spokenName_;
  bool actionable_ = false;
  QVariant toggled_;
  bool selected_ = false;
};

}  // namespace kivo::ui
