// The control dispatch of a started engine against a raw peer that dialled it: the
// offer intake's refusals and answers, routing to the transfers of the right peer,
// answers from tombstones, cancel_ack, and album messages.

#include <filesystem>
#include <mutex>

#include "engine_test_support.hpp"
#include "kivo-core/engine/session/dispatch.hpp"
#include "kivo-core/store/memory_store.hpp"
#include "testing/started_engine.hpp"
#include "testing/temp_dir.hpp"

namespace kivo::engine {
namespace engine_dispatch_test {

using testing::StartedEngine;

// Decides per transfer id (accepting the others at once) and records every offer it saw.
class ScriptedPolicy final : public AcceptPolicy {
 public:
  void set(const TransferId& id, AcceptDecision d) {
    std::lock_guard lock(mutex_);
    decisions_[id] = d;
  }
  std::vector<peer::Offer> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  std::string debug() const override { return "ScriptedPolicy"; }
  // The offer is recorded before the decision is looked up, so seen() also tells which offers got
  // past the intake's own checks, declined ones included.
  AcceptDecision decide(const DeviceKey&, const peer::Offer& offer) override {
    std::lock_guard lock(mutex_);
    seen_.push_back(offer);
    auto it = decisions_.find(offer.transfer_id);
    return it == decisions_.end() ? AcceptDecision::accept_now() : it->second;
  }

 private:
  mutable std::mutex mutex_;
  std::map<TransferId, AcceptDecision> decisions_;
  std::vector<peer::Offer> seen_;
};

// Accepts the tags of the albums given; records the messages and answers each with
// `reply`.
class RecordingAlbums final : public AlbumHooks {
 public:
  std::set<AlbumId> members;
  // Messages to send out after each received one, as pairs of receiver and message; the receiver
  // need not be the peer that wrote.
  AlbumDelivery reply;

  std::vector<std::pair<DeviceKey, AlbumMessage>> received() const {
    std::lock_guard lock(mutex_);
    return received_;
  }
  std::string debug() const override { return "RecordingAlbums"; }
  bool accepts_tag(const DeviceKey&, const AlbumId& album) override { return members.contains(album); }
  AlbumDelivery on_message(const DeviceKey& from, const AlbumMessage& m) override {
    std::lock_guard lock(mutex_);
    received_.emplace_back(from, m);
    return reply;
  }
  std::vector<AlbumMessage> session_up(const DeviceKey&) override { return {}; }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<DeviceKey, AlbumMessage>> received_;
};

AlbumId album_id(std::uint8_t n) {
  AlbumId a;
  a.bytes.fill(n);
  return a;
}

// Leaves are 2^leaf_log2 bytes: the default 18 gives 256 KiB, and 20 gives the 1 MiB that the
// intake refuses.
peer::FileEntry file(std::uint64_t size, std::uint8_t leaf_log2 = 18) {
  return peer::FileEntry{.name = "f.txt", .size = size, .root = {}, .leaf_log2 = leaf_log2, .modified_at = {}};
}

peer::Offer offer_of(const TransferId& id, std::vector<peer::FileEntry> files) {
  peer::Offer o;
  o.transfer_id = id;
  o.files = std::move(files);
  return o;
}

peer::Offer small_offer(const TransferId& id) { return offer_of(id, {file(1000)}); }

const store::CancelRecord kUserCancel{peer::CancelReason::User, std::nullopt};

// A started engine under device 1 and a raw peer under device 2. Tests call connect() first, then
// write control messages by hand and look at the replies, at the stub transfers' logs or at the
// hooks. Device 3 never connects; it stands for some other peer in ownership checks.
class DispatchTest : public EngineTest {
 protected:
  void SetUp() override {
    policy = std::make_shared<ScriptedPolicy>();
    albums = std::make_shared<RecordingAlbums>();
    raw.emplace(TestDevice::make(2));
    auto contacts = std::make_shared<testing::FakeContacts>();
    const auto me = TestDevice::make(1);
    auto config = testing::loopback_config(me, contacts);
    config.seams.accept = policy;
    config.seams.albums = albums;
    config.seams.store = store;
    config.device.save_dir = save_dir.path();
    engine.emplace(rt, me, std::move(config));
    engine->know(raw->device(), raw->addr());
  }
  void TearDown() override {
    control.reset();
    run(engine->shutdown());
    run(raw->close());
  }

