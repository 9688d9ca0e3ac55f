/*
 * Turns transfers and their files into what the screens show. The predicates on phase, direction
 * and Wi-Fi wait build on one another: isMoving relies on waitsForWifi, which relies on
 * isFinished, and both the row of a file and the transfer counts are derived from them. Album
 * listings merge the files of several transfers and sort them by compareFileNames, which splits
 * names into digit and text runs with the helpers in ui_mapping. The functions keep no state
 * between calls.
 */
#include "app/engine/ui_mapping.hpp"

#include <QByteArray>
#include <QFileInfo>
#include <QHash>

#include <algorithm>

namespace kivo::ui {

namespace ui_mapping {

bool isAsciiDigit(QChar c) { return c >= u'0' && c <= u'9'; }

// Maximal runs of the digits 0 to 9 and maximal runs of other characters.
QList<QStringView> tokens(QStringView s) {
  QList<QStringView> out;
  qsizetype start = 0;
  for (qsizetype i = 1; i <= s.size(); ++i) {
    // A run ends at the end of the text or where digits meet other characters, so "img12.png"
    // gives "img", "12" and ".png". Empty text never enters the loop and gives no runs.
    if (i == s.size() || isAsciiDigit(s[i]) != isAsciiDigit(s[start])) {
      out.append(s.sliced(start, i - start));
      start = i;
    }
  }
  return out;
}

std::optional<qint64> number(QStringView token) {
  if (token.isEmpty() || !isAsciiDigit(token.front())) return std::nullopt;
  bool ok = false;
  // A digit run above the qint64 maximum fails here and gives no number, so the caller compares it
  // as text.
  const qint64 v = token.toLongLong(&ok);
  if (!ok) return std::nullopt;
  return v;
}

int sign(int v) { return (v > 0) - (v < 0); }

std::optional<QByteArray> idBytes(const QString& id) {
  auto decoded = QByteArray::fromBase64Encoding(
      id.toLatin1(), QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals |
                         QByteArray::AbortOnBase64DecodingErrors);
  if (!decoded) return std::nullopt;
  return std::move(decoded.decoded);
}

bool bytesLess(const QByteArray& a, const QByteArray& b) {
  // Plain char may be signed, which would sort the byte 0x80 before 0x01; the casts keep the order
  // unsigned.
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
  });
}

}  // namespace ui_mapping

bool isFinished(TransferPhase phase) {
  switch (phase) {
    case TransferPhase::sending:
    case TransferPhase::receiving:
    case TransferPhase::paused:
    case TransferPhase::held:
      return false;
    case TransferPhase::delivered:
    case TransferPhase::saved:
    case TransferPhase::expired:
    case TransferPhase::failed:
    case TransferPhase::cancelled:
      return true;
  }
  // Reached only by a value outside the enumerators. The switch has no default, so a compiler can
  // warn when a new phase is not handled.
  return true;
}

bool waitsForWifi(const Transfer& t) {
  // Only receiving waits for Wi-Fi, whatever the status of an outgoing transfer says.
  if (t.direction == TransferDirection::outgoing) return false;
  if (isFinished(t.status.phase)) return false;
  return t.status.waitingForWifi || t.status.pauseKind == PauseKind::waitingForWifi;
}

bool isMoving(const Transfer& t) {
  const auto phase = t.status.phase;
  // The phase alone is not enough: a transfer can be in the receiving phase while its status says
  // it waits for Wi-Fi.
  return t.live && (phase == TransferPhase::sending || phase == TransferPhase::receiving) && !waitsForWifi(t);
}

bool offersSendAgain(const Transfer& t) {
  const auto phase = t.status.phase;
  return t.direction == TransferDirection::outgoing &&
         (phase == TransferPhase::expired || phase == TransferPhase::failed || phase == TransferPhase::cancelled);
}

FileState fileStateOf(TransferPhase phase, std::optional<quint32> heldHoursLeft) {
  switch (phase) {
    case TransferPhase::sending:
      return FileSending{};
    case TransferPhase::receiving:
      return FileReceiving{};
    case TransferPhase::paused:
      return FilePaused{};
    case TransferPhase::held:
      return FileHeld{heldHoursLeft.value_or(0)};
    case TransferPhase::delivered:
      return FileDelivered{};
    case TransferPhase::saved:
      return FileSaved{};
    case TransferPhase::expired:
      return FileExpired{};
    case TransferPhase::failed:
      return FileFailed{};
    case TransferPhase::cancelled:
      return FileCancelled{};
  }
  return FileFailed{};
}

FileState fileState(const TransferFile& f) { return fileStateOf(f.phase, f.heldHoursLeft); }

std::optional<QString> landedName(const Transfer& t, const TransferFile& f) {
  if (t.direction != TransferDirection::incoming || !f.savedPath) return std::nullopt;
  const QString name = QFileInfo(*f.savedPath).fileName();
  // A path ending in a slash has no last part, and the caller then falls back to the sent name.
  if (name.isEmpty()) return std::nullopt;
  return name;
}

