#pragma once
// The folder chooser: a folder dialog that chooses one folder (folders only, new folders
// allowed), over the main window while it is shown (window-modal), else on its own
// (application-modal). The files chooser: the same for several existing files.

#include <QFileDialog>
#include <QPointer>

#include "app/linux/system_services.hpp"
#include "app/state/drafts.hpp"

namespace kivo::shell {

class FolderDialog final : public FolderChooser {
 public:
  void choose(QWidget* parent, std::function<void(std::optional<QString>)> done) override;

  // The dialog on screen, or null.
  QFileDialog* dialog() const { return dialog_; }

 private:
  QPointer<QFileDialog> dialog_;
};

class FilesDialog final {
 public:
  // done gets the chosen files' paths in order, or none when the dialog ends otherwise;
  // exactly once.
  void choose(QWidget* parent, std::function<void(QStringList)> done);

  // The dialog on screen, or null.
  QFileDialog* dialog() const { return dialog_; }

 private:
  QPointer<QFileDialog> dialog_;
};

// The UI's file chooser over dialogs, shown over window while it is visible.
ui::FileChooser filesChooser(FilesDialog& dialogs, QWidget& window);

}  // namespace kivo::shell