  // The raw peer dials and its session is registered.
  void connect(bool albums_feature = false) {
    // The handshake can finish on the peer's side before the engine has registered the session. A
    // stub send to the peer gets SessionUp once that has happened, so waiting for it here lets
    // tests rely on the session; the stub is then removed so that it can't disturb them.
    auto marker = testing::stub_send(*inner(), tid(99), p());
    auto hello = raw->hello();
    // Features are agreed through the hello: without this one the engine sends no album messages
    // on the session.
    if (albums_feature) hello.features = {std::string(peer::kFeatureAlbums)};
    auto r = run(raw->handshake(engine->addr(), hello));
    if (!r || !std::holds_alternative<peer::Hello>(r->answer)) throw std::runtime_error("no session");
    control.emplace(std::move(r->stream));
    (void)run(marker.log->wait_for<OutMsg::SessionUp>());
    inner()->remove_outgoing(tid(99));
  }

  void send(peer::ControlMessage m) { ASSERT_TRUE(run(control->send_message(std::move(m)))); }
  std::optional<peer::ControlMessage> next() { return run(control->next_message()); }
  // Everything sent before was handled without a reply: a hello now gets the first one.
  void expect_no_reply() {
    // Control messages are handled in order, and a hello on a running session is answered with an
    // error. If that error is the next message in, nothing sent before it drew a reply.
    send(raw->hello());
    EXPECT_EQ(next(), peer::ControlMessage(kUnexpectedHello));
  }
  // What came before the answer to a hello sent now (the receive task may have spoken).
  std::vector<peer::ControlMessage> until_hello_answered() {
    // Collects instead of failing: the hello marks the end, and whatever arrives ahead of its
    // answer is returned. If the stream ends first this throws, as the loop would otherwise never
    // stop.
    send(raw->hello());
    std::vector<peer::ControlMessage> out;
    for (;;) {
      auto m = next();
      if (!m) throw std::runtime_error("the session ended");
      if (*m == peer::ControlMessage(kUnexpectedHello)) return out;
      out.push_back(std::move(*m));
    }
  }
  // The engine's answer to a hello on a running session, used here as an end mark. It names no
  // transfer, so it can't be taken for an answer about one.
  static inline const peer::PeerError kUnexpectedHello{std::nullopt, ErrorCode::BadMessage, "unexpected hello"};

  const std::shared_ptr<Inner>& inner() const { return engine->inner(); }
  DeviceKey p() const { return raw->device().device_key(); }
  DeviceKey q() const { return other.device_key(); }

