#pragma once
// The shell's end of "kivo/file_actions": reveal {path} shows the file selected in the
// file manager and answers null; without a usable path (missing, empty or not a text) it
// answers the error "bad_arguments" / "path missing". Every other method: not implemented.

#include "app/linux/system_services.hpp"
#include "app/platform/method_channel.hpp"

namespace kivo::shell {

class FileActionsChannel {
 public:
  // The channel (the shell's end) and the file manager outlive this object.
  FileActionsChannel(ui::MethodChannel& channel, FileManager& files);
  ~FileActionsChannel();
  FileActionsChannel(const FileActionsChannel&) = delete;
  FileActionsChannel& operator=(const FileActionsChannel&) = delete;

 private:
  ui::MethodChannel& channel_;
};

}  // namespace kivo::shell
