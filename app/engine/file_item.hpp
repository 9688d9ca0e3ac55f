#pragma once
// The display record of one file row and the state the row shows. fileItem
// (app/engine/ui_mapping.hpp) builds it from a transfer.

#include <QDateTime>
#include <QString>

#include <chrono>
#include <cstddef>
#include <optional>
#include <variant>

namespace kivo::ui {

enum class FileDirection { outgoing, incoming };

struct FileSending {
  bool operator==(const FileSending&) const = default;
};
struct FileReceiving {
  bool operator==(const FileReceiving&) const = default;
};
struct FilePaused {
  bool operator==(const FilePaused&) const = default;
};
struct FileHeld {
  quint32 hoursLeft = 0;
  bool operator==(const FileHeld&) const = default;
};
struct FileDelivered {
  bool operator==(const FileDelivered&) const = default;
};
struct FileSaved {
  bool operator==(const FileSaved&) const = default;
};
struct FileExpired {
  bool operator==(const FileExpired&) const = default;
};
struct FileFailed {
  bool operator==(const FileFailed&) const = default;
};
struct FileCancelled {
  bool operator==(const FileCancelled&) const = default;
};
struct FileWaitingForWifi {
  bool operator==(const FileWaitingForWifi&) const = default;
};

using FileState = std::variant<FileSending, FileReceiving, FilePaused, FileHeld, FileDelivered, FileSaved, FileExpired,
                               FileFailed, FileCancelled, FileWaitingForWifi>;

// The kind's name ("FileHeld(3)" for a held file, "FileSaved" otherwise), for tests and logs.
QString fileStateName(const FileState& state);
size_t qHash(const FileState& state, size_t seed = 0);

struct FileItem {
  QString name{};        // the name it landed under when received, else the sent name
  bool renamed = false;  // received under another name than it was sent with
  FileDirection direction = FileDirection::outgoing;
  FileState state{};
  qint64 size = 0;
  qint64 bytesDone = 0;
  std::optional<std::chrono::seconds> timeLeft{};  // only while sending or receiving
  std::optional<QString> note{};                   // the transfer's note, on its last file only
  QDateTime created{};                             // the transfer's

  bool operator==(const FileItem&) const = default;
};
size_t qHash(const FileItem& item, size_t seed = 0);

}  // namespace kivo::ui
