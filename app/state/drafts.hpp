#pragma once
// What a conversation collects before a send: the draft per person (files, note, album),
// the rules a renamed file's name must pass, and the two ways files reach a draft on the
// desktop: the system file chooser and files dropped on the conversation. Drafts live in
// memory only.

#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include <QCoroTask>

#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "app/platform/picked_file.hpp"

namespace kivo::ui {

namespace file_names {
Q_NAMESPACE

// Why a typed name cannot be used; the conversation shows "Give the file a name.", "That
// name can't be used. Leave out slashes and control characters." and "That name is too
// long.".
enum class FileNameProblem { empty, invalid, tooLong };
Q_ENUM_NS(FileNameProblem)

}  // namespace file_names

using file_names::FileNameProblem;

struct FileNameParts {
  QString stem;
  QString extension;  // from the last ".", dot included; empty when the name has none

  bool operator==(const FileNameParts&) const = default;
};

// Splits at the last ".": ".profile" is an empty stem, "a." has the extension ".".
FileNameParts splitFileName(const QString& name);

// Checks the stem, trimmed of white space, in this order: empty; "/" or "\"; a control
// character (below 32, or 127 to 159); "." or ".." without an extension; stem and
// extension together 256 UTF-8 bytes or longer. None when the name can be used.
std::optional<FileNameProblem> checkFileNameStem(const QString& stem, const QString& extension);

// The rename rules of a picked file.
// A copy with the typed stem; typing the file's own stem exactly drops the rename.
PickedFile renamed(const PickedFile& file, const QString& stem);
// None without a rename, else the typed stem's problem with the file's extension.
std::optional<FileNameProblem> nameProblem(const PickedFile& file);
// The file's own name without a rename, else the trimmed stem and the file's extension.
QString sendName(const PickedFile& file);

struct Draft {
  QList<PickedFile> files{};  // in the order added, no path twice
  QString note{};
  std::optional<QString> album{};  // an album id

  bool operator==(const Draft&) const = default;

  qint64 totalBytes() const;
  bool hasInvalidName() const;

  // What a send of the draft passes on: the paths in order; per path the name to send it
  // under when that differs from its own, else none; the trimmed note, none when empty.
  QStringList paths() const;
  QList<std::optional<QString>> sendNames() const;
  std::optional<QString> sendNote() const;
};

// The draft of one conversation. Every change replaces the draft; watchers are told
// (changed) only when the new draft differs from the old one.
class DraftNotifier : public QObject {
  Q_OBJECT
  Q_PROPERTY(int fileCount READ fileCount NOTIFY changed)
  Q_PROPERTY(qint64 totalBytes READ totalBytes NOTIFY changed)
  Q_PROPERTY(bool hasInvalidName READ hasInvalidName NOTIFY changed)
  Q_PROPERTY(QString note READ note NOTIFY changed)

 public:
  using QObject::QObject;

  const Draft& draft() const { return draft_; }
  int fileCount() const { return static_cast<int>(draft_.files.size()); }
  qint64 totalBytes() const { return draft_.totalBytes(); }
  bool hasInvalidName() const { return draft_.hasInvalidName(); }
  QString note() const { return draft_.note; }

  // Appends the files whose path is neither in the draft nor earlier in the batch, in
  // order; note and album stay.
  void addFiles(const QList<PickedFile>& files);
  // The file at index takes the typed stem (see renamed); an index outside the files
  // changes nothing.
  Q_INVOKABLE void rename(int index, const QString& stem);
  // Removes the file at index (outside the files: nothing). Removing the last file empties
  // the draft, note and album too.
  Q_INVOKABLE void removeAt(int index);
  Q_INVOKABLE void setNote(const QString& text);
  void setAlbum(std::optional<QString> album);
  Q_INVOKABLE void clear();

 Q_SIGNALS:
  void changed();

 private:
  void replace(Draft next);

  Draft draft_;
};

// The drafts of every conversation, by the peer's username: each made empty when first
// asked for and kept for the rest of the run.
class Drafts : public QObject {
  Q_OBJECT

 public:
  using QObject::QObject;

  Q_INVOKABLE kivo::ui::DraftNotifier* of(const QString& peer);

 private:
  std::map<QString, DraftNotifier*> drafts_;
};

// Where picked and dropped files are read.
class FileAccess {
 public:
  virtual ~FileAccess() = default;
  // Starts access to a file through a security-scoped bookmark; false when it cannot.
  virtual bool startAccess(const QString& bookmark) = 0;
  // The length of the file at path; none when it is no file or cannot be read.
  virtual std::optional<qint64> length(const QString& path) = 0;
};

// The local file system. It has no security-scoped bookmarks: access through one is never
// started.
class LocalFileAccess final : public FileAccess {
 public:
  bool startAccess(const QString& bookmark) override;
  std::optional<qint64> length(const QString& path) override;
};

// The picked file at path: its name (the last part of the path) and its length; none when
// the length cannot be read.
std::optional<PickedFile> pickedFileOf(const QString& path, FileAccess& files);

// One item dropped on a conversation: a local path and, where the platform gives one, a
// security-scoped bookmark (empty when none).
struct DroppedItem {
  QString path;
  QString bookmark{};
};

// The dropped items as picked files, in order. For an item with a bookmark, access is
// started first; an item whose access or length fails is left out.
QList<PickedFile> droppedFiles(const QList<DroppedItem>& items, FileAccess& files);

// Picks files: the chosen ones in order, an empty list when the user cancels.
using FilePicker = std::function<QCoro::Task<QList<PickedFile>>()>;
// Shows the system's file chooser for several files: their paths in order, none when
// cancelled.
using FileChooser = std::function<QCoro::Task<QStringList>()>;

// The desktop's picker: the files chosen in the chooser, each with its length read from
// files. A chosen file that cannot be read is left out; the others are still picked.
FilePicker filePicker(FileChooser chooser, std::shared_ptr<FileAccess> files);

}  // namespace kivo::ui
