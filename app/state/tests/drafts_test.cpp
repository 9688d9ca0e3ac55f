// Drafts: the file-name rules, the rename of a picked file, the draft's changes and whom
// they tell, and files reaching a draft from a drop or the file chooser.
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <QCoroTask>

#include <map>
#include <set>

#include "app/state/drafts.hpp"
#include "testing/qt/support/wait.hpp"

using namespace kivo::ui;

// Test columns carry their values in a QVariant, so the type must be declared before addColumn and
// QFETCH use it.
Q_DECLARE_METATYPE(std::optional<kivo::ui::FileNameProblem>)

namespace drafts_test {

// The name is what follows the last slash: "/d/report.pdf" gives "report.pdf".
PickedFile file(const QString& path, qint64 size = 1) {
  return PickedFile{.path = path, .name = path.section(QLatin1Char('/'), -1), .size = size};
}

// Lengths by path; items in `refused` cannot be opened through their bookmark.
class FakeAccess : public FileAccess {
 public:
  bool startAccess(const QString& bookmark) override {
    // Noted before the answer is given, so refused bookmarks are listed too.
    started.append(bookmark);
    return !refused.contains(bookmark);
  }
  std::optional<qint64> length(const QString& path) override {
    const auto it = lengths.find(path);
    // A path without an entry stands for a file that cannot be read.
    if (it == lengths.end()) return std::nullopt;
    return it->second;
  }

  std::map<QString, qint64> lengths;
  std::set<QString> refused;
  QStringList started;
};

}  // namespace drafts_test

using drafts_test::file;