  const TestDevice other = TestDevice::make(3);
  testing::TempDir save_dir;
  std::shared_ptr<ScriptedPolicy> policy;
  std::shared_ptr<RecordingAlbums> albums;
  std::shared_ptr<store::MemoryStore> store = std::make_shared<store::MemoryStore>();
  std::optional<RawPeer> raw;
  std::optional<StartedEngine> engine;
  std::optional<RawStream> control;
};

TEST_F(DispatchTest, OffersTheIntakeRefuses) {
  connect();
  auto own = testing::stub_send(*inner(), tid(10), p());
  auto others = testing::stub_receive(*inner(), tid(11), q());
  inner()->add_tombstone(tid(12), q(), kUserCancel);
  // The two codes differ from those of the intake's own checks, so a decline with one of them
  // shows that the offer got as far as the policy.
  policy->set(tid(13), AcceptDecision::decline_now(ErrorCode::QuotaExceeded));
  policy->set(tid(14), AcceptDecision::decline_now(ErrorCode::Busy));

  struct Case {
    const char* name;
    peer::Offer offer;
    ErrorCode code;
  };
  // Both sides of the file limit are tried: 10001 files are refused as a bad message, 10000 reach
  // the policy. In the mixed offer the oversized file (2^50 + 1 bytes) stands first and gives
  // TooLarge, although the second file alone would give Unsupported. An id that belongs to another
  // peer draws a plain BadMessage.
  const Case cases[] = {
      {"no files", offer_of(tid(1), {}), ErrorCode::BadMessage},
      {"10001 files", offer_of(tid(2), std::vector<peer::FileEntry>(10001, file(1))), ErrorCode::BadMessage},
      {"1 MiB leaves", offer_of(tid(3), {file(1000), file(1000, 20)}), ErrorCode::Unsupported},
      {"a file over 2^50 bytes before one with 1 MiB leaves",
       offer_of(tid(4), {file((std::uint64_t{1} << 50) + 1), file(1000, 20)}), ErrorCode::TooLarge},
      {"the id of one of our sends", small_offer(tid(10)), ErrorCode::BadMessage},
      {"the id of another peer's receive", small_offer(tid(11)), ErrorCode::BadMessage},
      {"the id of another peer's cancelled transfer", small_offer(tid(12)), ErrorCode::BadMessage},
      {"the policy declines", small_offer(tid(13)), ErrorCode::QuotaExceeded},
      {"10000 files reach the policy", offer_of(tid(14), std::vector<peer::FileEntry>(10000, file(1))),
       ErrorCode::Busy},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    send(c.offer);
    EXPECT_EQ(next(), peer::ControlMessage(peer::Decline{c.offer.transfer_id, c.code}));
  }
  const auto seen = policy->seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].transfer_id, tid(13));
  EXPECT_EQ(seen[1].transfer_id, tid(14));
  // None of them became a receive, and the intake did not touch the others' transfers.
  for (std::uint8_t n : {1, 2, 3, 4, 13, 14}) EXPECT_EQ(inner()->incoming(tid(n)), nullptr);
  EXPECT_EQ(own.log->messages().size(), 0u);
  EXPECT_EQ(others.log->messages().size(), 0u);
}

TEST_F(DispatchTest, AValidOfferPassesTheIntake) {
  connect();
  auto o = small_offer(tid(20));
  o.album = album_id(7);  // no album the hooks know: the offer goes on untagged
  send(o);
  // An admitted offer starts a receive that may send messages of its own, so other messages are
  // allowed here and only a decline or a cancel fails.
  for (const auto& m : until_hello_answered()) {
    EXPECT_FALSE(std::holds_alternative<peer::Decline>(m) || std::holds_alternative<peer::Cancel>(m))
        << peer::type_name(m);
  }
  EXPECT_FALSE(inner()->tombstone(tid(20)));
  const auto seen = policy->seen();
  ASSERT_EQ(seen.size(), 1u);
  auto untagged = o;
  untagged.album.reset();
  EXPECT_EQ(seen[0], untagged);
}

TEST_F(DispatchTest, ARepeatedOfferReachesTheRunningReceive) {
  connect();
  // The stub already runs under this id for the same peer, so the offer is passed to it as a
  // Reoffer and isn't judged again: the policy sees nothing and the registered transfer stays the
  // same object.
  auto running = testing::stub_receive(*inner(), tid(21), p());
  send(small_offer(tid(21)));
  (void)run(running.log->wait_for<InMsg::Reoffer>());
  expect_no_reply();
  EXPECT_TRUE(policy->seen().empty());
  EXPECT_EQ(inner()->incoming(tid(21)), running.transfer);
}

TEST_F(DispatchTest, AnOfferOfATransferWeCancelledGetsTheCancelAgain) {
  connect();
  // The tombstone keeps reason and code, so the repeated cancel can carry both. It belongs to the
  // peer that offers, unlike id 12 in the refusals, which only draws a decline.
  inner()->add_tombstone(tid(22), p(), {peer::CancelReason::Failed, ErrorCode::VerificationFailed});
  send(small_offer(tid(22)));
  EXPECT_EQ(next(), peer::ControlMessage(peer::Cancel{tid(22), peer::CancelReason::Failed,
                                                      ErrorCode::VerificationFailed}));
  EXPECT_TRUE(policy->seen().empty());
}

