#include "app/linux/folder_dialog.hpp"

#include <QFileDialog>
#include <QStandardPaths>

#include <memory>

namespace kivo::shell {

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
    if (auto f = std::exchange(*once, {})) f(std::move(path));
  };
  QObject::connect(dialog, &QFileDialog::fileSelected, dialog, [answer](const QString& path) {
    answer(path.isEmpty() ? std::nullopt : std::optional<QString>(path));
  });
  QObject::connect(dialog, &QDialog::finished, dialog, [answer](int) { answer(std::nullopt); });
  QObject::connect(dialog, &QObject::destroyed, [answer] { answer(std::nullopt); });
  dialog_ = dialog;
  if (parent) {
    dialog->open();  // window-modal over the parent
  } else {
    dialog->setWindowModality(Qt::ApplicationModal);
    dialog->show();
  }
}

}  // namespace kivo::shell
