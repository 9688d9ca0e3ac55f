// EngineError's text form, equality and the name look-up of its codes.
#include <QTest>

#include "app/engine/engine_error.hpp"

using namespace kivo::ui;

class EngineErrorTest : public QObject {
  Q_OBJECT
 private Q_SLOTS:
  void textFormNamesTheCode() {
    const EngineError e(EngineErrorCode::keyChanged, QStringLiteral("the key changed"));
    QCOMPARE(e.toString(), QStringLiteral("EngineError(EngineErrorCode.keyChanged: the key changed)"));
    // what() carries the same text as toString(), as UTF-8.
    QCOMPARE(QString::fromUtf8(e.what()), e.toString());
  }
  void equalityCoversEveryField() {
    using std::chrono::seconds;
    const EngineError a(EngineErrorCode::rateLimited, QStringLiteral("slow down"), seconds(5));
    QVERIFY(a == EngineError(EngineErrorCode::rateLimited, QStringLiteral("slow down"), seconds(5)));
    QVERIFY(!(a == EngineError(EngineErrorCode::rateLimited, QStringLiteral("slow down"), seconds(6))));
    // Leaving the seconds out is not equal to giving 5.
    QVERIFY(!(a == EngineError(EngineErrorCode::rateLimited, QStringLiteral("slow down"))));
    QVERIFY(!(a == EngineError(EngineErrorCode::serverError, QStringLiteral("slow down"), seconds(5))));
    // Equal errors need equal hashes, or a hash look-up would miss one that compares equal.
    QCOMPARE(qHash(a), qHash(EngineError(EngineErrorCode::rateLimited, QStringLiteral("slow down"), seconds(5))));
  }
  void namesRoundTrip() {
    const auto e = QMetaEnum::fromType<EngineErrorCode>();
    // A code added to or taken from the enum fails here until this count is changed too.
    QCOMPARE(e.keyCount(), 44);
    for (int i = 0; i < e.keyCount(); ++i) {
      // Goes by index and asks for the value, so the codes' numbers need not be contiguous.
      const auto code = static_cast<EngineErrorCode>(e.value(i));
      QCOMPARE(codeNamed(codeName(code).toStdString()), std::optional(code));
    }
    // The look-up is case-sensitive and gives none for an unknown name, not a fallback code.
    QCOMPARE(codeNamed("KeyChanged"), std::nullopt);
  }
};

QTEST_GUILESS_MAIN(EngineErrorTest)
#include "engine_error_test.moc"
