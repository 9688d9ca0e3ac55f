#pragma once
// The rules of the composer and the send tray: the note's cut at a number of runes (code
// points, so a surrogate pair is never split), the note counter, the captions of a file
// name's problems, the tray's files as the conversation builds them from a draft, and the
// list model of the tray's rows, kept by path so that a row's editing follows its file.

#include <QAbstractListModel>
#include <QList>
#include <QObject>
#include <QString>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <memory>
#include <optional>

#include "app/l10n/app_localizations.hpp"
#include "app/state/drafts.hpp"
#include "app/platform/picked_file.hpp"

namespace kivo::ui {

inline constexpr int kNoteRuneLimit = 500;
inline constexpr int kNoteCounterThreshold = 400;

// The runes (code points) of a text; a lone surrogate counts as one.
qsizetype runeCount(QStringView text);
// The text's first `limit` runes, whole.
QString firstRunes(const QString& text, qsizetype limit);

// An input's value: its text, its selection (UTF-16 offsets, start == end for a caret) and
// whether it has a composing range.
struct NoteValue {
  QString text{};
  qsizetype selectionStart = 0;
  qsizetype selectionEnd = 0;
  bool composing = false;

  bool operator==(const NoteValue&) const = default;
};

// The note's input formatter: a new value of at most `limit` runes is kept as it is; a
// longer one keeps its first `limit` runes with the caret at their end and no composing
// range.
class RuneLimitFormatter : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(int limit READ limit WRITE setLimit NOTIFY limitChanged)

 public:
  using QObject::QObject;

  int limit() const { return limit_; }
  void setLimit(int limit);

  static NoteValue format(const NoteValue& oldValue, const NoteValue& newValue, qsizetype limit);
  NoteValue format(const NoteValue& oldValue, const NoteValue& newValue) const {
    return format(oldValue, newValue, limit_);
  }

  // For an input's textEdited: applies the cut to the input (a QML TextInput: its text
  // and cursorPosition) and drops the input method's composing text when it cut. True
  // when it cut.
  Q_INVOKABLE bool apply(QObject* input) const;

 Q_SIGNALS:
  void limitChanged();

 private:
  int limit_ = kNoteRuneLimit;
};

// The counter under the note: nothing up to the threshold, else "<runes>/500".
QString noteCounterText(const AppLocalizations& texts, QStringView note);
// The caption of a file name's problem; empty for none.
QString fileNameProblemText(const AppLocalizations& texts, std::optional<FileNameProblem> problem);
// The problem as QML reads it: "empty", "invalid", "tooLong", or "" for none.
QString fileNameProblemName(std::optional<FileNameProblem> problem);

// One picked file as the tray shows it.
struct TrayFile {
  Q_GADGET
  Q_PROPERTY(QString displayName MEMBER displayName)
  Q_PROPERTY(qint64 size MEMBER size)
  Q_PROPERTY(QString path MEMBER path)
  Q_PROPERTY(QString stem MEMBER stem)
  Q_PROPERTY(QString extension MEMBER extension)
  Q_PROPERTY(QString problem READ problemName)

 public:
  QString displayName{};  // the name it is sent under
  qint64 size = 0;
  QString path{};       // also the row's key
  QString stem{};       // the new stem as typed, else the picked name's stem
  QString extension{};  // the picked name's, dot included; empty without a dot
  std::optional<FileNameProblem> problem{};  // of the new stem; none without one

  QString problemName() const { return fileNameProblemName(problem); }
  bool operator==(const TrayFile&) const = default;
};

TrayFile trayFileOf(const PickedFile& file);
QList<TrayFile> trayFilesOf(const Draft& draft);
// The same as QML values, for a tray's `files`.
QVariantList trayFileValues(const Draft& draft);

// The tray's rows. `files` takes a list of TrayFile (or of maps with the same fields) and
// changes the rows by path: rows of files gone are removed, new files are inserted, a
// moved file's row is moved and a changed one is updated in place.
class TrayFileModel : public QAbstractListModel {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QVariantList files READ files WRITE setFiles NOTIFY rowsChanged)
  Q_PROPERTY(int count READ rowCount NOTIFY rowsChanged)

 public:
  enum Role {
    DisplayNameRole = Qt::UserRole + 1,
    SizeRole,
    PathRole,
    StemRole,
    ExtensionRole,
    ProblemRole,
    ProblemTextRole,
  };

  explicit TrayFileModel(QObject* parent = nullptr);
  ~TrayFileModel() override;

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

  QVariantList files() const;
  void setFiles(const QVariantList& files);
  void setRows(const QList<TrayFile>& rows);
  const QList<TrayFile>& rows() const { return rows_; }

 Q_SIGNALS:
  void rowsChanged();

 private:
  QList<TrayFile> rows_;
  std::unique_ptr<AppLocalizations> texts_;
};

// The composer's rules for QML, as the singleton ComposerRules.
class ComposerRules : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
  Q_PROPERTY(int noteLimit READ noteLimit CONSTANT)
  Q_PROPERTY(int counterThreshold READ counterThreshold CONSTANT)

 public:
  explicit ComposerRules(QObject* parent = nullptr);
  ~ComposerRules() override;

  int noteLimit() const { return kNoteRuneLimit; }
  int counterThreshold() const { return kNoteCounterThreshold; }

  Q_INVOKABLE int runes(const QString& text) const { return static_cast<int>(runeCount(text)); }
  Q_INVOKABLE QString counterText(const QString& note) const { return noteCounterText(*texts_, note); }
  // The draft's files (a DraftNotifier) as a list of TrayFile; empty for anything else.
  Q_INVOKABLE QVariantList trayFiles(QObject* draft) const;

 private:
  std::unique_ptr<AppLocalizations> texts_;
};

}  // namespace kivo::ui
