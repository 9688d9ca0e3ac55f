// The composer and its tray in the screen rig, with the real QML, over a real draft: typing
// and pasting into the note (the counter, the rune cut and the caret), renaming a file (the
// editor, the fixed extension, the captions, submit and focus), removing files (rows keep
// their editing by path; the last one clears note and album), the album chip's states, the
// blocked composer, the drop overlay, and pictures.
#include <QClipboard>
#include <QDir>
#include <QGuiApplication>
#include <QTest>
#include <QtQml/qqmlextensionplugin.h>

#include "app/state/drafts.hpp"
#include "composer_bench.hpp"
#include "testing/ui_rig/ui_rig.hpp"

Q_IMPORT_QML_PLUGIN(Kivo_ThemePlugin)
Q_IMPORT_QML_PLUGIN(Kivo_L10nPlugin)
Q_IMPORT_QML_PLUGIN(Kivo_ComponentsPlugin)
Q_IMPORT_QML_PLUGIN(Kivo_ComposerPlugin)

using namespace kivo::ui;
using namespace kivo::uitest;

using namespace composer_bench;

class ComposerTrayQml : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  // The bar: the hint and the send button run their actions; without files no tray.
  void theBar() {
    Bench b;
    QVERIFY(b.load());
    QVERIFY(!b.shown(QStringLiteral("composerTray")));
    QCOMPARE(b.rig.byObjectName(QStringLiteral("composerHint"))->property("label").toString(),
             QStringLiteral("Send to @ana"));
    QVERIFY(b.rig.click(b.rig.find(QStringLiteral("Send to @ana"))));
    QVERIFY(b.rig.click(b.rig.find(QStringLiteral("Attach files"))));
    QCOMPARE(b.prop("attaches").toInt(), 2);
    QVERIFY(b.rig.click(b.rig.find(QStringLiteral("Send"))));
    QCOMPARE(b.prop("sends").toInt(), 1);
    b.draft.addFiles({file(QStringLiteral("/d/report.pdf")), file(QStringLiteral("/d/b.txt"))});
    QVERIFY(b.rig.waitFor([&] { return b.shown(QStringLiteral("composerTray")); }));
    QVERIFY2(b.settledLayout().isEmpty(), qPrintable(b.settledLayout().join(u'\n')));
    // The rows' list is as tall as its rows up to 168 pixels, and scrolls beyond.
    QQuickItem* list = b.rig.byObjectName(QStringLiteral("trayFiles"));
    QVERIFY(b.rig.waitFor([&] { return list->height() == 88; }));
    QVERIFY(!list->property("interactive").toBool());
    b.draft.addFiles({file(QStringLiteral("/d/c.txt")), file(QStringLiteral("/d/d.txt")), file(QStringLiteral("/d/e.txt"))});
    QVERIFY(b.rig.waitFor([&] { return list->height() == 168; }));
    QVERIFY(list->property("interactive").toBool());
    QCOMPARE(list->property("contentHeight").toReal(), 220.0);
    QVERIFY2(b.settledLayout().isEmpty(), qPrintable(b.settledLayout().join(u'\n')));
  }

  // Typing and pasting: no counter up to 400 runes, "401/500" above; a paste past 500
  // keeps the first 500 runes with the caret at their end; an emoji is one rune and never
  // split; the draft holds what the input holds.
  void theNote() {
    Bench b;
    b.draft.addFiles({file(QStringLiteral("/d/report.pdf"))});
    QVERIFY(b.load());
    QVERIFY(b.rig.click(b.note()));
    QVERIFY(b.note()->hasActiveFocus());
    b.rig.type(QStringLiteral("a").repeated(400));
    QCOMPARE(b.noteText().size(), 400);
    QVERIFY(!b.shown(QStringLiteral("noteCounter")));
    b.rig.type(smile);
    QCOMPARE(b.noteText().size(), 402);  // two UTF-16 units, one rune
    QVERIFY(b.shown(QStringLiteral("noteCounter")));
    QCOMPARE(b.text(QStringLiteral("noteCounter")), QStringLiteral("401/500"));
    QCOMPARE(b.draft.note(), b.noteText());

    // A 600-rune paste over everything keeps its first 500.
    const QString long600 = QStringLiteral("b").repeated(499) + smile.repeated(101);
    b.rig.key(Qt::Key_A, Qt::ControlModifier);
    b.paste(long600);
    QCOMPARE(b.noteText(), QStringLiteral("b").repeated(499) + smile);
    QCOMPARE(b.caret(), 501);
    QCOMPARE(b.text(QStringLiteral("noteCounter")), QStringLiteral("500/500"));
    QCOMPARE(b.draft.note(), b.noteText());

    // At the limit, typing more changes nothing.
    b.rig.type(QStringLiteral("x"));
    QCOMPARE(b.noteText(), QStringLiteral("b").repeated(499) + smile);
    QCOMPARE(b.caret(), 501);

    // Pasting in the middle: the cut keeps the beginning, caret at the end.
    b.rig.key(Qt::Key_A, Qt::ControlModifier);
    b.paste(QStringLiteral("c").repeated(600));
    QCOMPARE(b.noteText(), QStringLiteral("c").repeated(500));
    QCOMPARE(b.caret(), 500);
    b.note()->setProperty("cursorPosition", 10);
    b.paste(QStringLiteral("d").repeated(5));
    QCOMPARE(b.noteText(), QStringLiteral("c").repeated(10) + QStringLiteral("d").repeated(5) +
                               QStringLiteral("c").repeated(485));
    QCOMPARE(b.caret(), 500);

    // Down to 400 again: the counter goes.
    b.rig.key(Qt::Key_A, Qt::ControlModifier);
    b.paste(QStringLiteral("e").repeated(400));
    QCOMPARE(b.caret(), 400);
    QVERIFY(!b.shown(QStringLiteral("noteCounter")));
    QCOMPARE(b.draft.note(), QStringLiteral("e").repeated(400));
    // A note set by the conversation shows in the input.
    b.draft.setNote(QStringLiteral("from the draft"));
    QCOMPARE(b.noteText(), QStringLiteral("from the draft"));
  }

  // Renaming report.pdf to summary: the whole stem selected, the fixed extension beside
  // it; the captions for an empty name, a slash and 256 bytes (255 pass); submit keeps the
  // editor open while the name has a problem and the send button is inert meanwhile.
  void renaming() {
    Bench b;
    const QString report = QStringLiteral("/d/report.pdf");
    b.draft.addFiles({file(report)});
    QVERIFY(b.load());
    QQuickItem* stem = b.in(report, QStringLiteral("stemInput"));
    QVERIFY(stem && !stem->isVisible());
    QVERIFY(b.rig.click(b.rig.find(QStringLiteral("Rename report.pdf"))));
    QVERIFY(stem->isVisible() && stem->hasActiveFocus());
    QCOMPARE(stem->property("selectedText").toString(), QStringLiteral("report"));
    QQuickItem* ext = b.in(report, QStringLiteral("fixedExtension"));
    QVERIFY(ext->isVisible());
    QCOMPARE(ext->property("text").toString(), QStringLiteral(".pdf"));
    QCOMPARE(ScreenRig::accessibleName(ext), QStringLiteral("Extension .pdf, cannot be changed"));
    QCOMPARE(ScreenRig::accessibleName(stem), QStringLiteral("New name for report.pdf, without the extension"));

    b.rig.type(QStringLiteral("summary"));
    QCOMPARE(stem->property("text").toString(), QStringLiteral("summary"));
    QCOMPARE(sendName(b.draft.draft().files[0]), QStringLiteral("summary.pdf"));
    b.rig.key(Qt::Key_Return);
    QVERIFY(!stem->isVisible());
    QCOMPARE(b.in(report, QStringLiteral("shownName"))->property("text").toString(), QStringLiteral("summary.pdf"));
    QVERIFY(b.rig.find(QStringLiteral("Rename summary.pdf")));
    QVERIFY(b.rig.find(QStringLiteral("Remove summary.pdf")));

    // Emptied: the caption, no send, submit keeps it open.
    QVERIFY(b.rig.click(b.rig.find(QStringLiteral("Rename summary.pdf"))));
    QCOMPARE(stem->property("selectedText").toString(), QStringLiteral("summary"));
    b.rig.key(Qt::Key_Backspace);
    QQuickItem* caption = b.in(report, QStringLiteral("nameProblem"));
    QVERIFY(caption->isVisible());
    QCOMPARE(caption->property("text").toString(), QStringLiteral("Give the file a name."));
    QVERIFY(!b.sendable());
    b.rig.key(Qt::Key_Return);
    QVERIFY(stem->isVisible() && stem->hasActiveFocus());
    // Losing the focus keeps it open too.
    QVERIFY(b.rig.click(b.note()));
    QVERIFY(stem->isVisible());
    QVERIFY(b.rig.click(stem));

    struct Case {
      QString typed;
      QString caption;
    };
    const Case cases[] = {
        {QStringLiteral("a/b"), QStringLiteral("That name can't be used. Leave out slashes and control characters.")},
        {QStringLiteral("a").repeated(251), QString()},                               // 255 bytes with ".pdf"
        {QStringLiteral("a").repeated(252), QStringLiteral("That name is too long.")},  // 256
        {QStringLiteral("\u00e9").repeated(125) + QStringLiteral("a"), QString()},     // 251 + 4 = 255
        {QStringLiteral("\u00e9").repeated(126), QStringLiteral("That name is too long.")},
        {QStringLiteral(" "), QStringLiteral("Give the file a name.")},
    };
    for (const Case& c : cases) {
      b.rig.key(Qt::Key_A, Qt::ControlModifier);
      b.rig.type(c.typed);
      QCOMPARE(stem->property("text").toString(), c.typed);
      QCOMPARE(caption->isVisible(), !c.caption.isEmpty());
      if (!c.caption.isEmpty()) QCOMPARE(caption->property("text").toString(), c.caption);
      QCOMPARE(b.sendable(), c.caption.isEmpty());
    }
    QVERIFY2(b.settledLayout().isEmpty(), qPrintable(b.settledLayout().join(u'\n')));

    // Typed back to the own stem: no rename, and the focus leaving closes the editor.
    b.rig.key(Qt::Key_A, Qt::ControlModifier);
    b.rig.type(QStringLiteral("report"));
    QCOMPARE(b.draft.draft().files[0].newStem, std::nullopt);
    QVERIFY(stem->isVisible());
    QVERIFY(b.rig.click(b.note()));
    QVERIFY(!stem->isVisible());
    QCOMPARE(b.in(report, QStringLiteral("shownName"))->property("text").toString(), QStringLiteral("report.pdf"));
  }

  // A name without an extension has no extension text; ".." is refused there.
  void nameWithoutExtension() {
    Bench b;
    const QString notes = QStringLiteral("/d/notes");
    b.draft.addFiles({file(notes)});
    QVERIFY(b.load());
    QVERIFY(b.rig.click(b.rig.find(QStringLiteral("Rename notes"))));
    QVERIFY(!b.in(notes, QStringLiteral("fixedExtension"))->isVisible());
    b.rig.type(QStringLiteral(".."));
    QCOMPARE(b.in(notes, QStringLiteral("nameProblem"))->property("text").toString(),
             QStringLiteral("That name can't be used. Leave out slashes and control characters."));
  }

  // Removing files: the remove button of each row; a row being edited keeps its editor
  // when a file before it goes; the last one takes note and album with it.
  void removing() {
    Bench b;
    const QString a = QStringLiteral("/d/a.txt");
    const QString bb = QStringLiteral("/d/b.txt");
    const QString c = QStringLiteral("/d/c.txt");
    b.draft.addFiles({file(a), file(bb), file(c, 5'000'000)});
    b.draft.setNote(QStringLiteral("for you"));
    b.draft.setAlbum(QStringLiteral("album-id"));
    QVERIFY(b.load({{"albumName", QStringLiteral("Trip")}}));
    QCOMPARE(b.in(c, QStringLiteral("fileSize"))->property("text").toString(), QStringLiteral("5 MB"));
    QVERIFY(b.rig.click(b.rig.find(QStringLiteral("Remove a.txt"))));
    QCOMPARE(b.draft.fileCount(), 2);
    QCOMPARE(b.draft.draft().files[0].path, bb);
    QVERIFY(b.rig.waitFor([&] { return !b.row(a); }));

    // A row being renamed keeps its editor when a file before it goes.
    QVERIFY(b.rig.click(b.rig.find(QStringLiteral("Rename c.txt"))));
    b.rig.type(QStringLiteral("cc"));
    QQuickItem* editor = b.in(c, QStringLiteral("stemInput"));
    QVERIFY(editor->isVisible() && editor->hasActiveFocus());
    b.draft.removeAt(0);
    QVERIFY(b.rig.waitFor([&] { return !b.row(bb); }));
    QCOMPARE(b.in(c, QStringLiteral("stemInput")), editor);
    QVERIFY(editor->isVisible());
    QVERIFY(editor->hasActiveFocus());
    QCOMPARE(editor->property("text").toString(), QStringLiteral("cc"));
    QCOMPARE(b.draft.note(), QStringLiteral("for you"));

    // The last file takes the note and the album with it.
    QVERIFY(b.rig.click(b.rig.find(QStringLiteral("Remove cc.txt"))));
    QCOMPARE(b.draft.draft(), Draft{});
    QVERIFY(b.rig.waitFor([&] { return !b.shown(QStringLiteral("composerTray")); }));
  }

  // The chip: none without shared albums; "Add to album"; "Album: Trip" with its remove.
  void albumChip() {
    Bench b;
    b.draft.addFiles({file(QStringLiteral("/d/a.txt"))});
    QVERIFY(b.load({{"sharesAlbum", false}}));
    QVERIFY(!b.shown(QStringLiteral("albumChip")));
    b.set("sharesAlbum", true);
    QVERIFY(b.shown(QStringLiteral("albumChip")));
    QVERIFY(!b.shown(QStringLiteral("albumChipRemove")));
    QVERIFY(b.rig.click(b.rig.find(QStringLiteral("Add to album"))));
    QCOMPARE(b.prop("albumPicks").toInt(), 1);

    b.set("albumName", QStringLiteral("Trip"));
    QVERIFY(b.rig.find(QStringLiteral("Album: Trip")));
    QVERIFY(!b.rig.find(QStringLiteral("Add to album")) || !b.rig.find(QStringLiteral("Add to album"))->isVisible());
    QVERIFY(b.rig.click(b.rig.find(QStringLiteral("Album: Trip"))));
    QCOMPARE(b.prop("albumPicks").toInt(), 2);
    QVERIFY(b.rig.click(b.rig.find(QStringLiteral("Remove album"))));
    QCOMPARE(b.prop("albumRemoves").toInt(), 1);

    // A long album name stays inside 180 pixels.
    b.set("albumName", QStringLiteral("A rather long album name for the summer of the year"));
    QVERIFY(b.rig.byObjectName(QStringLiteral("albumChipFrame"))->width() <= 180);
    QVERIFY2(b.settledLayout().isEmpty(), qPrintable(b.settledLayout().join(u'\n')));
    // An album chosen while none is shared any longer still shows, with its remove.
    b.set("sharesAlbum", false);
    QVERIFY(b.shown(QStringLiteral("albumChip")));
    QVERIFY(b.shown(QStringLiteral("albumChipRemove")));
  }

  // Not a connected contact: dimmed, no tray, nothing reacts.
  void blocked() {
    Bench b;
    b.draft.addFiles({file(QStringLiteral("/d/a.txt"))});
    QVERIFY(b.load({{"connected", false}}));
    QQuickItem* composer = b.rig.byObjectName(QStringLiteral("composer"));
    QCOMPARE(composer->opacity(), 0.4);
    QVERIFY(!composer->isEnabled());
    QVERIFY(!b.shown(QStringLiteral("composerTray")));
    QVERIFY(!b.rig.click(b.rig.find(QStringLiteral("Attach files"))));  // disabled: the rig cannot reach it
    b.rig.key(Qt::Key_Tab);
    b.rig.key(Qt::Key_Tab);
    for (QQuickItem* f = b.rig.window()->activeFocusItem(); f; f = f->parentItem()) QVERIFY(f != composer);
    QCOMPARE(b.prop("attaches").toInt(), 0);
    QCOMPARE(b.prop("sends").toInt(), 0);
    b.set("connected", true);
    QVERIFY(b.rig.waitFor([&] { return b.shown(QStringLiteral("composerTray")); }));
    QCOMPARE(composer->opacity(), 1.0);
  }

  // The overlay reads "Drop to send to @ana" and lets clicks through.
  void dropOverlay() {
    Bench b;
    QVERIFY(b.load());
    QVERIFY(!b.shown(QStringLiteral("dropOverlay")));
    b.set("dragging", true);
    QVERIFY(b.shown(QStringLiteral("dropOverlay")));
    QCOMPARE(b.text(QStringLiteral("dropText")), QStringLiteral("Drop to send to @ana"));
    QCOMPARE(ScreenRig::accessibleName(b.rig.byObjectName(QStringLiteral("dropOverlay"))),
             QStringLiteral("Drop to send to @ana"));
    QVERIFY(b.rig.click(b.rig.byObjectName(QStringLiteral("dropText"))));
    QCOMPARE(b.prop("clicksBeneath").toInt(), 1);
    // The fill darkens what lies beneath.
    const QColor centre = b.rig.pixel({320, 200});
    QVERIFY2(centre.red() < 0x40 && centre.green() < 0x40 && centre.blue() < 0x40, qPrintable(centre.name()));
    b.picture(QStringLiteral("dropOverlay"));
  }

  // Pictures: a tray with a problem, a long name, an album and the counter; a narrow one.
  void screenshots() {
    Bench b;
    b.draft.addFiles({file(QStringLiteral("/d/report.pdf"), 123456), file(QStringLiteral("/d/") + hostile::name255()),
                      file(QStringLiteral("/d/notes"), 12)});
    b.draft.rename(0, QStringLiteral("a/b"));
    b.draft.setNote(QStringLiteral("n").repeated(420));
    b.rig.markOutside(hostile::name255());
    QVERIFY(b.load({{"albumName", QStringLiteral("Trip")}}));
    QCOMPARE(b.text(QStringLiteral("noteCounter")), QStringLiteral("420/500"));
    b.picture(QStringLiteral("trayWide"));
    QVERIFY2(b.settledLayout().isEmpty(), qPrintable(b.settledLayout().join(u'\n')));
    QVERIFY2(b.rig.outsideTextProblems().isEmpty(), qPrintable(b.rig.outsideTextProblems().join(u'\n')));
    b.rig.resize({360, 480});
    QVERIFY(b.rig.waitFor([&] { return b.rig.root()->width() == 360; }));
    b.picture(QStringLiteral("trayNarrow"));
    QVERIFY2(b.settledLayout().isEmpty(), qPrintable(b.settledLayout().join(u'\n')));
  }
};

KIVO_UI_RIG_MAIN(ComposerTrayQml)
#include "composer_tray_qml.moc"
