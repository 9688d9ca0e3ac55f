/*
 * Opens Qt file dialogs without blocking and reports the outcome through a callback. Several
 * signals can end a dialog, so each choose() wraps its callback in a shared holder that the first
 * signal empties. filesChooser turns that callback into a coroutine through a promise. The dialogs
 * delete themselves on closing, and the QPointer members then become null.
 */
#include "app/linux/folder_dialog.hpp"

#include <QFileDialog>
#include <QFuture>
#include <QPointer>
#include <QPromise>
#include <QStandardPaths>

#include <qcoro/qcorofuture.h>

#include <memory>

namespace kivo::shell {
namespace {

// Shows dialog over parent (window-modal) or on its own (application-modal). Once it ends,
// the parent is the active window again with the focus in it (its focus proxy, the UI), so
// that keys reach the UI without a click.
void show(QFileDialog* dialog, QWidget* parent) {
  if (parent) {
    // With the parent as receiver the connection ends with it; the check also skips a window
    // hidden in the meantime, which should not be activated.
    QObject::connect(dialog, &QDialog::finished, parent, [window = QPointer<QWidget>(parent)](int) {
      if (!window || !window->isVisible()) return;
      window->activateWindow();
      window->setFocus(Qt::ActiveWindowFocusReason);
    });
    dialog->open();
  } else {
    dialog->setWindowModality(Qt::ApplicationModal);
    dialog->show();
  }
}

}  // namespace

void FolderDialog::choose(QWidget* parent, std::function<void(std::optional<QString>)> done) {
  auto* dialog = new QFileDialog(parent, QStringLiteral("Choose a folder"),
                                 QStandardPaths::writableLocation(QStandardPaths::HomeLocation));
  dialog->setObjectName(QStringLiteral("kivoFolderDialog"));
  dialog->setFileMode(QFileDialog::Directory);
  dialog->setOption(QFileDialog::ShowDirsOnly, true);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  // Exactly one answer, whichever way the dialog ends.
  auto once = std::make_shared<std::function<void(std::optional<QString>)>>(std::move(done));
  auto answer = [once](std::optional<QString> path) {
    // The holder is emptied before the call, so a signal raised during or after it finds nothing
    // to run. The first answer wins: a chosen path is kept, and the empty answer from finished is
    // then ignored.
    if (auto f = std::exchange(*once, {})) f(std::move(path));
  };
  QObject::connect(dialog, &QFileDialog::fileSelected, dialog, [answer](const QString& path) {
    answer(path.isEmpty() ? std::nullopt : std::optional<QString>(path));
  });
  QObject::connect(dialog, &QDialog::finished, dialog, [answer](int) { answer(std::nullopt); });
  // Covers a dialog deleted without finishing, for example along with its parent. It has no
  // receiver object, because the dialog itself is going away.
  QObject::connect(dialog, &QObject::destroyed, [answer] { answer(std::nullopt); });
  dialog_ = dialog;
  show(dialog, parent);
}

void FilesDialog::choose(QWidget* parent, std::function<void(QStringList)> done) {
  auto* dialog = new QFileDialog(parent, QStringLiteral("Choose files"),
                                 QStandardPaths::writableLocation(QStandardPaths::HomeLocation));
  dialog->setObjectName(QStringLiteral("kivoFilesDialog"));
  dialog->setFileMode(QFileDialog::ExistingFiles);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  auto once = std::make_shared<std::function<void(QStringList)>>(std::move(done));
  auto answer = [once](QStringList paths) {
    if (auto f = std::exchange(*once, {})) f(std::move(paths));
  };
  // Must deliver before finished does, or the empty list would win.
  QObject::connect(dialog, &QFileDialog::filesSelected, dialog, answer);
  QObject::connect(dialog, &QDialog::finished, dialog, [answer](int) { answer({}); });
  QObject::connect(dialog, &QObject::destroyed, [answer] { answer({}); });
  dialog_ = dialog;
  show(dialog, parent);
}

ui::FileChooser filesChooser(FilesDialog& dialogs, QWidget& window) {
  // The captured references are used only before the co_await; dialogs and window must outlive the
  // chooser, not the wait.
  return [&dialogs, &window]() -> QCoro::Task<QStringList> {
    auto promise = std::make_shared<QPromise<QStringList>>();
    promise->start();
    QFuture<QStringList> chosen = promise->future();
    dialogs.choose(window.isVisible() ? &window : nullptr, [promise](QStringList paths) {
      // The result has to be added before finish(), which is what resumes the coroutine. A
      // cancelled dialog adds an empty list, so the wait ends then too.
      promise->addResult(std::move(paths));
      promise->finish();
    });
    auto wait = qCoro(chosen).waitForFinished();
    QStringList paths = co_await wait;
    co_return paths;
  };
}

}  // namespace kivo::shell
