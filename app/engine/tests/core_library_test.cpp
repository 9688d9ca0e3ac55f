// The port table without the library: posts from other threads reach the receiver on
// its own thread in order, a closed or destroyed port refuses them and drops what was
// queued, and a reply port resumes its coroutine with the answer.
#include <QTest>

#include <QThread>

#include <thread>
#include <vector>

#include "app/engine/core_library.hpp"
#include "app/engine/engine_error.hpp"
#include "kivo_schema.hpp"
#include "testing/qt/support/wait.hpp"

using namespace kivo::ui;

namespace {

class RecordingPort final : public Port {
 public:
  using Port::Port;
  std::vector<CoreBytes> got;
  std::vector<QThread*> threads;

 protected:
  void receive(CoreBytes& message) override {
    got.push_back(std::move(message));
    threads.push_back(QThread::currentThread());
  }
};

bool post(KivoPort port, std::uint8_t byte) { return Port::post(port, &byte, 1); }

}  // namespace

class CoreLibraryTest : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void postsArriveInOrderOnTheReceiversThread() {
    RecordingPort port;
    const KivoPort id = port.id();
    int refused = 0;
    std::thread poster([id, &refused] {
      for (int i = 0; i < 200; ++i) refused += post(id, static_cast<std::uint8_t>(i)) ? 0 : 1;
    });
    poster.join();
    QCOMPARE(refused, 0);
    QVERIFY(port.got.empty());  // queued, not delivered inside the post
    QTRY_COMPARE(port.got.size(), std::size_t(200));
    for (std::size_t i = 0; i < port.got.size(); ++i) {
      QCOMPARE(port.got[i], CoreBytes{static_cast<std::uint8_t>(i)});
      QCOMPARE(port.threads[i], QThread::currentThread());
    }
  }

  void closedAndGonePortsRefuse() {
    QVERIFY(!post(0x7fffffff, 1));
    RecordingPort other;
    KivoPort gone = 0;
    {
      RecordingPort port;
      gone = port.id();
      QVERIFY(post(gone, 1));
    }
    QVERIFY(!post(gone, 2));

    RecordingPort closing(/*secret=*/true);
    QVERIFY(post(closing.id(), 3));
    closing.close();
    QVERIFY(!closing.isOpen());
    QVERIFY(!post(closing.id(), 4));
    // A witness on another port: once its message arrived, the earlier ones were handled.
    QVERIFY(post(other.id(), 5));
    QTRY_COMPARE(other.got.size(), std::size_t(1));
    QVERIFY(closing.got.empty());
    QVERIFY(other.id() != closing.id());
  }

  // The awaiting coroutine resumes with the answer and may end, taking its reply port
  // with it, inside the delivery.
  void replyPortResumesWithTheAnswer() {
    auto call = []() -> QCoro::Task<CoreBytes> {
      ReplyPort reply;
      const KivoPort id = reply.id();
      std::thread([id] {
        const std::uint8_t answer[] = {0x82, 0x00, 0xf6};
        Port::post(id, answer, sizeof answer);
      }).detach();
      CoreBytes got = co_await reply;
      co_return got;
    };
    QCOMPARE(kivo::uitest::wait(call()), (CoreBytes{0x82, 0x00, 0xf6}));
    // A second post to a reply port that has its answer is refused.
    auto twice = []() -> QCoro::Task<bool> {
      ReplyPort reply;
      const bool first = post(reply.id(), 1);
      (void)co_await reply;
      co_return first && !post(reply.id(), 2);
    };
    QVERIFY(kivo::uitest::wait(twice()));
  }

  void aMissingLibraryIsAnEngineError() {
    try {
      (void)CoreLibrary::load(QStringLiteral("/nowhere/libkivo_ffi.so"));
      QFAIL("loaded");
    } catch (const EngineError& e) {
      QCOMPARE(e.code(), EngineErrorCode::internal);
      QVERIFY2(e.message().contains(QStringLiteral("/nowhere/libkivo_ffi.so")), qPrintable(e.message()));
    }
  }

  // Every entry is there, but the content hash is another schema's: refused, naming both.
  void anotherSchemasLibraryIsRefused() {
    const QString path = QStringLiteral(KIVO_FFI_OTHER_SCHEMA);
    for (int attempt = 0; attempt < 2; ++attempt) {
      try {
        (void)CoreLibrary::load(path);
        QFAIL("loaded");
      } catch (const EngineError& e) {
        QCOMPARE(e.code(), EngineErrorCode::internal);
        QVERIFY2(e.message().contains(QStringLiteral("0x12345678")), qPrintable(e.message()));
        QVERIFY2(e.message().contains(QString::asprintf("0x%08X", kivo::schema::content_hash)), qPrintable(e.message()));
      }
    }
  }
};

QTEST_GUILESS_MAIN(CoreLibraryTest)
#include "core_library_test.moc"
