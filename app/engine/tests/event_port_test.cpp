// The event sink's port, fed the bytes the library would post: events reach the
// listener, a message that does not decode or lacks its payload is a stream error after
// which the stream goes on, null ends it, and a listener may end the subscription from
// inside its callback.
#include <QTest>

#include <memory>

#include "app/engine/native_engine.hpp"

using namespace kivo::ui;

namespace {

// An AppEvent: [kind, seq, transfer, transfer_id, contacts, username, link, identity,
// guest_offer, batch_id, album, album_id], the fields after `seq` given as CBOR bytes.
CoreBytes appEvent(std::uint8_t kind, std::uint8_t seq, const CoreBytes& transferId = {0xf6}) {
  CoreBytes b;
  for (std::uint8_t x : {std::uint8_t(0x8c), kind, seq, std::uint8_t(0xf6)}) b.push_back(x);
  for (std::uint8_t x : transferId) b.push_back(x);
  for (int i = 0; i < 8; ++i) b.push_back(0xf6);
  return b;
}

constexpr std::uint8_t kTransferRemoved = 1;
constexpr std::uint8_t kLinkChanged = 6;
constexpr std::uint8_t kResync = 9;

bool post(const Port& port, const CoreBytes& b) { return Port::post(port.id(), b.data(), b.size()); }

}  // namespace

class EventPortTest : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void eventsErrorsAndTheEnd() {
    QList<EngineEvent> events;
    QList<EngineError> errors;
    EventPort port(EngineListener{[&](const EngineEvent& e) { events.append(e); },
                                  [&](const EngineError& e) { errors.append(e); }});
    QVERIFY(post(port, appEvent(kTransferRemoved, 7, {0x61, 'x'})));
    QVERIFY(post(port, {0x01}));                           // not an event
    QVERIFY(post(port, appEvent(kLinkChanged, 8)));         // a link event without its link
    QVERIFY(post(port, appEvent(kTransferRemoved, 9)));     // ... without its id
    QVERIFY(post(port, appEvent(kResync, 10)));
    QVERIFY(post(port, {0xf6}));
    QTRY_VERIFY(!port.isOpen());
    QVERIFY(!post(port, appEvent(kResync, 11)));

    QCOMPARE(events.size(), 2);
    QCOMPARE(events[0], (EngineEvent{7, TransferRemoved{QStringLiteral("x")}}));
    QCOMPARE(events[1], (EngineEvent{10, ResyncNeeded{}}));
    QCOMPARE(errors.size(), 3);
    for (const auto& e : errors) QCOMPARE(e.code(), EngineErrorCode::internal);
    QVERIFY2(errors[0].message().startsWith(QStringLiteral("an event that does not decode")),
             qPrintable(errors[0].message()));
    QVERIFY2(errors[1].message().endsWith(QStringLiteral("without its link")), qPrintable(errors[1].message()));
    QVERIFY2(errors[2].message().endsWith(QStringLiteral("without its transfer_id")), qPrintable(errors[2].message()));
  }

  // The listener destroys the port on its first event; what was queued behind it is
  // dropped with the port.
  void listenerEndsTheSubscriptionInsideItsCallback() {
    int seen = 0;
    std::unique_ptr<EventPort> port;
    port = std::make_unique<EventPort>(EngineListener{[&](const EngineEvent&) {
                                                        ++seen;
                                                        port.reset();
                                                      },
                                                      {}});
    const KivoPort id = port->id();
    QVERIFY(post(*port, appEvent(kResync, 1)));
    QVERIFY(post(*port, appEvent(kResync, 2)));
    QTRY_VERIFY(!port);
    QCOMPARE(seen, 1);
    const CoreBytes late = appEvent(kResync, 3);
    QVERIFY(!Port::post(id, late.data(), late.size()));
    QCoreApplication::processEvents();
    QCOMPARE(seen, 1);
  }

  // A refused subscription: the core ends its stream before it answers, and the answer's
  // error still reaches the listener; after a cancel nothing does.
  void failureOfTheSubscription() {
    QList<EngineError> errors;
    EventPort port(EngineListener{{}, [&](const EngineError& e) { errors.append(e); }});
    QVERIFY(post(port, {0xf6}));
    QTRY_VERIFY(!port.isOpen());
    const EngineError down(EngineErrorCode::shutDown, QStringLiteral("the engine has shut down"));
    port.fail(down);
    QCOMPARE(errors, QList<EngineError>{down});
    port.cancel();
    port.fail(down);
    QCOMPARE(errors.size(), 1);
  }
};

QTEST_GUILESS_MAIN(EventPortTest)
#include "event_port_test.moc"
