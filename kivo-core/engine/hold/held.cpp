// Held copies of a receive: the transfer made from held files, taking copies in, and
// confirming saved files to the server through their holds.

#include <utility>

#include "kivo-core/engine/hold/crypto/leaf_crypto.hpp"
#include "kivo-core/engine/receive/entry.hpp"
#include "kivo-core/engine/receive/pull/persist.hpp"
#include "kivo-core/engine/receive/task.hpp"
#include "kivo-core/engine/session/dispatch.hpp"
#include "kivo-core/util/log.hpp"
#include "kivo-core/util/timer.hpp"

namespace kivo::engine::receive {

using boost::asio::awaitable;

namespace {

// Moves every copy out of the vector, so the caller is left with emptied elements. The messages go
// out in the vector's order.
void post_copies(IncomingTransfer& t, std::vector<hold::HoldAttach>& files) {
  for (auto& f : files) t.send(InMsg{InMsg::HoldAttach{std::make_shared<const hold::HoldAttach>(std::move(f))}});
}

// One entry of a confirm task: none as receipt when it could not be signed.
struct Confirm {
  std::uint32_t file = 0;
  HoldId hold;
  std::optional<SharedBytes> receipt;
};

// A round that found the server unreachable waits `wait` before it reports its end, so
// the next round does not follow at once.
awaitable<void> confirm_task(std::shared_ptr<hold::Runtime> rt, std::shared_ptr<IncomingTransfer> t,
                             std::vector<Confirm> list, async::SleepFor sleep, std::chrono::nanoseconds wait) {
  bool retry = false;
  for (auto& c : list) {
    // Refused is the starting value and stands for an entry without a receipt, which never reaches
    // the server, and for every server error other than Unreachable.
    ReceiptOutcome outcome = ReceiptOutcome::Refused;
    if (c.receipt) {
      auto answer = co_await rt->service()->delivered(c.hold, *c.receipt);
      if (answer) {
        outcome = ReceiptOutcome::Confirmed;
      } else if (answer.error().kind == HoldError::Kind::Unreachable) {
        outcome = ReceiptOutcome::Retry;
      }
    }
    // One unreachable answer marks the whole round for a retry, but the remaining entries are
    // still sent.
    retry = retry || outcome == ReceiptOutcome::Retry;
    // Each outcome goes out before the wait below, so the transfer learns of confirmed files at
    // once and only the end of the round is held back.
    t->send(InMsg{InMsg::HoldConfirmed{c.file, c.hold, outcome}});
  }
  if (retry) co_await sleep(wait);
  t->send(InMsg{InMsg::ConfirmDone{}});
}

}  // namespace

bool on_held(const std::shared_ptr<Inner>& engine, const DeviceKey& sender, peer::Offer offer,
             std::vector<hold::HoldAttach> files) {
  // Read before the offer is moved into judge_offer.
  const TransferId id = offer.transfer_id;
  if (auto t = engine->incoming(id)) {
    // A transfer id counts only together with its sender: copies from another device are turned
    // away, and the false result lets the caller reject their holds.
    if (t->peer != sender) return false;
    post_copies(*t, files);
    return true;
  }
  // The offer intake's rules: album tag, own send, tombstone, ended, files, accept policy.
  auto v = session::judge_offer(*engine, sender, std::move(offer));
  if (v.kind != session::OfferVerdict::Kind::Admit) return false;

  auto [transfer, commands] = IncomingTransfer::make(id, sender);
  // The look-up above may be out of date by now, so adding checks again. If a transfer with this
  // id was added in between, the copies go to that one and the new transfer is dropped.
  if (auto existing = engine->add_incoming_if_new(transfer)) {
    if (existing->peer != sender) return false;
    post_copies(*existing, files);
    return true;
  }
  // Comes before the record is built, because the record takes the offer by move.
  engine->emit(added_event(id, sender, v.offer));
  // Posted before the task exists: the messages wait in the transfer's command channel until the
  // task reads them. The transfer itself is moved into the task below.
  post_copies(*transfer, files);
  store::IncomingRecord record{
      .offer = std::move(v.offer),
      .peer = sender,
      .save_dir = engine->config.device.save_dir,
      .names = {},
      .deferred = std::nullopt,
  };
  auto task = std::make_unique<Task>(engine, std::move(transfer), std::move(commands), std::move(record));
  engine->spawn(run_task(std::move(task), Begin{Begin::Held{v.waits, v.reason}}));
  return true;
}

awaitable<void> Task::attach_hold(std::shared_ptr<const hold::HoldAttach> copy) {
  if (!copy) co_return;
  const auto index = copy->file_index;
  const auto& offered = record_.offer.files;
  // The index is tested first, as the other comparisons read offered[index]. A copy has to agree
  // with the offer in size, root and leaf size, or its hold is rejected.
  const bool matches = index < offered.size() && offered[index].size == copy->file.size &&
                       offered[index].root == copy->file.root && offered[index].leaf_log2 == copy->file.leaf_log2;
  if (!matches) {
    if (engine_->hold) engine_->hold->reject({copy->hold_id});
    co_return;
  }
  // Without the shared state there is nothing to register the copy with yet, so it is parked after
  // passing the check against the offer.
  if (!shared_) {
    pending_holds_.push_back(std::move(copy));
    co_return;
  }

  const auto& file = shared_->files[index];
  // A manifest is stored only for an unsettled file of two or more leaves that has none yet; a
  // one-leaf file goes straight to registration.
  if (!shared_->file_settled(index) && file.layout.leaf_count() >= 2 && !file.manifest()) {
    // The job owns its id, index and bytes and touches no member of the task. It saves the
    // manifest and reads it back, since the file keeps the stored reference and not the bytes.
    auto store = [id = id(), index, bytes = copy->manifest](store::TransferStore& s) -> store::StoreResult<files::ManifestRef> {
      if (auto saved = s.save_manifest(id, index, bytes); !saved) return std::unexpected(saved.error());
      return s.manifest(id, index);
    };
    auto stored = co_await engine_->store_op(std::move(store));
    if (!stored || !*stored) {
      log::warn("a held file's manifest could not be stored; asking again");
      // Released and not rejected, because the copy itself is good. Returning here leaves it out
      // of both shared_ and sources_.
      release_holds({copy->hold_id});
      co_return;
    }
    file.set_manifest(std::move(*stored));
  }
  shared_->register_hold(index, copy->hold_id);
  // A later copy of the same file replaces the earlier source.
  sources_[index] = std::make_shared<const hold_recv::Source>(copy->content_key, copy->hold_id);
  // Stored now, so that a restart knows the file's copy; a failure waits for the next persist.
  auto stored = persist(engine_, incoming_, shared_, false);
  (void)co_await std::move(stored);
}

void Task::release_holds(const std::vector<HoldId>& holds) {
  // Matched by hold id and not by file, so a source that has since come from another hold of the
  // same file stays.
  std::erase_if(sources_, [&](const auto& entry) {
    return std::find(holds.begin(), holds.end(), entry.second->hold_id) != holds.end();
  });
  if (engine_->hold) engine_->hold->release(holds);
}

hold_recv::Sources Task::hold_sources() const {
  if (!engine_->hold || sources_.empty() || !shared_) return {};
  std::vector<std::uint32_t> files;
  for (const auto& [i, source] : sources_) files.push_back(i);
  hold_recv::Sources out;
  // at() throws for an index without a source, so this relies on hold_servable returning only
  // indexes from the list it was given.
  for (const auto i : shared_->hold_servable(files)) out.emplace(i, sources_.at(i));
  return out;
}

void Task::release_holds_without_manifest() {
  if (!shared_) return;
  std::vector<std::uint32_t> files;
  for (const auto& [i, source] : sources_) files.push_back(i);
  std::vector<HoldId> holds;
  // The ids are collected first and released after the loop, since release_holds erases from
  // sources_.
  for (const auto i : shared_->hold_lacks_manifest(files)) holds.push_back(sources_.at(i)->hold_id);
  if (holds.empty()) return;
  log::warn("held files without a manifest; asking again count={}", holds.size());
  release_holds(holds);
}

void Task::drop_holds(bool reset_failures) {
  std::vector<HoldId> holds;
  // Collected before the clear, which would take the ids with it.
  for (const auto& [i, source] : sources_) holds.push_back(source->hold_id);
  sources_.clear();
  if (engine_->hold && !holds.empty()) engine_->hold->reject(holds);
  if (shared_) shared_->drop_holds(reset_failures);
}

void Task::confirm_holds() {
  const auto rt = engine_->hold;
  // confirming_ keeps it to one round at a time. The held pull calls this on every turn of its
  // loop, so most of the work has to sit behind these early returns.
  if (!rt || confirming_ || !shared_) return;
  auto due = shared_->holds_to_confirm();
  if (due.empty()) return;
  const auto& identity = engine_->config.device.identity;
  std::vector<Confirm> list;
  for (const auto& [file, hold] : due) {
    Confirm c{file, hold, std::nullopt};
    // An index outside the offer, or a receipt that could not be signed, still goes on the list:
    // the round reports it as Refused instead of leaving it without an answer.
    if (file < record_.offer.files.size()) {
      auto signed_receipt =
          hold::sign_receipt(identity.transport(), identity.cert(), hold, id(), file, record_.offer.files[file].root);
      if (signed_receipt) c.receipt = std::make_shared<const std::vector<std::uint8_t>>(std::move(*signed_receipt));
    }
    list.push_back(std::move(c));
  }
  confirming_ = true;
  engine_->spawn(confirm_task(rt, incoming_, std::move(list), engine_->config.test.hold_retry_sleep,
                             confirm_wait_.jittered()));
}

// ConfirmDone is the round's last message, so on_confirmed has already seen every outcome. With
// three files and one of them unreachable, confirm_retry_ is set here: the next wait grows and the
// task takes another turn. Without a retry the wait goes back to its start.
Step Task::on_confirm_done() {
  confirming_ = false;
  if (!confirm_retry_) {
    confirm_wait_.reset();
    return Step::unchanged();
  }
  // The round waited out its back-off: the next turn confirms again.
  confirm_retry_ = false;
  confirm_wait_.grow();
  return Step::changed();
}

awaitable<Step> Task::on_confirmed(std::uint32_t file, HoldId hold, ReceiptOutcome outcome) {
  if (outcome == ReceiptOutcome::Retry) confirm_retry_ = true;
  // A retry leaves the shared state as it is, so the hold is not marked as answered.
  if (!shared_ || outcome == ReceiptOutcome::Retry) co_return Step::changed();
  const bool confirmed = outcome == ReceiptOutcome::Confirmed;
  // False means that the answer changed nothing, so there is nothing to record or persist.
  if (!shared_->hold_answered(file, hold, confirmed)) co_return Step::changed();
  if (confirmed) acked_.insert(file);
  auto stored = persist(engine_, incoming_, shared_, false);
  (void)co_await std::move(stored);
  co_return Step::changed();
}

}  // namespace kivo::engine::receive
