// The core's records as the UI's models: enumerations by name and by position, times and
// durations, the event kinds and their payloads, and the key callbacks' answers.
#include <QTest>

#include <limits>

#include "app/engine/record_mapping.hpp"

using namespace kivo::ui;
namespace schema = kivo::schema;
namespace mapping = kivo::ui::mapping;
using namespace std::chrono_literals;

namespace {

// The number of values is taken from the schema's name table, so loops up to it pick up new values
// by themselves. They cast the index to the enum, which relies on the values running from 0
// without gaps.
template <class E>
constexpr std::size_t countOf() {
  return schema::EnumInfo<E>::names.size();
}

// The schema's name as a QString, so that it compares directly with what enumName gives for the
// UI's value.
template <class E>
QString schemaName(E e) {
  return QString::fromLatin1(schema::enum_name(e));
}

// A paused incoming transfer with the optional fields the tests read filled in. It is built anew
// on each call, so a test can change its copy freely. Neighbouring values differ on purpose of
// comparison: 5 held hours on the transfer but 3 on its file, and three different times, so a
// mapping that mixes up two fields shows.
schema::TransferView transferView() {
  schema::TransferView t;
  t.id = "AAAAAAAAAAAAAAAAAAAAAA";
  t.peer = "bruno";
  t.direction = schema::TransferDirection::Incoming;
  t.status.phase = schema::Phase::Paused;
  t.status.pause = schema::PauseKind::PeerPaused;
  t.status.held_hours = 5;
  // Filled by position, so a change in the order of the schema's fields changes what these values
  // mean. transferFields() reads back the index 2, the 3 held hours, the code "interrupted" and
  // the path.
  t.files.push_back(schema::FileView{2, "a.txt", 10, schema::Phase::Held, 3, "interrupted", "It stopped", 4, "/s/a.txt"});
  t.route = schema::RouteKind::Relayed;
  // The odd 123 ms would be lost by a mapping that went through whole seconds.
  t.created_ms = 1'700'000'000'123;
  t.updated_ms = 1'700'000'001'000;
  t.finished_ms = 1'700'000'002'000;
  t.album = "album";
  return t;
}

}  // namespace