TEST_F(DispatchTest, MessagesAboutNoLiveTransferAreAnswered) {
  connect();
  // Two tombstones that differ only in their peer: the sender of the resume is told Cancelled for
  // its own, and UnknownTransfer for the other, the same answer as for an id that never existed.
  inner()->add_tombstone(tid(24), p(), kUserCancel);
  inner()->add_tombstone(tid(25), q(), kUserCancel);
  struct Case {
    const char* name;
    peer::ControlMessage in;
    peer::ControlMessage out;
  };
  // Delivered and cancel are acknowledged even for an unknown id, with the file list echoed, so a
  // peer that repeats one after the transfer is gone still gets its ack.
  const Case cases[] = {
      {"resume of an unknown id", peer::Resume{tid(23), {}},
       peer::ResumeAck{tid(23), ErrorCode::UnknownTransfer, {}}},
      {"resume of a transfer we cancelled", peer::Resume{tid(24), {}},
       peer::ResumeAck{tid(24), ErrorCode::Cancelled, {}}},
      {"resume of a transfer cancelled with another peer", peer::Resume{tid(25), {}},
       peer::ResumeAck{tid(25), ErrorCode::UnknownTransfer, {}}},
      {"delivered of an unknown id", peer::Delivered{tid(23), {0, 2}}, peer::DeliveredAck{tid(23), {0, 2}}},
      {"cancel of an unknown id", peer::Cancel{tid(23), peer::CancelReason::User, std::nullopt},
       peer::CancelAck{tid(23)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    send(c.in);
    EXPECT_EQ(next(), c.out);
  }
}

// Reduces a log to the alternatives held, as variant indexes, so that a whole sequence can be
// compared in one step without building the payloads.
template <class Msg>
std::vector<std::size_t> kinds(const std::vector<Msg>& log) {
  std::vector<std::size_t> out;
  for (const auto& m : log) out.push_back(m.value.index());
  return out;
}

template <class Msg, class Alt>
std::size_t kind() {
  return Msg{Alt{}}.value.index();
}

TEST_F(DispatchTest, MessagesReachTheTransfersOfTheirPeerOnly) {
  connect();
  // Ids 30 and 31 belong to the connected peer, 32 to a peer without a session. Messages for 32
  // come from the wrong device and must leave its log empty.
  auto out = testing::stub_send(*inner(), tid(30), p());
  auto in = testing::stub_receive(*inner(), tid(31), p());
  auto others = testing::stub_send(*inner(), tid(32), q());
  const peer::ControlMessage to_send[] = {
      peer::Accept{tid(30)},
      peer::Defer{tid(30), peer::DeferReason::WaitingForWifi},
      peer::Decline{tid(30), ErrorCode::StorageFull},
      peer::Progress{tid(30), {}},
      peer::Resume{tid(30), {}},
      peer::Delivered{tid(30), {1}},
      peer::Cancel{tid(30), peer::CancelReason::User, std::nullopt},
      peer::PeerError{tid(30), ErrorCode::Busy, "not passed on"},
      peer::ResumeAck{tid(31), std::nullopt, {3}},
      peer::DeliveredAck{tid(31), {0}},
      peer::Cancel{tid(31), peer::CancelReason::Failed, ErrorCode::Internal},
      peer::PeerError{tid(31), ErrorCode::Paused, ""},
      peer::PeerError{std::nullopt, ErrorCode::Internal, "about nothing"},
      peer::Accept{tid(32)},
      peer::Progress{tid(32), {}},
  };
  // All are sent before any check: the order in the logs is then the order on the wire, and the
  // hello that follows shows that none of them was answered.
  for (const auto& m : to_send) send(m);
  expect_no_reply();

  (void)run(out.log->wait_for<OutMsg::PeerError>());
  (void)run(in.log->wait_for<InMsg::PeerError>());
  const auto sent = out.log->messages();
  EXPECT_EQ(kinds(sent), (std::vector<std::size_t>{
                             kind<OutMsg, OutMsg::Accepted>(), kind<OutMsg, OutMsg::Deferred>(),
                             kind<OutMsg, OutMsg::Declined>(), kind<OutMsg, OutMsg::PeerProgress>(),
                             kind<OutMsg, OutMsg::PeerResume>(), kind<OutMsg, OutMsg::Delivered>(),
                             kind<OutMsg, OutMsg::PeerCancel>(), kind<OutMsg, OutMsg::PeerError>()}));
  EXPECT_EQ(std::get<OutMsg::Deferred>(sent[1].value).reason, peer::DeferReason::WaitingForWifi);
  EXPECT_EQ(std::get<OutMsg::Declined>(sent[2].value).code, ErrorCode::StorageFull);
  EXPECT_EQ(std::get<OutMsg::Delivered>(sent[5].value).files, std::vector<std::uint32_t>{1});
  EXPECT_EQ(std::get<OutMsg::PeerError>(sent[7].value).code, ErrorCode::Busy);

  const auto received = in.log->messages();
  // Four messages named id 31. The PeerError without an id appears in neither log.
  EXPECT_EQ(kinds(received),
            (std::vector<std::size_t>{kind<InMsg, InMsg::ResumeAck>(), kind<InMsg, InMsg::DeliveredAck>(),
                                      kind<InMsg, InMsg::PeerCancel>(), kind<InMsg, InMsg::PeerError>()}));
  EXPECT_EQ(std::get<InMsg::ResumeAck>(received[0].value).unavailable, std::vector<std::uint32_t>{3});
  const auto& cancel = std::get<InMsg::PeerCancel>(received[2].value);
  EXPECT_EQ(cancel.reason, peer::CancelReason::Failed);
  EXPECT_EQ(cancel.code, ErrorCode::Internal);

  EXPECT_TRUE(others.log->messages().empty());
}

bool stored(store::TransferStore& s, const TransferId& id) {
  auto all = s.load();
  if (!all) throw std::runtime_error("load failed");
  for (const auto& t : *all) {
    if (t.id() == id) return true;
  }
  return false;
}

TEST_F(DispatchTest, ACancelAckFromTheTombstonesPeerForgetsTheTransfer) {
  connect();
  // Gives the store an entry for each id; otherwise a missing record would prove nothing about
  // forgetting.
  for (std::uint8_t n : {40, 41}) ASSERT_TRUE(store->save_send_intent(tid(n), store::SendIntent{}));
  inner()->add_tombstone(tid(40), p(), kUserCancel);
  inner()->add_tombstone(tid(41), q(), kUserCancel);
  // The ack for 41 comes from a peer that isn't the one in its tombstone, so it must change
  // nothing; sent first, it has been handled by the time the effects of the second are visible.
  send(peer::CancelAck{tid(41)});
  send(peer::CancelAck{tid(40)});
  expect_no_reply();
  EXPECT_FALSE(inner()->tombstone(tid(40)));
  EXPECT_TRUE(inner()->tombstone(tid(41)));
  // The tombstone is gone once the ack has been handled, but the stored record may go a little
  // later, hence the wait.
  run(testing::eventually([&] { return !stored(*store, tid(40)); }));
  EXPECT_TRUE(stored(*store, tid(41)));
}

TEST_F(DispatchTest, AlbumMessagesGoToTheHooksAndTheirAnswersToThePeers) {
  connect(true);
  const peer::AlbumLeave back{album_id(2)};
  // Q first: once P has its message, Q's has been dealt with.
  albums->reply = {{q(), AlbumMessage{back}}, {p(), AlbumMessage{back}}};
  peer::AlbumSync sync;
  sync.album = album_id(1);
  sync.name = "trip";
  sync.owner = *Username::parse("alice");
  sync.members = {*Username::parse("bob")};
  send(sync);
  EXPECT_EQ(next(), peer::ControlMessage(back));
  // The peer without a session is owed.
  EXPECT_TRUE(inner()->sessions.owes_albums(q()));
  EXPECT_FALSE(inner()->sessions.owes_albums(p()));

  // Without this the next message would be answered from the same list, and expect_no_reply()
  // would meet an AlbumLeave.
  albums->reply.clear();
  send(peer::AlbumLeave{album_id(3)});
  expect_no_reply();
  const auto got = albums->received();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], std::pair(p(), AlbumMessage{sync}));
  EXPECT_EQ(got[1], std::pair(p(), AlbumMessage{peer::AlbumLeave{album_id(3)}}));
}

