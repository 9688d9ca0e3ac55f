#pragma once
// The presentation rules several screens share: when a transfer counts as finished,
// moving or waiting for Wi-Fi, which state a file row shows, how an album's files are
// listed and ordered, and the order of the transfer list.

#include <QList>
#include <QString>

#include <chrono>
#include <optional>

#include "app/engine/file_item.hpp"
#include "app/engine/models.hpp"

namespace kivo::ui {

// False for sending, receiving, paused and held; true for the final phases.
bool isFinished(TransferPhase phase);
// An incoming transfer, not finished, with the core's metered wait or paused for Wi-Fi.
bool waitsForWifi(const Transfer& t);
// Live, sending or receiving, and not waiting for Wi-Fi.
bool isMoving(const Transfer& t);
// An outgoing transfer that expired, failed or was cancelled.
bool offersSendAgain(const Transfer& t);

// The state a file row shows for a phase; a held file without hours shows FileHeld(0).
FileState fileStateOf(TransferPhase phase, std::optional<quint32> heldHoursLeft);
FileState fileState(const TransferFile& f);

// The name a received file landed under (the last part of its saved path), which the
// landing rules may have changed (a number added on a clash, characters replaced, a cut
// length); none for a sent file or one not saved.
std::optional<QString> landedName(const Transfer& t, const TransferFile& f);
// The name to show for the file: the landed name, else the name it was sent under.
QString shownName(const Transfer& t, const TransferFile& f);

// The row of file n (an index into t.files, which must be valid): its shown name, renamed
// when that is not the sent name; waiting for Wi-Fi while the transfer waits and the file
// is unfinished; timeLeft only while the file is sending or receiving; the transfer's
// note on the last file only.
FileItem fileItem(const Transfer& t, qsizetype n, std::optional<std::chrono::seconds> timeLeft);

// The files of the transfers with that album id: one entry per sender, file name and
// size (a copy in progress replaces a finished one, else the first stays), ordered by
// compareFileNames.
QList<AlbumFile> albumFilesOf(const QList<Transfer>& transfers, const QString& albumId);

// Natural order of file names: negative when a comes first, 0 when equal, positive
// when b comes first. Digit runs compare as numbers ("2" before "10") when both fit in
// 64 bits, other runs as lower-cased text; fewer runs first; letter case decides last.
int compareFileNames(const QString& a, const QString& b);

// The core's transfer order: created time, ties by the id's 16 bytes (the unpadded
// base64url text decoded, compared as unsigned bytes). An id that does not decode sorts
// after those that do, by its text.
bool transferOrderLess(const Transfer& a, const Transfer& b);

}  // namespace kivo::ui
