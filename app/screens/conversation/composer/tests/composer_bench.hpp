/*
 * Loads the QML harness with a live draft, so a test can change the draft or drive the input and
 * then read what the items show. The load comes first, since the lookups go through the rig's
 * loaded scene. Rows are found by their file's path, and parts of a row by searching below it.
 */
#pragma once
// The composer's harness in the screen rig: a real draft behind the composer and its tray
// (tests/TrayHarness.qml), with lookups into the tray's rows and pictures kept beside the
// test.
#include <QClipboard>
#include <QDir>
#include <QGuiApplication>
#include <QTest>

#include "app/state/drafts.hpp"
#include "testing/ui_rig/ui_rig.hpp"

namespace composer_bench {

using namespace kivo::ui;
using namespace kivo::uitest;

const QString smile = QString::fromUcs4(U"\U0001F600");

inline PickedFile file(const QString& path, qint64 size = 2048) {
  // The name is the path's last section: "/d/report.pdf" gives "report.pdf".
  PickedFile f;
  f.path = path;
  f.name = path.section(u'/', -1);
  f.size = size;
  return f;
}

// Searches depth first and returns the first match. A null item gives null, so a missing row needs
// no check before a lookup in it.
inline QQuickItem* within(QQuickItem* item, const QString& name) {
  if (!item) return nullptr;
  for (QQuickItem* child : item->childItems()) {
    if (child->objectName() == name) return child;
    if (QQuickItem* found = within(child, name)) return found;
  }
  return nullptr;
}

struct Bench {
  ScreenRig rig;
  DraftNotifier draft;

  QQuickItem* load(QVariantMap properties = {}, QSize size = {640, 480}) {
    // Replaces any "draft" the caller passed. The scene gets a pointer to this bench's own draft,
    // so later changes to it reach the tray.
    properties.insert(QStringLiteral("draft"), QVariant::fromValue(static_cast<QObject*>(&draft)));
    return rig.load(QStringLiteral(KIVO_COMPOSER_HARNESS), size, properties);
  }
  QVariant prop(const char* name) const { return rig.root()->property(name); }
  void set(const char* name, const QVariant& v) { rig.root()->setProperty(name, v); }
  QQuickItem* row(const QString& path) const { return rig.byObjectName(QStringLiteral("trayRow:") + path); }
  QQuickItem* in(const QString& path, const QString& name) const { return within(row(path), name); }
  QQuickItem* note() const { return rig.byObjectName(QStringLiteral("noteInput")); }
  // Needs the note input to exist, as caret does.
  QString noteText() const { return note()->property("text").toString(); }
  int caret() const { return note()->property("cursorPosition").toInt(); }
  bool shown(const QString& name) const {
    QQuickItem* item = rig.byObjectName(name);
    // isVisible is also false when an ancestor is hidden.
    return item && item->isVisible();
  }
  QString text(const QString& name) const {
    QQuickItem* item = rig.byObjectName(name);
    // The marker tells a missing item from one whose text is empty.
    return item ? item->property("text").toString() : QStringLiteral("<none: %1>").arg(name);
  }
  bool sendable() const { return rig.byObjectName(QStringLiteral("sendButton"))->property("actionable").toBool(); }
  // The layout once the window has laid it out again.
  QStringList settledLayout() const {
    // Polls for up to 2000 ms and returns the last reading, so a failing test can print the
    // problems that remained.
    QStringList problems;
    (void)ScreenRig::waitFor([&] { return (problems = rig.layoutProblems()).isEmpty(); }, 2000);
    return problems;
  }
  void picture(const QString& name) {
    const QImage shot = rig.grab(name);
    // QImage::save does not create directories.
    QDir().mkpath(QStringLiteral(KIVO_TEST_OUTPUT "/shots"));
    shot.save(QStringLiteral(KIVO_TEST_OUTPUT "/shots/") + name + QStringLiteral(".png"));
  }
  void paste(const QString& text) {
    // Goes through the clipboard and the key press, so the text takes the input's own paste path.
    QGuiApplication::clipboard()->setText(text);
    rig.key(Qt::Key_V, Qt::ControlModifier);
  }
};

}  // namespace composer_bench

