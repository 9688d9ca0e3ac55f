/*
 * Counts and cuts text by code points, turns a draft's picked files into tray rows, and keeps a
 * list model in step with such rows. Picked files pass through trayFileOf into TrayFile values,
 * which can travel as variants and enter the model through setFiles; setRows then turns the
 * difference into single row changes. The runes are counted by one pairing rule and cut by the
 * same one, so a cut text never counts above its limit. The model and the QML singleton each hold
 * an English text table of their own.
 */
#include "app/screens/conversation/composer/composer_rules.hpp"

#include <QGuiApplication>
#include <QInputMethod>
#include <QVariantMap>

#include <utility>

namespace kivo::ui {

namespace {

// The UTF-16 length of the text's first `limit` runes.
qsizetype unitsOfRunes(QStringView text, qsizetype limit) {
  // With "a", an emoji and "b" and a limit of 2, the units run 0, 1, 3, and the cut falls after
  // the emoji.
  qsizetype units = 0;
  for (qsizetype runes = 0; runes < limit && units < text.size(); ++runes) {
    // The size check comes before the read of the next unit, so a high surrogate at the very end
    // counts as one unit.
    const bool pair = text[units].isHighSurrogate() && units + 1 < text.size() && text[units + 1].isLowSurrogate();
    units += pair ? 2 : 1;
  }
  return units;
}

}  // namespace

qsizetype runeCount(QStringView text) {
  qsizetype runes = 0;
  for (qsizetype i = 0; i < text.size(); ++i, ++runes) {
    // Skips the low half of a pair, and the loop then steps on. The test must stay the same as in
    // unitsOfRunes, or the count and the cut would disagree.
    if (text[i].isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate()) ++i;
  }
  return runes;
}

QString firstRunes(const QString& text, qsizetype limit) {
  // A limit below zero keeps nothing.
  return text.left(unitsOfRunes(text, std::max<qsizetype>(limit, 0)));
}

void RuneLimitFormatter::setLimit(int limit) {
  if (limit == limit_) return;
  limit_ = limit;
  Q_EMIT limitChanged();
}

NoteValue RuneLimitFormatter::format(const NoteValue& /*oldValue*/, const NoteValue& newValue, qsizetype limit) {
  // Within the limit the selection and the composing flag come back untouched as well. The old
  // value plays no part in the result.
  if (runeCount(newValue.text) <= limit) return newValue;
  NoteValue kept;
  kept.text = firstRunes(newValue.text, limit);
  // The caret is a UTF-16 offset, so it comes from the kept text's size and not from the limit:
  // 500 emoji put it at 1000.
  kept.selectionStart = kept.selectionEnd = kept.text.size();
  kept.composing = false;
  return kept;
}

bool RuneLimitFormatter::apply(QObject* input) const {
  if (!input) return false;
  const QString text = input->property("text").toString();
  // A text within the limit leaves the input and the input method alone, so composing goes on
  // undisturbed. After a cut, a second call ends here too.
  if (runeCount(text) <= limit_) return false;
  NoteValue now;
  now.text = text;
  now.selectionStart = now.selectionEnd = input->property("cursorPosition").toInt();
  const NoteValue kept = format(now, now);
  // Reset before the text is replaced, so that no composing state is left over from the longer
  // text.
  if (QInputMethod* method = QGuiApplication::inputMethod()) method->reset();
  input->setProperty("text", kept.text);
  // Set after the text, because the offset belongs to the cut text.
  input->setProperty("cursorPosition", static_cast<int>(kept.selectionEnd));
  return true;
}

QString noteCounterText(const AppLocalizations& texts, QStringView note) {
  const qsizetype runes = runeCount(note);
  // The threshold itself still shows nothing: 400 runes give an empty string, 401 the counter.
  return runes <= kNoteCounterThreshold ? QString() : texts.noteCounter(runes);
}

QString fileNameProblemText(const AppLocalizations& texts, std::optional<FileNameProblem> problem) {
  if (!problem) return {};
  switch (*problem) {
    case FileNameProblem::empty:
      return texts.fileNameEmpty();
    case FileNameProblem::invalid:
      return texts.fileNameInvalid();
    case FileNameProblem::tooLong:
      return texts.fileNameTooLong();
  }
  return {};
}

// problemNamed reads these same names back, so a new problem needs an entry in both.
QString fileNameProblemName(std::optional<FileNameProblem> problem) {
  if (!problem) return {};
  switch (*problem) {
    case FileNameProblem::empty:
      return QStringLiteral("empty");
    case FileNameProblem::invalid:
      return QStringLiteral("invalid");
    case FileNameProblem::tooLong:
      return QStringLiteral("tooLong");
  }
  return {};
}

TrayFile trayFileOf(const PickedFile& file) {
  const FileNameParts parts = splitFileName(file.name);
  TrayFile out;
  out.displayName = sendName(file);
  out.size = file.size;
  out.path = file.path;
  // Only a missing new stem falls back to the picked one. A new stem typed as empty stays empty,
  // so the row shows what was entered.
  out.stem = file.newStem.value_or(parts.stem);
  out.extension = parts.extension;
  out.problem = nameProblem(file);
  return out;
}

QList<TrayFile> trayFilesOf(const Draft& draft) {
  QList<TrayFile> out;
  out.reserve(draft.files.size());
  for (const PickedFile& f : draft.files) out.append(trayFileOf(f));
  return out;
}

QVariantList trayFileValues(const Draft& draft) {
  QVariantList out;
  for (const TrayFile& f : trayFilesOf(draft)) out.append(QVariant::fromValue(f));
  return out;
}

namespace {

// An unknown name counts as no problem, as the empty one does.
std::optional<FileNameProblem> problemNamed(const QString& name) {
  if (name == QStringLiteral("empty")) return FileNameProblem::empty;
  if (name == QStringLiteral("invalid")) return FileNameProblem::invalid;
  if (name == QStringLiteral("tooLong")) return FileNameProblem::tooLong;
  return std::nullopt;
}

TrayFile trayFileFrom(const QVariant& v) {
  // Anything that is not a TrayFile is read as a map, where a missing key leaves an empty string
  // or a size of 0.
  if (v.metaType() == QMetaType::fromType<TrayFile>()) return v.value<TrayFile>();
  const QVariantMap m = v.toMap();
  TrayFile out;
  out.displayName = m.value(QStringLiteral("displayName")).toString();
  out.size = m.value(QStringLiteral("size")).toLongLong();
  out.path = m.value(QStringLiteral("path")).toString();
  out.stem = m.value(QStringLiteral("stem")).toString();
  out.extension = m.value(QStringLiteral("extension")).toString();
  out.problem = problemNamed(m.value(QStringLiteral("problem")).toString());
  return out;
}

qsizetype indexOfPath(const QList<TrayFile>& rows, const QString& path, qsizetype from) {
  for (qsizetype i = from; i < rows.size(); ++i) {
    if (rows[i].path == path) return i;
  }
  return -1;
}

}  // namespace

TrayFileModel::TrayFileModel(QObject* parent)
    : QAbstractListModel(parent), texts_(lookupAppLocalizations(u"en")) {}

TrayFileModel::~TrayFileModel() = default;

int TrayFileModel::rowCount(const QModelIndex& parent) const {
  // A list's rows have no children, so a valid parent has none.
  return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

QVariant TrayFileModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() < 0 || index.row() >= rows_.size()) return {};
  const TrayFile& f = rows_[index.row()];
  switch (role) {
    case DisplayNameRole:
      return f.displayName;
    case SizeRole:
      return f.size;
    case PathRole:
      return f.path;
    case StemRole:
      return f.stem;
    case ExtensionRole:
      return f.extension;
    case ProblemRole:
      return f.problemName();
    case ProblemTextRole:
      return fileNameProblemText(*texts_, f.problem);
    default:
      return {};
  }
}