// The first tests check plain functions on names and picked files, the next ones the notifier with
// its changed() signal, and the last ones how dropped or chosen paths become picked files.
class DraftsTest : public QObject {
  Q_OBJECT
 private Q_SLOTS:
  void splitsAtTheLastDot_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("stem");
    QTest::addColumn<QString>("extension");
    QTest::newRow("plain") << "report.pdf" << "report" << ".pdf";
    QTest::newRow("two dots") << "archive.tar.gz" << "archive.tar" << ".gz";
    QTest::newRow("no dot") << "README" << "README" << "";
    QTest::newRow("leading dot only") << ".profile" << "" << ".profile";
    QTest::newRow("trailing dot") << "notes." << "notes" << ".";
  }
  void splitsAtTheLastDot() {
    QFETCH(QString, name);
    QFETCH(QString, stem);
    QFETCH(QString, extension);
    // The extension keeps its dot, so stem and extension joined give the name back: "archive.tar"
    // + ".gz".
    QCOMPARE(splitFileName(name), (FileNameParts{stem, extension}));
  }

  void checksTheStem_data() {
    QTest::addColumn<QString>("stem");
    QTest::addColumn<QString>("extension");
    QTest::addColumn<std::optional<FileNameProblem>>("problem");
    const std::optional<FileNameProblem> fine;
    QTest::newRow("plain") << "summary" << ".pdf" << fine;
    QTest::newRow("251 + .pdf is 255 bytes") << QString(251, QLatin1Char('a')) << ".pdf" << fine;
    QTest::newRow("252 + .pdf is too long")
        << QString(252, QLatin1Char('a')) << ".pdf" << std::optional(FileNameProblem::tooLong);
    // "é" is two bytes in UTF-8: 250 + 2 + 4 = 256.
    QTest::newRow("a two-byte character counts two")
        << QString(250, QLatin1Char('a')) + QChar(0xE9) << ".pdf" << std::optional(FileNameProblem::tooLong);
    // 249 + 2 + 4 = 255 bytes, exactly the limit.
    QTest::newRow("249 + two-byte + .pdf fits") << QString(249, QLatin1Char('a')) + QChar(0xE9) << ".pdf" << fine;
    // 200 + 56 = 256. The stem alone would fit, so the extension must be part of the sum.
    QTest::newRow("the extension counts") << QString(200, QLatin1Char('a')) << QString(56, QLatin1Char('x'))
                                          << std::optional(FileNameProblem::tooLong);
    // Without trimming this would be 251 + 3 + 4 = 258 bytes and too long.
    QTest::newRow("trimmed before measuring") << QString(251, QLatin1Char('a')) + "   " << ".pdf" << fine;
    QTest::newRow("slash") << "a/b" << ".pdf" << std::optional(FileNameProblem::invalid);
    QTest::newRow("backslash") << "a\\b" << ".pdf" << std::optional(FileNameProblem::invalid);
    QTest::newRow("tab inside") << "a\tb" << ".pdf" << std::optional(FileNameProblem::invalid);
    QTest::newRow("DEL") << QString("a") + QChar(127) << ".pdf" << std::optional(FileNameProblem::invalid);
    QTest::newRow("C1 control") << QString("a") + QChar(0x85) + "b" << ".pdf"
                                << std::optional(FileNameProblem::invalid);
    // The C1 controls run from 0x80 to 0x9F, so 0xA0 is the first character after them.
    QTest::newRow("just past C1") << QString("a") + QChar(0xA0) + "b" << ".pdf" << fine;
    QTest::newRow(".. without extension") << ".." << "" << std::optional(FileNameProblem::invalid);
    QTest::newRow(". without extension") << "." << "" << std::optional(FileNameProblem::invalid);
    // The whole name is "...txt", an ordinary name; only a complete name of "." or ".." is
    // refused.
    QTest::newRow(".. with extension") << ".." << ".txt" << fine;
    QTest::newRow("spaces") << "   " << ".pdf" << std::optional(FileNameProblem::empty);
    QTest::newRow("empty") << "" << "" << std::optional(FileNameProblem::empty);
    // A tab is invalid inside a name, but here trimming removes it and nothing is left, so the
    // answer is empty.
    QTest::newRow("empty before invalid") << " \t " << "" << std::optional(FileNameProblem::empty);
    // This stem breaks both rules; the slash is reported, not the length.
    QTest::newRow("invalid before too long")
        << QString(300, QLatin1Char('a')) + "/" << ".pdf" << std::optional(FileNameProblem::invalid);
  }
  void checksTheStem() {
    QFETCH(QString, stem);
    QFETCH(QString, extension);
    QFETCH(std::optional<FileNameProblem>, problem);
    QCOMPARE(checkFileNameStem(stem, extension), problem);
  }

  void renamesAFile() {
    const PickedFile report = file("/d/report.pdf");
    const PickedFile same = renamed(report, "report");
    // Giving the file its own stem stores no rename.
    QCOMPARE(same.newStem, std::nullopt);
    QCOMPARE(sendName(same), QString("report.pdf"));

    const PickedFile summary = renamed(report, "  summary ");
    // The text is kept as typed, spaces included; sendName trims it when the name is built.
    QCOMPARE(summary.newStem, std::optional<QString>("  summary "));
    QCOMPARE(sendName(summary), QString("summary.pdf"));
    QCOMPARE(nameProblem(summary), std::nullopt);

    const PickedFile dots = renamed(file("/d/notes.txt"), "..");
    QCOMPARE(sendName(dots), QString("...txt"));
    QCOMPARE(nameProblem(dots), std::nullopt);
    // There is no extension to add, so the name sent would be "..".
    QCOMPARE(nameProblem(renamed(file("/d/Makefile"), "..")), std::optional(FileNameProblem::invalid));
    QCOMPARE(nameProblem(renamed(report, " ")), std::optional(FileNameProblem::empty));
    // Renaming back to the own stem clears the rename and its problem.
    QCOMPARE(renamed(renamed(report, "a/b"), "report"), report);
  }

  void addFilesTakesOnlyNewPaths() {
    DraftNotifier n;
    QSignalSpy changed(&n, &DraftNotifier::changed);
    n.setNote("hi");
    n.setAlbum(QString("album-1"));
    QCOMPARE(changed.count(), 2);

    // One signal for the whole batch. "/a" occurs twice and the first one stays, with size 1 and
    // not 9.
    n.addFiles({file("/a", 1), file("/b", 2), file("/a", 9)});
    QCOMPARE(changed.count(), 3);
    QCOMPARE(n.draft().files, (QList<PickedFile>{file("/a", 1), file("/b", 2)}));

    // A later batch: known paths go, new ones append; note and album stay.
    n.addFiles({file("/b", 5), file("/c", 3)});
    QCOMPARE(changed.count(), 4);
    QCOMPARE(n.draft().paths(), (QStringList{"/a", "/b", "/c"}));
    // 1 + 2 + 3: the second "/b", with size 5, was not taken.
    QCOMPARE(n.draft().totalBytes(), 6);
    QCOMPARE(n.draft().note, QString("hi"));
    QCOMPARE(n.draft().album, std::optional<QString>("album-1"));

    // Nothing new: no change and no one told.
    const Draft before = n.draft();
    n.addFiles({file("/c"), file("/a")});
    n.addFiles({});
    QCOMPARE(changed.count(), 4);
    QCOMPARE(n.draft(), before);
  }

  void removingTheLastFileClearsNoteAndAlbum() {
    DraftNotifier n;
    n.addFiles({file("/a"), file("/b")});
    n.setNote("note");
    n.setAlbum(QString("album-1"));
    n.removeAt(0);
    QCOMPARE(n.draft().paths(), QStringList{"/b"});
    QCOMPARE(n.draft().note, QString("note"));
    QCOMPARE(n.draft().album, std::optional<QString>("album-1"));
    n.removeAt(0);
    // The draft equals a new one, so nothing of the old note or album is carried into the next set
    // of files.
    QCOMPARE(n.draft(), Draft{});
  }

  void changesOutsideTheFilesDoNothing() {
    DraftNotifier n;
    n.addFiles({file("/a/x.pdf"), file("/a/y.pdf")});
    QSignalSpy changed(&n, &DraftNotifier::changed);
    const Draft before = n.draft();
    n.rename(5, "z");
    n.rename(-1, "z");
    // The draft has two files, so index 2 is the first one past the end.
    n.removeAt(2);
    n.removeAt(-1);
    n.rename(0, "x");  // its own stem: no rename to drop
    QCOMPARE(n.draft(), before);
    QCOMPARE(changed.count(), 0);
  }

  void renameAndWhatASendPassesOn() {
    DraftNotifier n;
    n.addFiles({file("/a/x.pdf", 10), file("/a/y.pdf", 20)});
    n.rename(1, " z ");
    QVERIFY(!n.hasInvalidName());
    // A file without a rename gives no value. For the other, " z " is trimmed and gets its
    // extension back.
    QCOMPARE(n.draft().sendNames(), (QList<std::optional<QString>>{std::nullopt, QString("z.pdf")}));
    // A note that was never set gives no value rather than an empty text.
    QCOMPARE(n.draft().sendNote(), std::nullopt);
    n.setNote("  see these \n");
    QCOMPARE(n.draft().sendNote(), std::optional<QString>("see these"));
    // A rename whose trimmed form is the own name sends under the own name.
    n.rename(1, "y ");
    QCOMPARE(n.draft().sendNames(), (QList<std::optional<QString>>{std::nullopt, std::nullopt}));
    n.rename(0, "a\\b");
    // One bad name among the files is enough.
    QVERIFY(n.hasInvalidName());
    n.clear();
    QCOMPARE(n.draft(), Draft{});
    QCOMPARE(n.fileCount(), 0);
  }

  void oneDraftPerPeer() {
    Drafts drafts;
    DraftNotifier* ann = drafts.of("ann");
    ann->setNote("x");
    // The same peer gets the same notifier, so what was set through one pointer is there for the
    // next caller.
    QCOMPARE(drafts.of("ann"), ann);
    QVERIFY(drafts.of("bob") != ann);
    QCOMPARE(drafts.of("bob")->draft(), Draft{});
  }

  void aDropSkipsWhatCannotBeRead() {
    drafts_test::FakeAccess access;
    // "two.txt" has no length, so it cannot be read. "four.txt" has one, so only its refused
    // bookmark can keep it out.
    access.lengths = {{"/d/one.txt", 3}, {"/d/three.txt", 5}, {"/d/four.txt", 7}};
    access.refused = {"bm-four"};
    const QList<DroppedItem> items{
        {"/d/one.txt"},
        {"/d/two.txt"},  // unreadable
        {"/d/three.txt", "bm-three"},
        {"/d/four.txt", "bm-four"},  // its access fails
    };
    const auto files = droppedFiles(items, access);
    QCOMPARE(files, (QList<PickedFile>{{.path = "/d/one.txt", .name = "one.txt", .size = 3},
                                       {.path = "/d/three.txt", .name = "three.txt", .size = 5}}));
    // Items without a bookmark ask for no access; the refused one was asked for.
    QCOMPARE(access.started, (QStringList{"bm-three", "bm-four"}));
  }

  void aDropOfThreeLocalItemsWhoseSecondIsUnreadable() {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // The file is closed when the lambda returns, so its bytes are written out before any length
    // is read.
    auto write = [&](const QString& name, const QByteArray& bytes) {
      QFile f(dir.filePath(name));
      QVERIFY(f.open(QIODevice::WriteOnly));
      QCOMPARE(f.write(bytes), bytes.size());
    };
    write("a.txt", "hello");
    write("c.bin", QByteArray(1234, 'x'));
    LocalFileAccess access;
    // A folder has no length: it is not a file.
    const auto files =
        droppedFiles({{dir.filePath("a.txt")}, {dir.path()}, {dir.filePath("c.bin")}, {dir.filePath("gone")}}, access);
    QCOMPARE(files, (QList<PickedFile>{{.path = dir.filePath("a.txt"), .name = "a.txt", .size = 5},
                                       {.path = dir.filePath("c.bin"), .name = "c.bin", .size = 1234}}));
    QCOMPARE(access.length(QString()), std::nullopt);
    // The local access opens nothing through bookmarks, so the items dropped above carry only
    // paths.
    QVERIFY(!access.startAccess("anything"));
  }

  void thePickerReadsEachChosenFile() {
    auto access = std::make_shared<drafts_test::FakeAccess>();
    // "gone.jpg" is left out, so it is chosen but has no length and must be skipped without losing
    // the file after it.
    access->lengths = {{"/p/a.jpg", 10}, {"/p/c.jpg", 30}};
    int shown = 0;
    FileChooser chooser = [&shown]() -> QCoro::Task<QStringList> {
      ++shown;
      co_return QStringList{"/p/a.jpg", "/p/gone.jpg", "/p/c.jpg"};
    };
    FilePicker pick = filePicker(chooser, access);
    // Calling the picker is what shows the chooser; creating it does not, as the count of 1
    // confirms.
    const auto files = kivo::uitest::wait(pick());
    QCOMPARE(shown, 1);
    QCOMPARE(files, (QList<PickedFile>{{.path = "/p/a.jpg", .name = "a.jpg", .size = 10},
                                       {.path = "/p/c.jpg", .name = "c.jpg", .size = 30}}));

    // An empty choice, as when the user cancels, gives an empty list and not an error.
    FilePicker cancelled = filePicker([]() -> QCoro::Task<QStringList> { co_return QStringList{}; }, access);
    QCOMPARE(kivo::uitest::wait(cancelled()), QList<PickedFile>{});
  }
};

QTEST_GUILESS_MAIN(DraftsTest)
#include "drafts_test.moc"
