// The typed texts QML reads: every fixed text of the message table is a constant string
// property of L10n.text with the table's words, and no other property is; QML reads one by
// its name.
#include <QMetaProperty>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QTest>
#include <QtQml/qqmlextensionplugin.h>

#include <memory>

#include "app/l10n/app_localizations.hpp"
#include "app/l10n/qml/l10n_qml.hpp"

// Pulls in the statically linked plugin, so that the import of Kivo.L10n in the QML below can find
// its types.
Q_IMPORT_QML_PLUGIN(Kivo_L10nPlugin)

using namespace kivo::ui;

class TextsCases : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  // The table macro stamps out one check block per fixed text. A text without its property fails
  // in its own block, and a property without a text fails the count at the end.
  void everyFixedTextIsAConstantProperty() {
    const l10n_qml::L10n l10n;
    const QMetaObject* meta = l10n.text()->metaObject();
    int texts = 0;
// indexOfProperty gives -1 for an unknown name and an index below the offset for an inherited one
// such as objectName, so one comparison turns down both.
#define KIVO_TEXT_CHECK(method, english)                                                    \
  {                                                                                         \
    const int i = meta->indexOfProperty(#method);                                           \
    QVERIFY2(i >= meta->propertyOffset(), #method);                                         \
    const QMetaProperty p = meta->property(i);                                              \
    QVERIFY2(p.isConstant() && !p.isWritable() && p.metaType() == QMetaType::fromType<QString>(), #method); \
    QCOMPARE(p.read(l10n.text()).toString(), QStringLiteral(english));                      \
    ++texts;                                                                                \
  }
    KIVO_FIXED_TEXTS(KIVO_TEXT_CHECK)
#undef KIVO_TEXT_CHECK
    QCOMPARE(meta->propertyCount() - meta->propertyOffset(), texts);
  }

  void qmlReadsATextByName() {
    QQmlEngine engine;
    QQmlComponent component(&engine);
    component.setData("import QtQml\nimport Kivo.L10n\n"
                      "QtObject { property string title: L10n.text.startFailedTitle }\n",
                      QUrl(QStringLiteral("qrc:/texts_cases/Texts.qml")));
    // create() returns null when the import, the type or the binding cannot be compiled, and
    // errorString() then says why. The caller owns the object, and being declared last it is
    // destroyed before its component and engine.
    const std::unique_ptr<QObject> object(component.create());
    QVERIFY2(object, qPrintable(component.errorString()));
    QCOMPARE(object->property("title").toString(), QStringLiteral("Kivo couldn't start."));
  }
};

QTEST_MAIN(TextsCases)
#include "texts_cases.moc"
