#pragma once
// The folder chooser: a folder dialog that chooses one folder (folders only, new folders
// allowed), over the main window while it is shown (window-modal), else on its own
// (application-modal).

#include <QFileDialog>
#include <QPointer>

#include "app/linux/system_services.hpp"

namespace kivo::shell {

class FolderDialog final : public FolderChooser {
 public:
  void choose(QWidget* parent, std::function<void(std::optional<QString>)> done) override;

  // The dialog on screen, or null.
  QFileDialog* dialog() const { return dialog_; }

 private:
  QPointer<QFileDialog> dialog_;
};

}  // namespace kivo::shell
