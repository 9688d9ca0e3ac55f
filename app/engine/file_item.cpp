/*
 * Gives file rows their printable state name and their hashes. Both start from the variant's
 * current alternative, the name through a visitor and the hash through the index, and a row's hash
 * takes in its state's hash.
 */
#include "app/engine/file_item.hpp"

#include "app/engine/models.hpp"

namespace kivo::ui {

namespace file_item {

// Has no catch-all overload, so an alternative added to FileState stops std::visit from compiling
// until it is named here.
struct Name {
  QString operator()(const FileSending&) const { return QStringLiteral("FileSending"); }
  QString operator()(const FileReceiving&) const { return QStringLiteral("FileReceiving"); }
  QString operator()(const FilePaused&) const { return QStringLiteral("FilePaused"); }
  QString operator()(const FileHeld& h) const { return QStringLiteral("FileHeld(%1)").arg(h.hoursLeft); }
  QString operator()(const FileDelivered&) const { return QStringLiteral("FileDelivered"); }
  QString operator()(const FileSaved&) const { return QStringLiteral("FileSaved"); }
  QString operator()(const FileExpired&) const { return QStringLiteral("FileExpired"); }
  QString operator()(const FileFailed&) const { return QStringLiteral("FileFailed"); }
  QString operator()(const FileCancelled&) const { return QStringLiteral("FileCancelled"); }
  QString operator()(const FileWaitingForWifi&) const { return QStringLiteral("FileWaitingForWifi"); }
};

}  // namespace file_item

QString fileStateName(const FileState& state) { return std::visit(file_item::Name{}, state); }

size_t qHash(const FileState& state, size_t seed) {
  const auto* held = std::get_if<FileHeld>(&state);
  // The index tells the empty alternatives apart: a held file with 0 hours mixes in 3 and 0, a
  // sending one 0 and 0.
  return hashing::values(seed, state.index(), held ? held->hoursLeft : 0u);
}

size_t qHash(const FileItem& item, size_t seed) {
  return hashing::values(seed, item.name, item.renamed, item.direction, item.state, item.size, item.bytesDone, item.timeLeft,
                         item.note, item.created);
}

}  // namespace kivo::ui
