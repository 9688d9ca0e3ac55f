/*
 * Presents tap targets to assistive technology as buttons, or as checkable buttons when they carry
 * an on/off value. The first target constructed installs a factory, through which Qt obtains a
 * TapAccessible for a target. That adapter keeps no state of its own and reads the target at each
 * query. In the other direction, the target's setters store the new value, send an accessibility
 * event if a client is active, and then emit their own signal.
 */
#include "app/components/tap_target.hpp"

#include <QAccessible>
#include <QAccessibleObject>
#include <QMetaObject>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQmlProperty>
#include <QQuickWindow>
#include <QStringList>

#include <mutex>

namespace kivo::ui {

namespace {

// A leaf in the accessibility tree: it reports no children, and the texts inside the target are
// folded into its name instead.
class TapAccessible : public QAccessibleObject, public QAccessibleActionInterface {
 public:
  explicit TapAccessible(KivoTapTarget* target) : QAccessibleObject(target) {}

  // The cast holds because tapFactory builds this class only for a KivoTapTarget.
  KivoTapTarget* target() const { return static_cast<KivoTapTarget*>(object()); }

  QWindow* window() const override { return target()->window(); }
  // Climbs past ancestors that have no interface of their own. At the window's content item it
  // answers with the window, which is the root for its items; a target with no such ancestor has
  // no parent.
  QAccessibleInterface* parent() const override {
    QQuickItem* item = target()->parentItem();
    QQuickWindow* w = target()->window();
    for (; item; item = item->parentItem()) {
      if (w && item == w->contentItem()) return QAccessible::queryAccessibleInterface(w);
      if (QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(item)) return iface;
    }
    return nullptr;
  }
  QAccessibleInterface* child(int) const override { return nullptr; }
  int childCount() const override { return 0; }
  int indexOfChild(const QAccessibleInterface*) const override { return -1; }
  QAccessibleInterface* childAt(int, int) const override { return nullptr; }

  QString text(QAccessible::Text t) const override {
    return t == QAccessible::Name ? target()->announcedName() : QString();
  }
  QRect rect() const override {
    KivoTapTarget* t = target();
    if (!t->window() || !t->isVisible()) return {};
    const QPointF origin = t->mapToGlobal(QPointF(0, 0));
    return QRect(origin.toPoint(), QSize(qRound(t->width()), qRound(t->height())));
  }
  QAccessible::Role role() const override { return QAccessible::Button; }
  QAccessible::State state() const override {
    KivoTapTarget* t = target();
    QAccessible::State s;
    s.disabled = !t->actionable();
    s.focusable = t->actionable();
    s.focused = t->hasActiveFocus();
    s.checkable = t->isSwitch();
    s.checked = t->isOn();
    s.selected = t->selected();
    s.invisible = !t->window() || !t->isVisible() || qFuzzyIsNull(t->opacity());
    return s;
  }

  void* interface_cast(QAccessible::InterfaceType type) override {
    // Needs the explicit cast: with two base classes the action part lies at another address than
    // the object, and a void pointer would lose that.
    if (type == QAccessible::ActionInterface) return static_cast<QAccessibleActionInterface*>(this);
    return QAccessibleObject::interface_cast(type);
  }

  // A switch offers both press and toggle, and doAction() runs the same activation for either.
  // While not actionable the target offers nothing.
  QStringList actionNames() const override {
    if (!target()->actionable()) return {};
    QStringList names{pressAction()};
    if (target()->isSwitch()) names.append(toggleAction());
    return names;
  }
  void doAction(const QString& name) override {
    if (!target()->actionable() || !actionNames().contains(name)) return;
    // Invoked by name through the meta-object, so "activate" must stay an invokable method or
    // signal that takes no arguments.
    QMetaObject::invokeMethod(target(), "activate");
  }
  QStringList keyBindingsForAction(const QString&) const override { return {}; }
};

QAccessibleInterface* tapFactory(const QString&, QObject* object) {
  if (auto* target = qobject_cast<KivoTapTarget*>(object)) return new TapAccessible(target);
  // Null lets Qt go on to ask the other factories about this object.
  return nullptr;
}

// Gathers texts depth first in childItems() order. Skipping a child skips its whole subtree, so
// hidden parts add nothing and a nested tap target keeps its texts for its own name.
void collectTexts(const QQuickItem* item, QQmlContext* context, QStringList& texts) {
  const QList<QQuickItem*> children = item->childItems();
  for (QQuickItem* child : children) {
    if (!child->isVisible() || qobject_cast<KivoTapTarget*>(child)) continue;
    // The attached property is looked up by name, which needs a context whose imports know
    // Accessible. If it can't be resolved, the read gives an invalid value, which counts as false,
    // and the child is kept.
    if (QQmlProperty(child, QStringLiteral("Accessible.ignored"), context).read().toBool()) continue;
    if (child->inherits("QQuickText")) {
      const QString text = child->property("text").toString();
      if (!text.isEmpty()) texts.append(text);
    }
    collectTexts(child, context, texts);
  }
}

}  // namespace

KivoTapTarget::KivoTapTarget(QQuickItem* parent) : QQuickItem(parent) {
  // After Qt Quick's own factory, which is asked later.
  static std::once_flag installed;
  std::call_once(installed, [] { QAccessible::installFactory(tapFactory); });
}

void KivoTapTarget::setSpokenName(const QString& name) {
  if (name == spokenName_) return;
  spokenName_ = name;
  // Sent after the field is set, so that a client asking for the name in response gets the new
  // one.
  if (QAccessible::isActive()) {
    QAccessibleEvent event(this, QAccessible::NameChanged);
    QAccessible::updateAccessibility(&event);
  }
  Q_EMIT spokenNameChanged();
}

void KivoTapTarget::setActionable(bool actionable) {
  if (actionable == actionable_) return;
  actionable_ = actionable;
  announceState(true, false, false);
  Q_EMIT actionableChanged();
}

void KivoTapTarget::setToggled(const QVariant& toggled) {
  if (toggled == toggled_) return;
  toggled_ = toggled;
  announceState(false, true, false);
  Q_EMIT toggledChanged();
}

void KivoTapTarget::setSelected(bool selected) {
  if (selected == selected_) return;
  selected_ = selected;
  announceState(false, false, true);
  Q_EMIT selectedChanged();
}

// The variant's type decides, not its value: false is a switch that is off, while an unset value
// or the number 1 makes a plain button.
bool KivoTapTarget::isSwitch() const { return toggled_.metaType().id() == QMetaType::Bool; }

bool KivoTapTarget::isOn() const { return isSwitch() && toggled_.toBool(); }

// An explicit name wins; otherwise visible texts "Anna" and "Online" give "Anna, Online". It is
// gathered at each call, so it follows the current contents.
QString KivoTapTarget::announcedName() const {
  if (!spokenName_.isEmpty()) return spokenName_;
  QStringList texts;
  collectTexts(this, qmlContext(this), texts);
  return texts.join(QStringLiteral(", "));
}

// The arguments tell which states changed, not their new values: switching off also passes checked
// as true. Clients read the values from state(), so callers must store the new value first.
void KivoTapTarget::announceState(bool disabled, bool checked, bool selected) {
  if (!QAccessible::isActive()) return;
  QAccessible::State changed;
  changed.disabled = disabled;
  changed.checked = checked;
  changed.selected = selected;
  QAccessibleStateChangeEvent event(this, changed);
  QAccessible::updateAccessibility(&event);
}

}  // namespace kivo::ui
