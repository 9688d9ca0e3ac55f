// The resume handshake of a receive on a later session: the sender is told which leaves
// are stored here, answers whether it can still serve the files, and hears `delivered`
// again for saved files it has not acknowledged.

#include <utility>

#include "kivo-core/engine/receive/pull/persist.hpp"
#include "kivo-core/engine/receive/reserve.hpp"
#include "kivo-core/engine/receive/task.hpp"
#include "kivo-core/files/landing.hpp"
#include "kivo-core/util/select.hpp"
#include "kivo-core/util/timer.hpp"

namespace kivo::engine::receive {

using boost::asio::awaitable;

namespace {

// How long the sender has to answer a resume.
inline constexpr std::chrono::seconds kResumeAnswerWait{30};

}  // namespace

awaitable<Task::ResumeAnswer> Task::resume(std::shared_ptr<Session> s) {
  using Kind = ResumeAnswer::Kind;
  // A local failure: Failed ends the transfer, a pause is waited out as a failed attempt's
  // (a full disk or store with the wait for space).
  const auto local = [&](const TransferError& e) -> ResumeAnswer {
    if (e.state().kind == StateKind::Failed) return {Kind::End, failed(e), std::nullopt};
    return {Kind::Paused, std::nullopt, e};
  };

  if (auto p = co_await persist(engine_, incoming_, shared_, false); !p) co_return local(p.error());
  if (shared_->all_done()) co_return ResumeAnswer{Kind::Receive, std::nullopt, std::nullopt};
  resume_answer_.reset();
  pending_peer_code_.reset();
  auto files = co_await shared_->stored_progress();
  s->send(peer::Resume{id(), std::move(files)});

  const auto deadline = async::Clock::now() + kResumeAnswerWait;
  for (;;) {
    auto timer = async::sleep_until(deadline);
    auto next = commands_.recv();
    auto first = co_await async::first_of(std::move(timer), std::move(next));
    if (first.index() == 0) co_return ResumeAnswer{Kind::Retry, std::nullopt, std::nullopt};
    auto m = std::move(std::get<1>(first));
    if (!m) co_return ResumeAnswer{Kind::End, TaskEnd{TaskEnd::Closed{}}, std::nullopt};
    auto step = co_await on_msg(std::move(*m));
    if (step.kind == Step::Kind::End) co_return ResumeAnswer{Kind::End, std::move(step.end), std::nullopt};
    if (paused_ || !is_current(*s)) co_return ResumeAnswer{Kind::Loop, std::nullopt, std::nullopt};
    auto answer = std::exchange(resume_answer_, std::nullopt);
    if (!answer) continue;

    if (answer->error) {
      const ErrorCode code = *answer->error;
      if (shared_->all_done()) co_return ResumeAnswer{Kind::Receive, std::nullopt, std::nullopt};
      if (code == ErrorCode::Cancelled) {
        co_return ResumeAnswer{Kind::End, TaskEnd{TaskEnd::Final{std::nullopt, TransferState::cancelled(true)}},
                               std::nullopt};
      }
      if (is_failing(code)) {
        co_return ResumeAnswer{Kind::End, TaskEnd{TaskEnd::Final{std::nullopt, TransferState::failed(code)}},
                               std::nullopt};
      }
      set_state(TransferState::paused_peer(code));
      co_return ResumeAnswer{Kind::Retry, std::nullopt, std::nullopt};
    }
    if (!answer->unavailable.empty()) {
      if (auto r = co_await fail_files(answer->unavailable, ErrorCode::SourceChanged); !r) co_return local(r.error());
    }
    std::vector<std::uint32_t> unacked;
    for (const auto& [i, name] : shared_->saved_files())
      if (!acked_.contains(i)) unacked.push_back(i);
    if (!unacked.empty()) s->send(peer::Delivered{id(), std::move(unacked)});
    co_return ResumeAnswer{Kind::Receive, std::nullopt, std::nullopt};
  }
}

awaitable<TransferResult<void>> Task::fail_files(std::vector<std::uint32_t> files, ErrorCode code) {
  const std::vector<std::uint32_t> marked = shared_->fail_files(files, code);
  std::vector<std::string> names;
  for (const auto i : marked) names.push_back(shared_->files[i].name);
  for (const auto i : marked) shared_->close_part(i);
  if (auto r = co_await persist(engine_, incoming_, shared_, true); !r) co_return r;
  if (!names.empty()) {
    auto remove = [dir = shared_->save_dir, names = std::move(names)] { files::remove_parts(dir, names); };
    (void)co_await engine_->blocking(std::move(remove));
  }
  for (const auto i : marked) engine_->emit(TransferEvent{TransferEvent::FileFailed{id(), i, code}});
  co_return TransferResult<void>{};
}

}  // namespace kivo::engine::receive
