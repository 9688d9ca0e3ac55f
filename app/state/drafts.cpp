/*
 * Holds the rules for naming and collecting files before a send. A picked file keeps its original
 * name and at most a typed stem beside it; the final name is put together only when asked for,
 * always with the original extension. DraftNotifier's changing methods build a full copy of the
 * draft and hand it to replace, the one place that assigns it and emits changed. Chosen and
 * dropped files both pass through pickedFileOf, which leaves out those without a readable length.
 */
#include "app/state/drafts.hpp"

#include <QFileInfo>
#include <QSet>

#include <algorithm>
#include <utility>

namespace kivo::ui {

FileNameParts splitFileName(const QString& name) {
  const auto dot = name.lastIndexOf(QLatin1Char('.'));
  if (dot < 0) return {name, QString()};
  // The dot stays with the extension, so stem and extension joined give the name back:
  // "archive.tar.gz" becomes "archive.tar" and ".gz".
  return {name.left(dot), name.mid(dot)};
}

// A namespace of their own: a unity build puts these beside other files' helpers.
namespace drafts_rules {
namespace {

bool isControl(QChar c) {
  const auto u = c.unicode();
  return u < 32 || (u >= 127 && u <= 159);
}

// The longest name the file systems we save to take, in UTF-8 bytes.
constexpr qsizetype maxNameBytes = 255;

}  // namespace
}  // namespace drafts_rules

std::optional<FileNameProblem> checkFileNameStem(const QString& stem, const QString& extension) {
  const QString s = stem.trimmed();
  if (s.isEmpty()) return FileNameProblem::empty;
  if (s.contains(QLatin1Char('/')) || s.contains(QLatin1Char('\\'))) return FileNameProblem::invalid;
  // Every control character is one UTF-16 unit, so a surrogate never matches.
  if (std::any_of(s.begin(), s.end(), drafts_rules::isControl)) return FileNameProblem::invalid;
  if (extension.isEmpty() && (s == QLatin1String(".") || s == QLatin1String(".."))) return FileNameProblem::invalid;
  // The limit counts bytes, not characters, and includes the extension: with ".txt" a stem of 251
  // bytes still fits, one of 252 does not, and an "é" takes two of them.
  if ((s + extension).toUtf8().size() > drafts_rules::maxNameBytes) return FileNameProblem::tooLong;
  return std::nullopt;
}

PickedFile renamed(const PickedFile& file, const QString& stem) {
  PickedFile out = file;
  // Compared untrimmed. For "photo.jpg" the stem "photo" drops the rename, while "photo " is kept
  // as one, although sendName trims it back to "photo.jpg". Dropping it also means a file such as
  // ".profile" with its own empty stem raises no problem.
  if (stem == splitFileName(file.name).stem) {
    out.newStem.reset();
  } else {
    out.newStem = stem;
  }
  return out;
}

std::optional<FileNameProblem> nameProblem(const PickedFile& file) {
  if (!file.newStem) return std::nullopt;
  return checkFileNameStem(*file.newStem, splitFileName(file.name).extension);
}

QString sendName(const PickedFile& file) {
  if (!file.newStem) return file.name;
  return file.newStem->trimmed() + splitFileName(file.name).extension;
}

qint64 Draft::totalBytes() const {
  qint64 total = 0;
  for (const auto& f : files) total += f.size;
  return total;
}

bool Draft::hasInvalidName() const {
  return std::any_of(files.begin(), files.end(), [](const PickedFile& f) { return nameProblem(f).has_value(); });
}

QStringList Draft::paths() const {
  QStringList out;
  out.reserve(files.size());
  for (const auto& f : files) out.append(f.path);
  return out;
}

QList<std::optional<QString>> Draft::sendNames() const {
  QList<std::optional<QString>> out;
  out.reserve(files.size());
  for (const auto& f : files) {
    QString name = sendName(f);
    // Compares the finished names instead of asking whether newStem is set, so a rename that
    // differs only in outer white space counts as none. Each file adds one entry, which keeps this
    // list aligned with paths().
    if (name == f.name) {
      out.append(std::nullopt);
    } else {
      out.append(std::move(name));
    }
  }
  return out;
}

std::optional<QString> Draft::sendNote() const {
  QString trimmed = note.trimmed();
  if (trimmed.isEmpty()) return std::nullopt;
  return trimmed;
}

void DraftNotifier::replace(Draft next) {
  // Callers need not check whether they changed anything: adding only known files or setting the
  // same note ends here without a signal.
  if (next == draft_) return;
  draft_ = std::move(next);
  Q_EMIT changed();
}

void DraftNotifier::addFiles(const QList<PickedFile>& files) {
  QSet<QString> known;
  for (const auto& f : draft_.files) known.insert(f.path);
  Draft next = draft_;
  for (const auto& f : files) {
    if (known.contains(f.path)) continue;
    // Also recorded while adding, so a path that occurs twice within the batch is taken once.
    known.insert(f.path);
    next.files.append(f);
  }
  replace(std::move(next));
}

void DraftNotifier::rename(int index, const QString& stem) {
  if (index < 0 || index >= draft_.files.size()) return;
  Draft next = draft_;
  next.files[index] = renamed(next.files[index], stem);
  replace(std::move(next));
}

void DraftNotifier::removeAt(int index) {
  if (index < 0 || index >= draft_.files.size()) return;
  Draft next = draft_;
  next.files.removeAt(index);
  if (next.files.isEmpty()) next = Draft{};
  replace(std::move(next));
}

void DraftNotifier::setNote(const QString& text) {
  Draft next = draft_;
  next.note = text;
  replace(std::move(next));
}

void DraftNotifier::setAlbum(std::optional<QString> album) {
  Draft next = draft_;
  next.album = std::move(album);
  replace(std::move(next));
}

void DraftNotifier::clear() { replace(Draft{}); }

DraftNotifier* Drafts::of(const QString& peer) {
  // operator[] inserts a null pointer for a new peer, which the next line replaces. Later calls
  // return the same object, so connections to it stay valid.
  auto& slot = drafts_[peer];
  // The parent owns the notifier and deletes it. It also keeps the QML engine from claiming the
  // object when a script calls this method.
  if (!slot) slot = new DraftNotifier(this);
  return slot;
}

bool LocalFileAccess::startAccess(const QString&) { return false; }

std::optional<qint64> LocalFileAccess::length(const QString& path) {
  if (path.isEmpty()) return std::nullopt;
  const QFileInfo info(path);
  // Directories are turned away here, so a dropped folder never becomes a picked file.
  if (!info.isFile() || !info.isReadable()) return std::nullopt;
  return info.size();
}

std::optional<PickedFile> pickedFileOf(const QString& path, FileAccess& files) {
  const auto size = files.length(path);
  if (!size) return std::nullopt;
  return PickedFile{.path = path, .name = QFileInfo(path).fileName(), .size = *size};
}

QList<PickedFile> droppedFiles(const QList<DroppedItem>& items, FileAccess& files) {
  QList<PickedFile> out;
  for (const auto& item : items) {
    // Access comes before the length is read, as reading may depend on it. With LocalFileAccess
    // every item that carries a bookmark is skipped, because its startAccess returns false.
    if (!item.bookmark.isEmpty() && !files.startAccess(item.bookmark)) continue;
    if (auto file = pickedFileOf(item.path, files)) out.append(std::move(*file));
  }
  return out;
}

namespace drafts_rules {
namespace {

// The parameters are taken by value and live in the coroutine frame, so the picker may be
// destroyed while the chooser is still open.
QCoro::Task<QList<PickedFile>> pick(FileChooser chooser, std::shared_ptr<FileAccess> files) {
  auto chosen = chooser();
  const QStringList paths = co_await chosen;
  QList<PickedFile> out;
  for (const auto& path : paths) {
    if (auto file = pickedFileOf(path, *files)) out.append(std::move(*file));
  }
  co_return out;
}

}  // namespace
}  // namespace drafts_rules

FilePicker filePicker(FileChooser chooser, std::shared_ptr<FileAccess> files) {
  // This lambda is no coroutine itself; it only passes copies of its captures to one. A coroutine
  // lambda would read its captures from the closure, which may be gone after the wait.
  return [chooser = std::move(chooser), files = std::move(files)] { return drafts_rules::pick(chooser, files); };
}

}  // namespace kivo::ui
