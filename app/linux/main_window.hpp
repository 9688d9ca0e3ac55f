#pragma once
// The main window around the UI: 1180 by 780 at first, never smaller than 1000 by 680,
// centred on its screen. Closing it hides it while keepOnClose() holds (a tray icon shows,
// from which it comes back) and otherwise asks to quit, which the shell does through the
// UI's shutdown; the window stays until then.

#include <QRect>
#include <QSize>
#include <QWidget>

#include <functional>

namespace kivo::shell {

inline constexpr QSize kWindowSize{1180, 780};
inline constexpr QSize kWindowMinimum{1000, 680};

// The top-left corner that centres a frame of that size in the area; a frame larger than
// the area starts at the area's top-left corner on that axis.
QPoint centredIn(const QSize& frame, const QRect& area);

class MainWindow : public QWidget {
  Q_OBJECT

 public:
  explicit MainWindow(QWidget* parent = nullptr);

  // Replaces what the window shows, which takes the window's focus (its focus proxy).
  void setContent(QWidget* content);
  // Centres the window on its screen's available area.
  void centre();
  // Shows the window, restored when minimised, in front and active.
  void raiseToFront();

  void setKeepOnClose(std::function<bool()> keep) { keepOnClose_ = std::move(keep); }

 Q_SIGNALS:
  void quitRequested();

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  QWidget* content_ = nullptr;
  std::function<bool()> keepOnClose_;
};

}  // namespace kivo::shell
