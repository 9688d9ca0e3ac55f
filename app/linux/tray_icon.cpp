/*
 * Mirrors the rows of a status menu model into a QMenu under a system tray icon and hands clicks
 * back through the model's activate(). The constructor builds one action per row, then follows the
 * model's changes and, if a watcher owns its bus name at that moment, the watcher's owner changes
 * and host signals. hosted_ keeps the latest word on whether a host is there, and visible()
 * combines it with the icon's own state. hostAsked_ goes up with each signal, owner change and
 * askHost(), so a late reply cannot overwrite newer news.
 */
#include "app/linux/tray_icon.hpp"

#include <QAction>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QMenu>
#include <QSystemTrayIcon>

#include "app/linux/status_menu.hpp"
#include "app/theme/app_mark.hpp"

namespace kivo::shell {

namespace {

const QString kWatcher = QStringLiteral("org.kde.StatusNotifierWatcher");
const QString kWatcherPath = QStringLiteral("/StatusNotifierWatcher");

QDBusMessage hostQuestion() {
  return QDBusMessage::createMethodCall(kWatcher, kWatcherPath, QStringLiteral("org.freedesktop.DBus.Properties"),
                                        QStringLiteral("Get"))
         << kWatcher << QStringLiteral("IsStatusNotifierHostRegistered");
}

// Properties.Get wraps its result in a variant, hence the double unwrapping. An error reply, a
// timeout included, counts as no host.
bool hostAnswer(const QDBusMessage& reply) {
  return reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty() &&
         reply.arguments().at(0).value<QDBusVariant>().variant().toBool();
}

}  // namespace

QIcon trayIconImage(const QString& desktop) {
  // Whole entries are compared, ignoring case: "ubuntu:GNOME" splits into "ubuntu" and "GNOME" and
  // gets the white glyph, while "GNOME-Classic" alone gets the app mark.
  if (desktop.split(QLatin1Char(':')).contains(QStringLiteral("GNOME"), Qt::CaseInsensitive))
    return ui::appSymbolicIcon(Qt::white);
  return ui::appMarkIcon();
}

TrayIcon::TrayIcon(StatusMenu& menu, QObject* parent)
    : QObject(parent), model_(menu), menu_(std::make_unique<QMenu>()), icon_(std::make_unique<QSystemTrayIcon>()) {
  for (int row = 0; row < model_.rowCount(); ++row) {
    const auto item = model_.data(model_.index(row), StatusMenu::ItemRole).value<StatusMenu::Item>();
    QAction* action = item == StatusMenu::Item::separator ? menu_->addSeparator() : menu_->addAction(QString());
    if (item != StatusMenu::Item::separator) {
      connect(action, &QAction::triggered, this, [this, item] { model_.activate(item); });
    }
    // Separators go in too, so an action's index equals its row. update() looks actions up by row,
    // so the append has to come first.
    actions_.append(action);
    update(row);
  }
  connect(&model_, &QAbstractItemModel::dataChanged, this, [this](const QModelIndex& from, const QModelIndex& to) {
    for (int row = from.row(); row <= to.row(); ++row) update(row);
  });
  connect(&model_, &StatusMenu::statusTitleChanged, this, [this] { icon_->setToolTip(model_.statusTitle()); });
  connect(icon_.get(), &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
    if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick)
      model_.activate(StatusMenu::Item::open);
  });
  icon_->setIcon(trayIconImage(qEnvironmentVariable("XDG_CURRENT_DESKTOP")));
  icon_->setToolTip(model_.statusTitle());
  // The icon does not take ownership of the menu. icon_ is declared after menu_ and so is
  // destroyed before it.
  icon_->setContextMenu(menu_.get());

  QDBusConnection bus = QDBusConnection::sessionBus();
  // Returning here leaves watcher_ null for this object's whole life, and visible() then goes by
  // the icon alone.
  if (!bus.isConnected() || !bus.interface()->isServiceRegistered(kWatcher).value()) return;
  watcher_ = new QDBusServiceWatcher(kWatcher, bus, QDBusServiceWatcher::WatchForOwnerChange, this);
  connect(watcher_, &QDBusServiceWatcher::serviceOwnerChanged, this,
          [this](const QString&, const QString&, const QString& owner) { watcherChanged(owner); });
  bus.connect(kWatcher, kWatcherPath, kWatcher, QStringLiteral("StatusNotifierHostRegistered"), this,
              SLOT(hostRegistered()));
  bus.connect(kWatcher, kWatcherPath, kWatcher, QStringLiteral("StatusNotifierHostUnregistered"), this,
              SLOT(hostUnregistered()));
}

TrayIcon::~TrayIcon() = default;

bool TrayIcon::available() { return QSystemTrayIcon::isSystemTrayAvailable(); }

void TrayIcon::show() {
  icon_->show();
  // Once, at start-up, as the toolkit itself asks when it makes the icon.
  if (watcher_) hosted_ = hostAnswer(QDBusConnection::sessionBus().call(hostQuestion(), QDBus::Block, 5000));
}

bool TrayIcon::visible() const { return icon_->isVisible() && (!watcher_ || hosted_); }

void TrayIcon::watcherChanged(const QString& owner) {
  // Outdates a question still in flight, whose reply could otherwise set hosted_ again after the
  // watcher has gone.
  ++hostAsked_;
  hosted_ = false;
  if (owner.isEmpty()) return;
  registerAgain();
  askHost();
}

void TrayIcon::hostRegistered() {
  hostSaid(true);
  registerAgain();
}

void TrayIcon::registerAgain() {
  if (!icon_->isVisible()) return;
  // Showing an icon that is already visible does nothing, so it has to be hidden first.
  icon_->hide();
  icon_->show();
}

void TrayIcon::askHost() {
  const quint64 asked = ++hostAsked_;
  auto* call = new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(hostQuestion()), this);
  connect(call, &QDBusPendingCallWatcher::finished, this, [this, call, asked] {
    call->deleteLater();
    // If this was question 5 and a host signal has since raised the counter to 6, the reply is
    // dropped and the signal's word stands.
    if (asked == hostAsked_) hosted_ = hostAnswer(call->reply());
  });
}

void TrayIcon::update(int row) {
  if (row < 0 || row >= actions_.size()) return;
  const QModelIndex i = model_.index(row);
  QAction* action = actions_[row];
  if (model_.data(i, StatusMenu::SeparatorRole).toBool()) return;
  action->setText(model_.data(i, StatusMenu::TitleRole).toString());
  action->setEnabled(model_.data(i, StatusMenu::EnabledRole).toBool());
}

}  // namespace kivo::shell
