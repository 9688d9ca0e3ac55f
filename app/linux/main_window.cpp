/*
 * Lays out the window and routes closing: the close button and the quit shortcut both end in
 * quitRequested, unless the window may hide instead.
 */
#include "app/linux/main_window.hpp"

#include <QCloseEvent>
#include <QScreen>
#include <QShortcut>
#include <QVBoxLayout>

#include <algorithm>

namespace kivo::shell {

QPoint centredIn(const QSize& frame, const QRect& area) {
  // A 1180 by 780 frame in a 1920 by 1040 area at (0, 40) goes to (370, 170). In an area 1000 wide
  // the difference is negative, and max keeps the left edge at the area's own.
  const int x = area.left() + std::max(0, (area.width() - frame.width()) / 2);
  const int y = area.top() + std::max(0, (area.height() - frame.height()) / 2);
  return {x, y};
}

MainWindow::MainWindow(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("kivoMainWindow"));
  setWindowTitle(QStringLiteral("Kivo"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  auto* quit = new QShortcut(QKeySequence::Quit, this);
  connect(quit, &QShortcut::activated, this, &MainWindow::quitRequested);
  setMinimumSize(kWindowMinimum);
  resize(kWindowSize);
  centre();
}

void MainWindow::setContent(QWidget* content) {
  // Deferred, so content may be replaced from within one of its own events.
  if (content_) content_->deleteLater();
  content_ = content;
  if (!content_) return;
  layout()->addWidget(content_);
  // The window's focus is the content's: the UI takes the keys whenever the window does.
  content_->setFocusPolicy(Qt::StrongFocus);
  setFocusProxy(content_);
}

void MainWindow::centre() {
  QScreen* s = screen();
  if (!s) return;
  const QSize frame = frameGeometry().size().expandedTo(size());
  move(centredIn(frame, s->availableGeometry()));
}

void MainWindow::raiseToFront() {
  if (isMinimized()) {
    showNormal();
  } else {
    show();
  }
  raise();
  activateWindow();
}

void MainWindow::closeEvent(QCloseEvent* event) {
  if (keepOnClose_ && keepOnClose_()) {
    event->accept();  // hides: the window and the UI in it stay
    return;
  }
  // Ignoring the event keeps the window open while the shell shuts the UI down.
  event->ignore();
  Q_EMIT quitRequested();
}

}  // namespace kivo::shell