QHash<int, QByteArray> TrayFileModel::roleNames() const {
  return {{DisplayNameRole, "displayName"}, {SizeRole, "size"},           {PathRole, "path"},
          {StemRole, "stem"},               {ExtensionRole, "extension"}, {ProblemRole, "problem"},
          {ProblemTextRole, "problemText"}};
}

QVariantList TrayFileModel::files() const {
  QVariantList out;
  for (const TrayFile& f : rows_) out.append(QVariant::fromValue(f));
  return out;
}

void TrayFileModel::setFiles(const QVariantList& files) {
  QList<TrayFile> next;
  next.reserve(files.size());
  for (const QVariant& v : files) next.append(trayFileFrom(v));
  setRows(next);
}

void TrayFileModel::setRows(const QList<TrayFile>& next) {
  // Kept for the comparison at the end: rowsChanged is sent once, after the row signals, and only
  // if the rows differ.
  const QList<TrayFile> before = rows_;
  // Rows whose file is gone.
  for (qsizetype i = rows_.size() - 1; i >= 0; --i) {
    // Going from the last row to the first keeps the indexes still to be visited valid after a
    // removal.
    if (indexOfPath(next, rows_[i].path, 0) < 0) {
      beginRemoveRows({}, static_cast<int>(i), static_cast<int>(i));
      rows_.removeAt(i);
      endRemoveRows();
    }
  }
  for (qsizetype i = 0; i < next.size(); ++i) {
    // The rows before i already match the new list, so the search starts at i. Rows b, c becoming
    // c, d, b: c moves from 1 to 0, d is inserted at 1, and b is then in place at 2.
    const qsizetype at = indexOfPath(rows_, next[i].path, i);
    if (at < 0) {
      beginInsertRows({}, static_cast<int>(i), static_cast<int>(i));
      rows_.insert(i, next[i]);
      endInsertRows();
      continue;
    }
    if (at != i) {
      // Here the old row lies after i, so the destination i means "before row i", as beginMoveRows
      // expects.
      beginMoveRows({}, static_cast<int>(at), static_cast<int>(at), {}, static_cast<int>(i));
      rows_.move(at, i);
      endMoveRows();
    }
    if (!(rows_[i] == next[i])) {
      rows_[i] = next[i];
      const QModelIndex changed = index(static_cast<int>(i));
      // Without a list of roles the signal covers all of them, the problem's caption included.
      Q_EMIT dataChanged(changed, changed);
    }
  }
  // Rows past the list's end (a path the rows held twice).
  if (rows_.size() > next.size()) {
    // The first rows now equal the new list, so only the surplus goes: rows a, a against a new
    // list of a lose row 1.
    beginRemoveRows({}, static_cast<int>(next.size()), static_cast<int>(rows_.size() - 1));
    rows_.resize(next.size());
    endRemoveRows();
  }
  if (!(rows_ == before)) Q_EMIT rowsChanged();
}

ComposerRules::ComposerRules(QObject* parent) : QObject(parent), texts_(lookupAppLocalizations(u"en")) {}

ComposerRules::~ComposerRules() = default;

QVariantList ComposerRules::trayFiles(QObject* draft) const {
  QVariantList out;
  // The cast gives null for a null pointer as well as for another type.
  const auto* notifier = qobject_cast<DraftNotifier*>(draft);
  return notifier ? trayFileValues(notifier->draft()) : QVariantList{};
}

}  // namespace kivo::ui