class RecordMappingTest : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  // By position, with the later values folded into the last one the UI has.
  void byPosition() {
    // In the schema's order, since the place in this list is the index handed to phaseAt.
    const QList<TransferPhase> phases = {TransferPhase::sending,   TransferPhase::receiving, TransferPhase::paused,
                                         TransferPhase::held,      TransferPhase::delivered, TransferPhase::saved,
                                         TransferPhase::expired,   TransferPhase::failed,    TransferPhase::cancelled};
    for (qsizetype i = 0; i < phases.size(); ++i) QCOMPARE(mapping::phaseAt(std::size_t(i)), std::optional(phases[i]));
    // Phases run from 0 to 8, so 9 is the first index outside. Unlike the mappers below, phaseAt
    // does not fold it into the last value but gives nullopt.
    QCOMPARE(mapping::phaseAt(9), std::nullopt);
    // Fails when the schema gains or loses a phase, so that the list above gets looked at again.
    QCOMPARE(countOf<schema::Phase>(), std::size_t(9));

    // One index with the value each of the four mappers must give for it.
    struct Case {
      std::size_t index;
      PauseKind pause;
      TransferRoute route;
      RelayConnection relay;
      SignPurpose purpose;
    };
    using P = PauseKind;
    using R = TransferRoute;
    using L = RelayConnection;
    using S = SignPurpose;
    // Each column runs through its own values and then repeats the last one: purposes from index
    // 1, routes from 3, relay states from 4, pauses from 6. Index 2, for example, is still a
    // distinct pause, route and relay state but already a repeated purpose. The 1000 shows that
    // the folding has no upper end.
    const Case cases[] = {
        {0, P::none, R::unknown, L::unknown, S::registration},
        {1, P::offline, R::direct, L::disabled, S::rotateKeys},
        {2, P::user, R::relayed, L::connecting, S::rotateKeys},
        {3, P::peerPaused, R::held, L::connected, S::rotateKeys},
        {4, P::waitingForWifi, R::held, L::refused, S::rotateKeys},
        {5, P::lowStorage, R::held, L::refused, S::rotateKeys},
        {6, P::error, R::held, L::refused, S::rotateKeys},
        {7, P::error, R::held, L::refused, S::rotateKeys},
        {1000, P::error, R::held, L::refused, S::rotateKeys},
    };
    for (const auto& c : cases) {
      QCOMPARE(mapping::pauseKindAt(c.index), c.pause);
      QCOMPARE(mapping::routeAt(c.index), c.route);
      QCOMPARE(mapping::relayAt(c.index), c.relay);
      QCOMPARE(mapping::signPurposeAt(c.index), c.purpose);
    }
    // The positions agree with the names where both sides have the value.
    for (std::size_t i = 0; i < countOf<schema::PauseKind>(); ++i) {
      QCOMPARE(enumName(mapping::pauseKindAt(i)), schemaName(static_cast<schema::PauseKind>(i)));
    }
    for (std::size_t i = 0; i < countOf<schema::RouteKind>(); ++i) {
      QCOMPARE(enumName(mapping::routeAt(i)), schemaName(static_cast<schema::RouteKind>(i)));
    }
    for (std::size_t i = 0; i < countOf<schema::RelayStateKind>(); ++i) {
      QCOMPARE(enumName(mapping::relayAt(i)), schemaName(static_cast<schema::RelayStateKind>(i)));
    }
    for (std::size_t i = 0; i < countOf<schema::Phase>(); ++i) {
      // The dereference relies on the checks at the top: there are nine phases and phaseAt has a
      // value for each of them.
      QCOMPARE(enumName(*mapping::phaseAt(i)), schemaName(static_cast<schema::Phase>(i)));
    }
  }

  // Every code of the core has the UI code of its name (the orders differ), and the UI
  // has no code the core lacks.
  void errorCodesByName() {
    constexpr auto& names = schema::EnumInfo<schema::KivoErrorCode>::names;
    const auto meta = QMetaEnum::fromType<EngineErrorCode>();
    // Equal counts complete the loop below: if every core code finds the UI code of its own name
    // and both sides have the same number, no UI code is left over.
    QCOMPARE(std::size_t(meta.keyCount()), names.size());
    bool orderDiffers = false;
    for (std::size_t i = 0; i < names.size(); ++i) {
      const schema::KivoError e{static_cast<schema::KivoErrorCode>(i), "the message", std::nullopt};
      const EngineError mapped = mapping::engineError(e);
      QCOMPARE(codeName(mapped.code()), QString::fromLatin1(names[i]));
      QCOMPARE(mapped.message(), QStringLiteral("the message"));
      QCOMPARE(mapped.retryAfter(), std::nullopt);
      // Set once any code sits at a different position in the two enums.
      orderDiffers = orderDiffers || static_cast<std::size_t>(mapped.code()) != i;
    }
    // Keeps the test meaningful: with identical orders, a plain cast from position to position
    // would pass the loop as well.
    QVERIFY(orderDiffers);
    // The only case with a retry time: the bare 30 of the record must come out as 30 seconds. The
    // codes in the loop have none and must stay at nullopt.
    const schema::KivoError limited{schema::KivoErrorCode::RateLimited, "slow down", 30};
    QCOMPARE(mapping::engineError(limited), EngineError(EngineErrorCode::rateLimited, QStringLiteral("slow down"), 30s));
  }

  // The enumerations matched by name: each core value gives the UI value of its name.
  void byName() {
    for (std::size_t i = 0; i < countOf<schema::TransferDirection>(); ++i) {
      // Starts from the full view and changes just the direction, so the rest of the record stays
      // valid for the mapper.
      auto t = transferView();
      t.direction = static_cast<schema::TransferDirection>(i);
      QCOMPARE(enumName(mapping::transfer(t).direction), schemaName(t.direction));
    }
    for (std::size_t i = 0; i < countOf<schema::ContactStatusKind>(); ++i) {
      const schema::ContactView c{"anna", true, false, static_cast<schema::ContactStatusKind>(i), 0};
      QCOMPARE(enumName(mapping::contact(c).status), schemaName(c.status));
    }
    for (std::size_t i = 0; i < countOf<schema::LinkStateKind>(); ++i) {
      schema::LinkStatus l;
      l.state = static_cast<schema::LinkStateKind>(i);
      QCOMPARE(enumName(mapping::link(l).connection), schemaName(l.state));
    }
    for (std::size_t i = 0; i < countOf<schema::IdentityKind>(); ++i) {
      schema::IdentityStatus s;
      s.kind = static_cast<schema::IdentityKind>(i);
      QCOMPARE(enumName(mapping::identity(s).kind), schemaName(s.kind));
    }
    for (std::size_t i = 0; i < countOf<schema::AccountStatusKind>(); ++i) {
      // The kind keeps its default here, and the account status keeps its default in the loop
      // above, so each loop varies one enum.
      schema::IdentityStatus s;
      s.account = static_cast<schema::AccountStatusKind>(i);
      QCOMPARE(enumName(mapping::identity(s).accountStatus), schemaName(s.account));
    }
    for (std::size_t i = 0; i < countOf<schema::RecoveryState>(); ++i) {
      const schema::RecoveryProgress p{static_cast<schema::RecoveryState>(i), "anna"};
      QCOMPARE(enumName(mapping::recoveryProgress(p).state), schemaName(p.state));
    }
    for (std::size_t i = 0; i < countOf<schema::UsernameProblem>(); ++i) {
      // The problem is optional on both sides. It is set for each value here, so a mapper that
      // dropped it would leave nothing to dereference below.
      const schema::UsernameCheck c{false, std::nullopt, static_cast<schema::UsernameProblem>(i)};
      QCOMPARE(enumName(*mapping::usernameCheck(c).problem), schemaName(*c.problem));
    }
  }

  void transferFields() {
    const Transfer t = mapping::transfer(transferView());
    QCOMPARE(t.id, QStringLiteral("AAAAAAAAAAAAAAAAAAAAAA"));
    QCOMPARE(t.peer, std::optional(QStringLiteral("bruno")));
    QCOMPARE(t.status.phase, TransferPhase::paused);
    QCOMPARE(t.status.pauseKind, PauseKind::peerPaused);
    QCOMPARE(t.status.heldHoursLeft, std::optional<quint32>(5));
    QCOMPARE(t.route, TransferRoute::relayed);
    QCOMPARE(t.created, QDateTime::fromMSecsSinceEpoch(1'700'000'000'123));
    // Checked on its own because QDateTime's equality compares the moment, not the time spec: a
    // UTC value would pass the comparison above.
    QCOMPARE(t.created.timeSpec(), Qt::LocalTime);
    QCOMPARE(t.finished, std::optional(QDateTime::fromMSecsSinceEpoch(1'700'000'002'000)));
    QCOMPARE(t.albumId, std::optional(QStringLiteral("album")));
    QCOMPARE(t.files.size(), 1);
    const TransferFile& f = t.files.front();
    // The index comes from the record, not from the place in the list: the only file sits at place
    // 0 and carries 2.
    QCOMPARE(f.index, 2u);
    QCOMPARE(f.phase, TransferPhase::held);
    QCOMPARE(f.heldHoursLeft, std::optional<quint32>(3));
    // The short code, not the readable "It stopped" that stands next to it in the record.
    QCOMPARE(f.failureCode, std::optional(QStringLiteral("interrupted")));
    QCOMPARE(f.savedPath, std::optional(QStringLiteral("/s/a.txt")));
    auto unfinished = transferView();
    // A transfer that has not finished must give no time at all, rather than a date at the epoch.
    unfinished.finished_ms.reset();
    QCOMPARE(mapping::transfer(unfinished).finished, std::nullopt);
  }

  // Whole seconds, milliseconds, and the recovery deadline's seconds.
  void durationsAndDeadlines() {
    schema::TransferDetails d;
    d.view = transferView();
    // The units differ by field: 90 is whole seconds while the 1500 below is milliseconds, so
    // treating both alike would be off by a factor of 1000.
    d.seconds_left = 90;
    d.moving_ms = 1500;
    d.raw_bytes = 1000;
    d.wire_bytes = 400;
    d.held_until_ms = 5000;
    // The details have a route of their own. The view inside says relayed, so the direct expected
    // below shows that the outer one is used.
    d.route = schema::RouteKind::Direct;
    const TransferDetails m = mapping::transferDetails(d);
    QCOMPARE(m.timeLeft, std::optional(90s));
    QCOMPARE(m.movingTime, std::optional(1500ms));
    QCOMPARE(m.bytesBeforeCompression, std::optional<qint64>(1000));
    QCOMPARE(m.bytesAfterCompression, std::optional<qint64>(400));
    QCOMPARE(m.heldUntil, std::optional(QDateTime::fromMSecsSinceEpoch(5000)));
    QCOMPARE(m.route, TransferRoute::direct);

    QCOMPARE(mapping::guestLink(schema::GuestLinkView{"https://x/#k", 300}).lifetime, 300s);

    schema::IdentityStatus s;
    // This deadline counts seconds, unlike the millisecond times of a transfer: 1'700'000'000 must
    // become 1'700'000'000'000 ms.
    s.pending_recovery = schema::PendingRecoveryView{"anna", 1'700'000'000};
    const Identity id = mapping::identity(s);
    QVERIFY(id.pendingRecovery);
    QCOMPARE(id.pendingRecovery->deadline, QDateTime::fromMSecsSinceEpoch(1'700'000'000'000));
    // A deadline too far out for milliseconds saturates instead of wrapping.
    s.pending_recovery->deadline = std::numeric_limits<std::int64_t>::max();
    QVERIFY(mapping::identity(s).pendingRecovery->deadline.toMSecsSinceEpoch() > 1'700'000'000'000);
  }

  void linkCarriesTheEngineError() {
    schema::LinkStatus l;
    l.relay = schema::RelayStateKind::Refused;
    l.relay_detail = "no room";
    // The engine's error travels apart from the relay's detail, and both are set here, so neither
    // may displace the other.
    l.engine_error = schema::KivoError{schema::KivoErrorCode::Storage, "disk full", std::nullopt};
    const LinkInfo info = mapping::link(l);
    QCOMPARE(info.relay, RelayConnection::refused);
    QCOMPARE(info.relayDetail, std::optional(QStringLiteral("no room")));
    QCOMPARE(info.error, std::optional(EngineError(EngineErrorCode::storage, QStringLiteral("disk full"))));
  }

  // Every kind of the stream with its payload; a missing payload is an error.
  void events() {
    using K = schema::AppEventKind;
    // An event with its kind and number but no payload. It serves as the base that the payloads
    // are added to, as the whole event for kinds that need none, and as the bad input of the last
    // loop.
    auto ev = [](K kind) {
      schema::AppEvent e;
      e.kind = kind;
      e.seq = 42;
      return e;
    };
    auto eTransfer = ev(K::TransferUpdated);
    eTransfer.transfer = transferView();
    auto eRemoved = ev(K::TransferRemoved);
    eRemoved.transfer_id = "gone";
    auto eContacts = ev(K::ContactsChanged);
    // The first inner list holds the contacts and the second stays empty. The 7 is the contact's
    // time in milliseconds, compared with since below.
    eContacts.contacts = schema::ContactList{{schema::ContactView{"anna", true, true, {}, 7}}, {}};
    auto eOnline = ev(K::ContactOnline);
    // The name is set on the record, yet the expected notice below has no payload: the UI's notice
    // does not carry it.
    eOnline.username = "anna";
    auto eLink = ev(K::LinkChanged);
    eLink.link = schema::LinkStatus{};
    eLink.link->state = schema::LinkStateKind::Online;
    auto eIdentity = ev(K::IdentityChanged);
    eIdentity.identity = schema::IdentityStatus{schema::IdentityKind::Registered, "anna", {}, std::nullopt};
    auto eInvalidated = ev(K::IdentityInvalidated);
    eInvalidated.identity = schema::IdentityStatus{schema::IdentityKind::KeyInvalidated, std::nullopt, {}, std::nullopt};
    auto eOffer = ev(K::GuestWaiting);
    eOffer.guest_offer = schema::GuestOfferView{"batch", "Firefox", "10.0.0.2", {{"f.txt", 3}}, 3};
    auto eGone = ev(K::GuestGone);
    eGone.batch_id = "batch";
    auto eAlbum = ev(K::AlbumUpdated);
    eAlbum.album = schema::AlbumView{"al", "trip", "anna", {"bruno", "carla"}, true, 9};
    auto eAlbumGone = ev(K::AlbumRemoved);
    eAlbumGone.album_id = "al";

    // The expected values are built field by field, without the mapper. Fields left alone must
    // match what the mapper makes of the schema's defaults, as with the link, where only the
    // connection is set.
    Identity registered;
    registered.kind = IdentityKind::registered;
    registered.username = QStringLiteral("anna");
    Identity invalidated;
    invalidated.kind = IdentityKind::keyInvalidated;
    LinkInfo online;
    online.connection = LinkConnection::online;
    ContactsState contacts;
    Contact anna;
    anna.username = QStringLiteral("anna");
    anna.online = true;
    anna.myDevice = true;
    anna.since = QDateTime::fromMSecsSinceEpoch(7);
    contacts.contacts = {anna};
    GuestOffer offer;
    offer.batchId = QStringLiteral("batch");
    offer.name = QStringLiteral("Firefox");
    offer.address = QStringLiteral("10.0.0.2");
    GuestFile gf;
    gf.name = QStringLiteral("f.txt");
    gf.size = 3;
    offer.files = {gf};
    offer.totalBytes = 3;
    Album album;
    album.id = QStringLiteral("al");
    album.name = QStringLiteral("trip");
    album.owner = QStringLiteral("anna");
    album.members = {QStringLiteral("bruno"), QStringLiteral("carla")};
    album.pinned = true;
    album.created = QDateTime::fromMSecsSinceEpoch(9);

    // The transfer is the one payload expected through the mapper itself; its fields are checked
    // in transferFields(). IdentityInvalidated stands here twice, with and without an identity,
    // because its payload may be absent.
    const std::pair<schema::AppEvent, EngineEventKind> cases[] = {
        {eTransfer, TransferUpdated{mapping::transfer(transferView())}},
        {eRemoved, TransferRemoved{QStringLiteral("gone")}},
        {eContacts, ContactsChanged{contacts}},
        {eOnline, NoticeEvent{EngineNotice::contactOnline, std::nullopt}},
        {ev(K::ContactOffline), NoticeEvent{EngineNotice::contactOffline, std::nullopt}},
        {ev(K::KeyChanged), NoticeEvent{EngineNotice::keyChanged, std::nullopt}},
        {eLink, LinkChanged{online}},
        {eIdentity, IdentityChanged{registered}},
        {eInvalidated, NoticeEvent{EngineNotice::identityInvalidated, invalidated}},
        {ev(K::IdentityInvalidated), NoticeEvent{EngineNotice::identityInvalidated, std::nullopt}},
        {ev(K::Resync), ResyncNeeded{}},
        {eOffer, GuestWaiting{offer}},
        {eGone, GuestGone{QStringLiteral("batch")}},
        {ev(K::GuestEnded), GuestEnded{}},
        {eAlbum, AlbumUpdated{album}},
        {eAlbumGone, AlbumRemoved{QStringLiteral("al")}},
    };
    for (const auto& [in, kind] : cases) {
      // Every event is given number 42, so the number has to survive whatever the kind.
      const EngineEvent out = mapping::event(in);
      QCOMPARE(out.seq, qint64(42));
      // Compares the kind and its payload together; the schema's name in the message tells which
      // row failed.
      QVERIFY2(out.kind == kind, schema::enum_name(in.kind).data());
    }

    // The kinds that cannot be shown without their payload. IdentityInvalidated is left out since
    // it is accepted without one above.
    for (K kind : {K::TransferUpdated, K::TransferRemoved, K::ContactsChanged, K::LinkChanged, K::IdentityChanged,
                   K::GuestWaiting, K::GuestGone, K::AlbumUpdated, K::AlbumRemoved}) {
      try {
        (void)mapping::event(ev(kind));
        QFAIL(schema::enum_name(kind).data());
      } catch (const EngineError& e) {
        QCOMPARE(e.code(), EngineErrorCode::internal);
      }
    }
  }

  // Outcomes by name; no signatures is an empty list; the bytes and details go along.
  void keyAnswers() {
    using DS = DeviceKeyStatus;
    // Each pair names both sides, so this does not depend on the two enums having the same order.
    for (auto [status, state] : {std::pair{DS::ready, schema::DeviceKeyState::Ready},
                                 std::pair{DS::missing, schema::DeviceKeyState::Missing},
                                 std::pair{DS::invalidated, schema::DeviceKeyState::Invalidated},
                                 std::pair{DS::unavailable, schema::DeviceKeyState::Unavailable},
                                 std::pair{DS::failed, schema::DeviceKeyState::Failed}}) {
      QCOMPARE(mapping::deviceKeyAnswer(DeviceKeyResult{status, std::nullopt, std::nullopt}).state, state);
    }
    // Even a ready key may carry a detail, and it must not be dropped on success.
    const auto key = mapping::deviceKeyAnswer(
        DeviceKeyResult{DS::ready, QByteArray(65, '\x04'), QStringLiteral("from the keychain")});
    QCOMPARE(key.public_key, std::optional(schema::Bytes(65, 0x04)));
    QCOMPARE(key.detail, std::optional<std::string>("from the keychain"));

    using SS = SignStatus;
    for (auto [status, outcome] : {std::pair{SS::signed_, schema::SignOutcome::Signed},
                                   std::pair{SS::cancelled, schema::SignOutcome::Cancelled},
                                   std::pair{SS::invalidated, schema::SignOutcome::Invalidated},
                                   std::pair{SS::unavailable, schema::SignOutcome::Unavailable},
                                   std::pair{SS::failed, schema::SignOutcome::Failed}}) {
      // Goes for signed_ as well: the mapper turns absent signatures into an empty list and leaves
      // the outcome as it was.
      const auto a = mapping::signAnswer(SignResult{status, std::nullopt, std::nullopt});
      QCOMPARE(a.outcome, outcome);
      QVERIFY(a.signatures.empty());
    }
    const auto signedAnswer =
        mapping::signAnswer(SignResult{SS::signed_, QList<QByteArray>{"ab", "c"}, std::nullopt});
    QCOMPARE(signedAnswer.signatures, (std::vector<schema::Bytes>{{'a', 'b'}, {'c'}}));

    using XS = SecretStatus;
    for (auto [status, outcome] : {std::pair{XS::ok, schema::SecretOutcome::Ok},
                                   std::pair{XS::unavailable, schema::SecretOutcome::Unavailable},
                                   std::pair{XS::invalidated, schema::SecretOutcome::Invalidated},
                                   std::pair{XS::failed, schema::SecretOutcome::Failed}}) {
      // A detail goes in with every outcome, ok included, and must not influence it.
      QCOMPARE(mapping::secretAnswer(SecretResult{status, std::nullopt, QStringLiteral("why")}).outcome, outcome);
    }
    // The bytes must arrive one for one, and as a set optional, unlike the loop above, which
    // passes none.
    QCOMPARE(mapping::secretAnswer(SecretResult{XS::ok, QByteArray("xyz"), std::nullopt}).bytes,
             std::optional(schema::Bytes{'x', 'y', 'z'}));
  }
};

// Runs the slots with a core application and no GUI, so the test needs no display.
QTEST_GUILESS_MAIN(RecordMappingTest)
#include "record_mapping_test.moc"
