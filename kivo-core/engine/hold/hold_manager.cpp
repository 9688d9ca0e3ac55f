/*
 * Follows files held on the server from their announcement to a transfer on this device. The
 * manager loop waits on its inbox and a sync timer, and passes news of holds, links and presence
 * on to the transfers or to spawned tasks. A ready hold goes through inspect and examine, where
 * decide fetches and opens its header and place finds the transfer it belongs to. Files of a send
 * without a transfer gather in the runtime's pending map until the send is complete, then go to
 * receive::on_held together. Each decision is handed back to the runtime, and an empty one leaves
 * the hold open for another look.
 */
#include "kivo-core/engine/hold/hold_manager.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "kivo-core/engine/hold/crypto/leaf_crypto.hpp"
#include "kivo-core/engine/hold/held.hpp"
#include "kivo-core/engine/inner.hpp"
#include "kivo-core/util/log.hpp"
#include "kivo-core/util/select.hpp"
#include "kivo-core/util/timer.hpp"

namespace kivo::engine {

using boost::asio::awaitable;
using hold::HoldAttach;
using hold::Runtime;
using hold::Seen;

// At least one second: a limit of 0 or 200 ms gives 1 s, while 30 s stays 30 s. Without the floor
// a zero interval would make the manager's timer fire without pause.
std::chrono::milliseconds sync_period(const HoldLimits& limits) {
  return std::max<std::chrono::milliseconds>(limits.sync_interval, std::chrono::seconds(1));
}

namespace {

awaitable<void> inspect_task(std::shared_ptr<Inner> engine, std::shared_ptr<Runtime> rt, api::HoldStatus status) {
  auto run = inspect(std::move(engine), std::move(rt), std::move(status));
  co_await std::move(run);
}

void on_event(const std::shared_ptr<Inner>& engine, const std::shared_ptr<Runtime>& rt, const api::ServerEvent& e) {
  if (const auto* ready = e.get<api::ServerEvent::HoldReady>()) {
    // Spawned, so that the header's download does not hold up the manager's inbox.
    engine->spawn(inspect_task(engine, rt, ready->hold));
  } else if (const auto* delivered = e.get<api::ServerEvent::HoldDelivered>()) {
    hold::HoldOutcome::Delivered d;
    // A delivery reported without a receipt is still broadcast, with the receipt left unset.
    if (delivered->receipt) d.receipt = delivered->receipt->data;
    broadcast(*engine, delivered->hold_id, hold::HoldOutcome{d});
  } else if (const auto* expired = e.get<api::ServerEvent::HoldExpired>()) {
    broadcast(*engine, expired->hold_id, hold::HoldOutcome{hold::HoldOutcome::Expired{}});
  }
}

void on_connected(const std::shared_ptr<Inner>& engine, const std::shared_ptr<Runtime>& rt) {
  for (const auto& t : engine->all_outgoing()) t->send(OutMsg{OutMsg::LinkUp{}});
  for (const auto& t : engine->all_incoming()) t->send(InMsg{InMsg::LinkUp{}});
  // Deletes that failed while the server was unreachable need not wait out their delay: the wake
  // cuts the janitor's retry wait short.
  rt->wake_janitor();
  spawn_sync(engine, rt);
}

}  // namespace

awaitable<void> manager(std::shared_ptr<Inner> engine, std::shared_ptr<Runtime> rt, hold::Inbox inbox) {
  const auto period = sync_period(rt->limits());
  auto next_tick = async::Clock::now() + period;
  for (;;) {
    // The deadline is an absolute time that messages do not move, so a busy inbox cannot keep
    // putting the sync off.
    auto tick = async::sleep_until(next_tick);
    auto next = inbox.recv();
    auto first = co_await async::first_of(std::move(tick), std::move(next));
    if (first.index() == 0) {
      spawn_sync(engine, rt);
      // A late tick sets the period from itself on.
      next_tick = async::Clock::now() + period;
      continue;
    }
    auto m = std::move(std::get<1>(first));
    // A closed inbox is how the manager ends.
    if (!m) co_return;
    if (auto* ev = std::get_if<hold::Msg::Event>(&m->value)) {
      if (ev->event) on_event(engine, rt, *ev->event);
    } else if (std::holds_alternative<hold::Msg::Connected>(m->value)) {
      on_connected(engine, rt);
    } else if (auto* p = std::get_if<hold::Msg::Presence>(&m->value)) {
      for (const auto& t : engine->outgoing_with(p->device_key)) t->send(OutMsg{OutMsg::PresenceChanged{p->online}});
    }
  }
}

awaitable<void> inspect(std::shared_ptr<Inner> engine, std::shared_ptr<Runtime> rt, api::HoldStatus status) {
  if (status.state != api::HoldState::Ready) co_return;
  // Holds meant for another device are left alone: no decision is recorded for them and nothing is
  // rejected.
  if (status.receiver_device_key != engine->config.device.identity.cert().device_key) co_return;
  auto run = examine(std::move(engine), std::move(rt), std::move(status));
  co_await std::move(run);
}

namespace {

// What examine decided; none: no decision (a later event or sync looks again).
using Decision = std::optional<Seen>;

// Only logs. The caller still has to return the rejection itself.
void refused(std::string_view reason) { log::warn("{} reason={}", kHeldFileRefused, reason); }

// The blocking step's answer: the opened header and its key, a crypto error, or invalid
// contents.
struct Opened {
  std::optional<hold::OpenedHeader> header;
  std::optional<hold::HoldCryptoError> error;
};

// Runs in the engine's blocking step and uses nothing but its arguments. The order matters: the
// envelope is verified against the sender's certificate before the header is opened, and the
// contents are validated only once opened. The first failure ends the job.
Opened open_job(const std::vector<std::uint8_t>& bytes, const HoldId& hold, const DeviceKey& own,
                const DeviceCert& cert, const HoldSecret& secret, const DeviceKey& sender) {
  auto envelope = hold::verify_envelope(bytes, hold, own, cert);
  if (!envelope) return {std::nullopt, envelope.error()};
  auto opened = hold::open_header(*envelope, secret, hold, sender, own);
  if (!opened) return {std::nullopt, opened.error()};
  // Invalid contents: the opened header (and its key) are dropped here.
  if (!hold::validate_header(opened->header)) return {};
  return {std::move(*opened), std::nullopt};
}

// Tells the server that the held file arrived; the answer is not looked at.
awaitable<void> report_delivered(std::shared_ptr<Runtime> rt, HoldId hold, SharedBytes receipt) {
  (void)co_await rt->service()->delivered(hold, std::move(receipt));
}

// Steps after the header is open: the transfer the file belongs to.
awaitable<Decision> place(const std::shared_ptr<Inner>& engine, const std::shared_ptr<Runtime>& rt,
                          const api::HoldStatus& status, hold::OpenedHeader opened) {
  // Refers into opened, which lives in this coroutine's frame, so it stays valid across the awaits
  // and after a has been moved away.
  const auto& h = opened.header;
  const TransferId id = h.transfer_id;
  HoldAttach a{.file = h.file,
               .manifest = h.manifest.data,
               .hold_id = status.hold_id,
               .content_key = opened.key,
               .file_index = h.file_index};

  if (engine->tombstone(id)) co_return Seen::Rejected;
  if (engine->outgoing(id)) co_return Seen::Rejected;
  // Three cases: no record lets the file go on, true means that everything was saved, and false
  // means that the transfer ended otherwise, which rejects the hold without a receipt.
  if (const auto ended = rt->ended(id)) {
    if (*ended) {
      // The file was saved here already: the sender learns it through a receipt.
      const auto& identity = engine->config.device.identity;
      auto receipt = hold::sign_receipt(identity.transport(), identity.cert(), status.hold_id, id, h.file_index,
                                        h.file.root);
      if (receipt) {
        // Spawned so that the server's answer does not hold up this examine. A receipt that could
        // not be signed is skipped, and the hold is rejected all the same.
        engine->spawn(report_delivered(rt, status.hold_id, std::make_shared<const std::vector<std::uint8_t>>(std::move(*receipt))));
      }
    }
    co_return Seen::Rejected;
  }

  // The pending map is held through the look-up of the incoming transfer.
  enum class Next { Attach, Other, Budget, Disagree, Pending, Complete };
  Next next = Next::Pending;
  std::shared_ptr<IncomingTransfer> incoming;
  hold::PendingSend complete;
  // The callback only records the outcome in next; logging, sending and returning wait until the
  // map is let go.
  rt->with_pending([&](std::map<TransferId, hold::PendingSend>& pending) {
    incoming = engine->incoming(id);
    if (incoming) {
      next = incoming->peer == status.sender_device_key ? Next::Attach : Next::Other;
      return;
    }
    // The budget counts the manifests of all pending sends plus this one, and a total equal to it
    // still passes. It is checked before try_emplace, so a copy that does not fit leaves no empty
    // entry behind.
    std::uint64_t total = a.manifest.size();
    for (const auto& [tid, p] : pending) total += p.manifest_bytes;
    if (total > hold::kPendingManifestBudget) {
      next = Next::Budget;
      return;
    }
    auto [it, made] = pending.try_emplace(id);
    auto& p = it->second;
    // The first header to arrive sets what the send looks like, and every later one has to match
    // it in all five fields.
    if (made) {
      p.sender = status.sender_device_key;
      p.file_count = h.file_count;
      p.sent_at = h.sent_at;
      p.note = h.note;
      p.album = h.album;
    } else if (p.sender != status.sender_device_key || p.file_count != h.file_count || p.sent_at != h.sent_at ||
               p.note != h.note || p.album != h.album) {
      next = Next::Disagree;
      return;
    }
    p.manifest_bytes += a.manifest.size();
    const auto index = a.file_index;
    // Keyed by file index, so a repeated file replaces its earlier copy and does not count twice.
    // With a file_count of 3, indexes 0, 2 and 2 leave the size at 2; only index 1 completes the
    // send.
    p.attaches.insert_or_assign(index, std::move(a));
    if (p.attaches.size() == p.file_count) {
      // Taken out and erased in the same visit to the map, so the send can be completed only once.
      complete = std::move(p);
      pending.erase(it);
      next = Next::Complete;
    }
  });

  switch (next) {
    case Next::Other: refused("the send belongs to another contact"); co_return Seen::Rejected;
    // No decision: a later look may find room once other sends have left the map.
    case Next::Budget: co_return std::nullopt;
    case Next::Disagree: refused("headers of one send disagree"); co_return Seen::Rejected;
    case Next::Pending: co_return Seen::Pending;
    case Next::Attach:
      // Set before the message goes out, so the hold is already marked as attached when the
      // transfer handles the copy.
      rt->set_seen(status.hold_id, Seen::Attached);
      incoming->send(InMsg{InMsg::HoldAttach{std::make_shared<const HoldAttach>(std::move(a))}});
      co_return Seen::Attached;
    case Next::Complete: break;
  }

  // The send is complete: a new incoming transfer from its held files, in index order.
  std::vector<HoldAttach> files;
  peer::Offer offer;
  offer.transfer_id = id;
  offer.sent_at = complete.sent_at;
  offer.note = complete.note;
  offer.album = complete.album;
  std::vector<HoldId> holds;
  for (auto& [index, f] : complete.attaches) {
    // The offer, the hold ids and the copies are filled in one pass and share the index order. The
    // file is copied here because the element is moved two lines down.
    offer.files.push_back(f.file);
    holds.push_back(f.hold_id);
    files.push_back(std::move(f));
  }
  for (const auto& hid : holds) rt->set_seen(hid, Seen::Attached);
  if (receive::on_held(engine, complete.sender, std::move(offer), std::move(files))) co_return Seen::Attached;
  // Rejects every hold of the send, not just the one whose arrival completed it.
  rt->reject(holds);
  co_return Seen::Rejected;
}

awaitable<Decision> decide(const std::shared_ptr<Inner>& engine, const std::shared_ptr<Runtime>& rt,
                           const api::HoldStatus& status) {
  const auto& service = *rt->service();
  auto cert = service.peer_cert(status.sender_device_key);
  if (!cert) {
    refused("the sender is not a connected contact");
    co_return Seen::Rejected;
  }
  // The certificate must carry the very key the hold names as its sender as well as a valid
  // self-signature, since the envelope is verified against it later.
  if (cert->device_key != status.sender_device_key || !cert->verify_self_signature()) {
    refused("the sender's certificate does not verify");
    co_return Seen::Rejected;
  }
  auto header = co_await rt->service()->get_header(status.hold_id, hold::kMaxEnvelopeSize);
  if (!header) {
    // An unreachable server says nothing about the hold, so it stays undecided. Any other error is
    // final, and only Refused is logged.
    switch (header.error().kind) {
      case HoldError::Kind::Unreachable: co_return std::nullopt;
      case HoldError::Kind::Refused: refused("the header object is unusable"); co_return Seen::Rejected;
      default: co_return Seen::Rejected;
    }
  }
  auto secret = service.hold_secret();
  // Without the secret the header cannot be opened, which is no fault of the hold, so it stays
  // undecided.
  if (!secret) co_return std::nullopt;

  const DeviceKey own = engine->config.device.identity.cert().device_key;
  // The job takes everything by value, so it depends on nothing in this coroutine's frame while it
  // runs elsewhere. The header and certificate are moved in and must not be read below.
  auto job = [bytes = std::move(*header), hold = status.hold_id, own, cert = std::move(*cert),
              secret = std::move(*secret), sender = status.sender_device_key]() {
    return open_job(bytes, hold, own, cert, secret, sender);
  };
  auto ran = co_await engine->blocking(std::move(job));
  // The job did not run to an answer, which is not a verdict on the hold.
  if (!ran) co_return std::nullopt;
  if (ran->error) {
    refused(hold::to_text(*ran->error));
    co_return Seen::Rejected;
  }
  if (!ran->header) {
    refused("the header's contents are invalid");
    co_return Seen::Rejected;
  }
  auto placed = place(engine, rt, status, std::move(*ran->header));
  co_return co_await std::move(placed);
}

// One examine, in examine's turn.
awaitable<void> examine_one(std::shared_ptr<Inner> engine, std::shared_ptr<Runtime> rt, api::HoldStatus status) {
  // When the runtime declines, the examine ends here without end_examine, which belongs only to a
  // begin that succeeded.
  if (!rt->begin_examine(status.hold_id)) co_return;
  const Decision d = co_await decide(engine, rt, status);
  // Reached with an empty decision too, so the examine is closed even when nothing was decided.
  rt->end_examine(status.hold_id, d);
}

}  // namespace

awaitable<void> examine(std::shared_ptr<Inner> engine, std::shared_ptr<Runtime> rt, api::HoldStatus status) {
  // The coroutine is handed over unstarted, so begin_examine is asked only once the turn has come
  // and not while waiting for it.
  auto one = rt->in_examine_turn(examine_one(engine, rt, std::move(status)));
  co_await std::move(one);
}

}  // namespace kivo::engine