TEST_F(DispatchTest, AlbumMessagesSkipASessionWithoutTheFeature) {
  // The session is up but its hello didn't name the albums feature. The message is dropped there:
  // nothing reaches the wire, and it isn't noted as owed either, unlike one for a peer without a
  // session.
  connect(false);
  engine->engine().send_album_messages({{p(), AlbumMessage{peer::AlbumLeave{album_id(2)}}}});
  expect_no_reply();
  EXPECT_FALSE(inner()->sessions.owes_any_albums());
}

// The intake's decisions that leave nothing on the wire to look at.
class OfferVerdictTest : public EngineTest {};

TEST_F(OfferVerdictTest, AnAlbumTagIsKeptOnlyWhenTheHooksAcceptIt) {
  auto albums = std::make_shared<RecordingAlbums>();
  albums->members = {album_id(1)};
  const auto me = TestDevice::make(1);
  auto config = testing::loopback_config(me, std::make_shared<testing::FakeContacts>());
  config.seams.albums = albums;
  StartedEngine with_hooks(rt, me, std::move(config));
  StartedEngine without(rt, TestDevice::make(4));
  const auto from = TestDevice::make(2).device_key();

  struct Case {
    const char* name;
    StartedEngine* engine;
    AlbumId album;
    std::optional<AlbumId> kept;
  };
  const Case cases[] = {
      {"an album the hooks accept", &with_hooks, album_id(1), album_id(1)},
      {"an album the hooks refuse", &with_hooks, album_id(2), std::nullopt},
      {"no hooks", &without, album_id(1), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = small_offer(tid(1));
    o.album = c.album;
    const auto v = session::judge_offer(*c.engine->inner(), from, o);
    // A refused tag doesn't refuse the offer: all three are admitted, and only the album field
    // changes.
    ASSERT_EQ(v.kind, session::OfferVerdict::Kind::Admit);
    EXPECT_EQ(v.offer.album, c.kept);
  }
  run(with_hooks.shutdown());
  run(without.shutdown());
}

TEST_F(OfferVerdictTest, AnOfferWaitsForTheUserWhenThePolicySaysOrSpaceIsShort) {
  testing::TempDir dir;
  auto policy = std::make_shared<ScriptedPolicy>();
  // Only id 5 asks the user; the others are accepted by the policy, so a wait among them comes
  // from the space check alone.
  policy->set(tid(5), AcceptDecision::ask_user(peer::DeferReason::WaitingForWifi));
  const auto me = TestDevice::make(1);
  auto config = testing::loopback_config(me, std::make_shared<testing::FakeContacts>());
  config.seams.accept = policy;
  config.device.save_dir = dir.path() / "save";
  StartedEngine e(rt, me, std::move(config));
  const auto from = TestDevice::make(2).device_key();
  // Exactly 2^50 bytes is still within the size limit, since TooLarge is for files over it, so the
  // offer gets as far as the space check.
  const std::uint64_t huge = std::uint64_t{1} << 50;  // more than any test machine's disk

  struct Case {
    const char* name;
    peer::Offer offer;
    bool save_dir_gone;
    bool waits;
    peer::DeferReason reason;
  };
  // Order matters: the folder is removed by the fourth case and stays gone, so the cases that need
  // it come first. The third is short of space too, but the policy's reason is the one reported.
  // Empty files need no room, so the last doesn't wait even with the free space unknown.
  const Case cases[] = {
      {"room enough", small_offer(tid(1)), false, false, {}},
      {"more than the free space", offer_of(tid(2), {file(huge)}), false, true, peer::DeferReason::LowStorage},
      {"the policy asks the user", offer_of(tid(5), {file(huge)}), false, true, peer::DeferReason::WaitingForWifi},
      {"free space unknown", small_offer(tid(3)), true, true, peer::DeferReason::LowStorage},
      {"free space unknown, nothing to store", offer_of(tid(4), {file(0), file(0)}), true, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.save_dir_gone) std::filesystem::remove_all(dir.path() / "save");
    const auto v = session::judge_offer(*e.inner(), from, c.offer);
    ASSERT_EQ(v.kind, session::OfferVerdict::Kind::Admit);
    EXPECT_EQ(v.waits, c.waits);
    // The reason has a meaning only for an offer that waits.
    if (c.waits) {
      EXPECT_EQ(v.reason, c.reason);
    }
    EXPECT_EQ(v.offer, c.offer);
  }
  run(e.shutdown());
}

}  // namespace engine_dispatch_test
}  // namespace kivo::engine