QString shownName(const Transfer& t, const TransferFile& f) { return landedName(t, f).value_or(f.name); }

FileItem fileItem(const Transfer& t, qsizetype n, std::optional<std::chrono::seconds> timeLeft) {
  const TransferFile& f = t.files.at(n);
  // In a waiting transfer a file already saved keeps its own state, and only the unfinished ones
  // show the wait.
  const FileState state = waitsForWifi(t) && !isFinished(f.phase) ? FileState{FileWaitingForWifi{}} : fileState(f);
  // Taken from the state after the Wi-Fi override, so a receiving file that waits shows no time
  // left.
  const bool moving = std::holds_alternative<FileSending>(state) || std::holds_alternative<FileReceiving>(state);
  return FileItem{
      .name = shownName(t, f),
      .renamed = shownName(t, f) != f.name,
      .direction = t.direction == TransferDirection::outgoing ? FileDirection::outgoing : FileDirection::incoming,
      .state = state,
      .size = f.size,
      .bytesDone = f.bytesDone,
      .timeLeft = moving ? timeLeft : std::nullopt,
      .note = n == t.files.size() - 1 ? t.note : std::nullopt,
      .created = t.created,
  };
}

QList<AlbumFile> albumFilesOf(const QList<Transfer>& transfers, const QString& albumId) {
  // Maps a key to an index in entries, not to a pointer, since appending may move the elements.
  QHash<QString, qsizetype> at;
  QList<AlbumFile> entries;
  for (const auto& t : transfers) {
    if (t.albumId != albumId) continue;
    const std::optional<QString> sender =
        t.direction == TransferDirection::outgoing ? std::nullopt : t.peer;
    for (const auto& f : t.files) {
      // The zero characters keep the parts apart: without them the name "a1" with size 2 and the
      // name "a" with size 12 would both give "a12".
      const QString key =
          sender.value_or(QString()) + QChar(0) + f.name + QChar(0) + QString::number(f.size);
      const auto found = at.constFind(key);
      if (found == at.cend()) {
        at.insert(key, entries.size());
        entries.append(AlbumFile{sender, f});
      } else if (isFinished(entries[*found].file.phase) && !isFinished(f.phase)) {
        // Replaced in place, so the indexes stored for other keys stay valid.
        entries[*found] = AlbumFile{sender, f};
      }
    }
  }
  // Stability keeps files of equal name, such as one from each of two senders, in the order they
  // were first met.
  std::stable_sort(entries.begin(), entries.end(), [](const AlbumFile& a, const AlbumFile& b) {
    return compareFileNames(a.file.name, b.file.name) < 0;
  });
  return entries;
}

int compareFileNames(const QString& a, const QString& b) {
  const QString lowerA = a.toLower();
  const QString lowerB = b.toLower();
  const auto ta = ui_mapping::tokens(lowerA);
  const auto tb = ui_mapping::tokens(lowerB);
  for (qsizetype i = 0; i < std::min(ta.size(), tb.size()); ++i) {
    const auto na = ui_mapping::number(ta[i]);
    const auto nb = ui_mapping::number(tb[i]);
    if (na && nb) {
      // "IMG2.jpg" and "img10.jpg" both start with "img", then 2 is less than 10, so the result is
      // -1. Equal values such as "01" and "1" go on to the next run.
      if (*na != *nb) return *na < *nb ? -1 : 1;
    } else if (const int c = ta[i].compare(tb[i], Qt::CaseSensitive); c != 0) {
      return ui_mapping::sign(c);
    }
  }
  if (ta.size() != tb.size()) return ta.size() < tb.size() ? -1 : 1;
  // Reached when all runs match. The original texts decide, so 0 means identical names: "a01"
  // comes before "a1" because '0' is less than '1'.
  return ui_mapping::sign(a.compare(b, Qt::CaseSensitive));
}

bool transferOrderLess(const Transfer& a, const Transfer& b) {
  if (a.created != b.created) return a.created < b.created;
  const auto ba = ui_mapping::idBytes(a.id);
  const auto bb = ui_mapping::idBytes(b.id);
  if (ba && bb) return ui_mapping::bytesLess(*ba, *bb);
  // Ids that decode form a group ahead of the others; mixing byte order and text order between the
  // groups could make the ordering inconsistent.
  if (ba.has_value() != bb.has_value()) return ba.has_value();  // the one that decodes first
  return a.id < b.id;
}

// Each transfer lands in exactly one group. Waiting takes whatever is neither finished nor moving:
// paused, held, waiting for Wi-Fi, or in a sending or receiving phase but not live.
TransferCounts TransferCounts::of(const QList<Transfer>& transfers) {
  TransferCounts counts;
  for (const auto& t : transfers) {
    if (isFinished(t.status.phase))
      ++counts.finished;
    else if (isMoving(t))
      counts.moving.append(t.id);
    else
      ++counts.waiting;
  }
  return counts;
}

}  // namespace kivo::ui
