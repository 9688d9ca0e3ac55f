/*
 * Turns counts, durations, file states and errors into the text, fraction or tone a view shows. A
 * size takes three steps: unitOf picks the unit from the count, number writes the digits in that
 * unit, and withUnit has the message table put them into its phrase. File states are resolved by
 * visiting the variant with Word or Tone. Nothing here keeps state between calls.
 */
#include "app/l10n/formatters.hpp"

#include <algorithm>
#include <variant>

#include "app/engine/error_text.hpp"

namespace kivo::ui {

namespace {

enum class Unit { bytes, kilo, mega, giga };

// The switch has no default, so a compiler that checks enum switches can report a new unit left
// out here.
qint64 divisorOf(Unit u) {
  switch (u) {
    case Unit::bytes:
      return 1;
    case Unit::kilo:
      return 1000;
    case Unit::mega:
      return 1000000;
    case Unit::giga:
      break;
  }
  return 1000000000;
}

// Counts are sizes: magnitudes, with the sign written in front.
quint64 magnitude(qint64 v) { return v < 0 ? quint64(0) - quint64(v) : quint64(v); }

Unit unitOf(qint64 count) {
  const quint64 m = magnitude(count);
  if (m < 1000) return Unit::bytes;
  if (m < 1000000) return Unit::kilo;
  if (m < 1000000000) return Unit::mega;
  return Unit::giga;
}

// The count in the unit with the pattern "0" or "0.#", halves away from zero.
QString number(qint64 count, Unit unit) {
  const quint64 d = quint64(divisorOf(unit));
  const quint64 m = magnitude(count);
  const QString sign = count < 0 ? QStringLiteral("-") : QString();
  // Adding d / 2 before dividing rounds halves up on the magnitude: 12500000 in mega gives
  // (12500000 + 500000) / 1000000 = 13. The unit is already fixed, so 999999 in kilo reads 1000
  // and does not move up to mega.
  if (unit == Unit::bytes || m / d >= 10) return sign + QString::number((m + d / 2) / d);
  // Below 10 units, so m * 10 stays far from overflow.
  const quint64 tenths = (m * 10 + d / 2) / d;
  // 9960000 in mega has quotient 9 but 100 tenths, so this writes 10 with no decimal; 1500000 has
  // 15 tenths and becomes 1.5.
  QString text = sign + QString::number(tenths / 10);
  if (tenths % 10 != 0) text += QLatin1Char('.') + QString::number(tenths % 10);
  return text;
}

QString withUnit(const AppLocalizations& table, const QString& n, Unit unit) {
  switch (unit) {
    case Unit::bytes:
      return table.sizeBytes(n);
    case Unit::kilo:
      return table.sizeKilobytes(n);
    case Unit::mega:
      return table.sizeMegabytes(n);
    case Unit::giga:
      break;
  }
  return table.sizeGigabytes(n);
}

// There is no catch-all overload, so a state added to FileState needs a word here and a tone in
// Tone before std::visit compiles.
struct Word {
  const AppLocalizations& t;
  QString operator()(const FileSending&) const { return t.stateSending(); }
  QString operator()(const FileReceiving&) const { return t.stateReceiving(); }
  QString operator()(const FilePaused&) const { return t.statePaused(); }
  QString operator()(const FileHeld& h) const { return t.fileHeld(h.hoursLeft); }
  QString operator()(const FileDelivered&) const { return t.stateDelivered(); }
  QString operator()(const FileSaved&) const { return t.stateSaved(); }
  QString operator()(const FileExpired&) const { return t.stateExpired(); }
  QString operator()(const FileFailed&) const { return t.stateFailed(); }
  QString operator()(const FileCancelled&) const { return t.stateCancelled(); }
  QString operator()(const FileWaitingForWifi&) const { return t.stateWaitingForWifi(); }
};

struct Tone {
  KivoTone operator()(const FileSending&) const { return KivoTone::Motion; }
  KivoTone operator()(const FileReceiving&) const { return KivoTone::Motion; }
  KivoTone operator()(const FilePaused&) const { return KivoTone::Waiting; }
  KivoTone operator()(const FileHeld&) const { return KivoTone::Waiting; }
  KivoTone operator()(const FileDelivered&) const { return KivoTone::Done; }
  KivoTone operator()(const FileSaved&) const { return KivoTone::Muted; }
  KivoTone operator()(const FileExpired&) const { return KivoTone::Muted; }
  KivoTone operator()(const FileFailed&) const { return KivoTone::Failed; }
  KivoTone operator()(const FileCancelled&) const { return KivoTone::Muted; }
  KivoTone operator()(const FileWaitingForWifi&) const { return KivoTone::Waiting; }
};

}  // namespace

QString formatBytes(const AppLocalizations& table, qint64 count) {
  const Unit unit = unitOf(count);
  return withUnit(table, number(count, unit), unit);
}

// The unit follows total even when done is far smaller: 40000 of 2500000 gives (400000 + 500000) /
// 1000000 = 0 tenths, so done reads 0.
QString formatProgress(const AppLocalizations& table, qint64 done, qint64 total) {
  const Unit unit = unitOf(total);
  return table.fileProgress(number(done, unit), withUnit(table, number(total, unit), unit));
}

QString formatDuration(const AppLocalizations& table, std::chrono::milliseconds duration) {
  const qint64 s = std::chrono::duration_cast<std::chrono::seconds>(duration).count();
  if (s < 60) return table.durationSeconds(s);
  // Adding one less than the divisor rounds up: 3600 s is 1 hour, 3601 s is 2. Below that, 3599 s
  // gives 60 minutes.
  if (s >= 3600) return table.durationHours((s + 3599) / 3600);
  return table.durationMinutes((s + 59) / 60);
}

double progressOf(const FileItem& item) {
  // This also keeps a zero size out of the division.
  if (item.size < 1) return 0;
  return std::clamp(double(item.bytesDone) / double(item.size), 0.0, 1.0);
}

QString fileStateWord(const AppLocalizations& table, const FileState& state) { return std::visit(Word{table}, state); }

KivoTone fileStateTone(const FileState& state) { return std::visit(Tone{}, state); }

bool showsProgress(const FileState& state) {
  return std::holds_alternative<FileSending>(state) || std::holds_alternative<FileReceiving>(state) ||
         std::holds_alternative<FilePaused>(state);
}

QString failureSentence(const AppLocalizations& table, const EngineError& error) {
  switch (error.code()) {
    case EngineErrorCode::serverError: return table.errorServer();
    case EngineErrorCode::rateLimited: return table.errorRateLimited();
    default: return errorSentence(error.message());
  }
}

}  // namespace kivo::ui
