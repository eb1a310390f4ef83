#include "daemon/daemon.h"

#include <exception>
#include <iterator>
#include <optional>
#include <variant>
#include <tuple>

#include <asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "base/log.h"
#include "base/runtime.h"
#include "base/text.h"

namespace vorlacastd {

namespace {

constexpr const char* kTarget = "vorlacastd::daemon";
// Failed starts are the service's own news, under its top-level target.
constexpr const char* kServiceTarget = "vorlacastd";

using StartOutcome = base::Result<std::shared_ptr<MirrorSession>>;

template <typename T>
void answer(base::OneshotSender<T>& reply, T value) {
  // A requester that has gone loses the answer; that is fine.
  (void)std::move(reply).send(std::move(value));
}

// Held by a teardown step for as long as it runs: the teardown's receiver
// closes once every step let go of its copy.
using StepRunning = base::Sender<bool>;

// Runs one teardown step as a task of its own, so a step that hangs can be
// left running once its time is up.
asio::awaitable<void> run_step_task(std::function<asio::awaitable<base::Result<void>>()> run,
                                    base::OneshotSender<base::Result<void>> done, StepRunning running) {
  auto result = co_await run();
  (void)std::move(done).send(std::move(result));
  (void)running;
}

// Starts a step: a blocking one on the blocking pool, on an event loop of
// its own, any other as a task on the workers.
void start_step(TeardownStep& step, base::OneshotSender<base::Result<void>> done, StepRunning running) {
  auto& runtime = base::Runtime::current();
  if (!step.blocks) {
    runtime.spawn(run_step_task(std::move(step.run), std::move(done), std::move(running)));
    return;
  }
  auto job = std::make_shared<std::tuple<std::function<asio::awaitable<base::Result<void>>()>,
                                         base::OneshotSender<base::Result<void>>, StepRunning>>(
      std::move(step.run), std::move(done), std::move(running));
  // An exception that leaves the step is logged by the pool; the step then
  // ends without an answer.
  runtime.post_blocking([&runtime, job] {
    auto& [run, done, running] = *job;
    base::Result<void> result = runtime.block_on(run());
    (void)std::move(done).send(std::move(result));
  });
}

asio::awaitable<void> run_teardown_step(TeardownStep step, std::chrono::milliseconds limit, StepRunning running) {
  using namespace asio::experimental::awaitable_operators;
  auto [done_tx, done_rx] = base::oneshot<base::Result<void>>();
  start_step(step, std::move(done_tx), std::move(running));
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto outcome = co_await (done_rx.recv() || timer.async_wait(asio::use_awaitable));
  if (outcome.index() == 1) {
    // Left running: cutting a step off half-way (a sender half destroyed, a
    // thread half joined) could leave worse behind than waiting for it.
    LOG_WARN(step.target, step.failure_message,
             base::log::field("error", base::Error(fmt::format("timed out after {} ms", limit.count()))));
    co_return;
  }
  auto& result = std::get<0>(outcome);
  if (!result) {
    LOG_WARN(step.target, step.failure_message,
             base::log::field("error", base::Error("the teardown step ended without an answer")));
  } else if (!*result) {
    LOG_WARN(step.target, step.failure_message, base::log::field("error", result->error()));
  }
}

asio::awaitable<void> tear_down(Daemon& daemon, std::shared_ptr<MirrorSession> session) {
  std::vector<TeardownStep> steps = session->teardown_steps();
  session.reset();
  auto [running_tx, running_rx] = base::unbounded_channel<bool>();
  daemon.teardowns_running.push_back(std::move(running_rx));
  for (auto& step : steps) co_await run_teardown_step(std::move(step), daemon.context.teardown_step_limit, running_tx);
}

// Waits, up to the limit, until every step of earlier teardowns has ended;
// false when some still run.
asio::awaitable<bool> earlier_teardowns_ended(Daemon& daemon) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, daemon.context.previous_teardown_limit);
  auto& running = daemon.teardowns_running;
  while (!running.empty()) {
    // A receive yields nothing once the queue is closed: every step let go.
    auto outcome = co_await (running.front().recv() || timer.async_wait(asio::use_awaitable));
    if (outcome.index() == 1) co_return false;
    running.erase(running.begin());
  }
  co_return true;
}

asio::awaitable<StartOutcome> guarded_start(asio::awaitable<StartOutcome> start) {
  try {
    co_return co_await std::move(start);
  } catch (const std::exception& e) {
    co_return base::fail(base::Error(e.what()).context("mirroring start failed unexpectedly"));
  }
}

asio::awaitable<void> handle_start(Daemon& daemon, StartCast& command) {
  if (daemon.session) {
    answer(command.reply, CommandResult(tl::unexpect, "already casting -- stop the current session first"));
    co_return;
  }
  auto cast = daemon.cast_devices.find(command.device_id);
  auto dlna = daemon.dlna_devices.find(command.device_id);
  if (cast == daemon.cast_devices.end() && dlna == daemon.dlna_devices.end()) {
    answer(command.reply, CommandResult(tl::unexpect, fmt::format("unknown device id \"{}\"", command.device_id)));
    co_return;
  }
  // Two sessions never overlap: what the previous one still runs of its
  // teardown (a streaming sender being destroyed, say) must end first.
  if (!co_await earlier_teardowns_ended(daemon)) {
    LOG_WARN(kTarget, "refusing to start while the previous session is still shutting down",
             base::log::field("device_id", base::cut_text(command.device_id, 256)));
    answer(command.reply, CommandResult(tl::unexpect, std::string(kPreviousSessionStillStopping)));
    co_return;
  }
  std::string device_name;
  DeviceProtocol protocol;
  SessionEndNotice notice(daemon.session_ended, daemon.last_generation + 1);
  std::optional<asio::awaitable<StartOutcome>> start;
  if (cast != daemon.cast_devices.end()) {
    device_name = cast->second.name;
    protocol = DeviceProtocol::Cast;
    start.emplace(daemon.context.starter->cast_mirror_start(cast->second.clone(), notice));
  } else {
    device_name = dlna->second.friendly_name;
    protocol = DeviceProtocol::Dlna;
    start.emplace(daemon.context.starter->dlna_mirror_start(dlna->second.clone(), notice));
  }
  daemon.last_generation = notice.generation();

  StartOutcome outcome = co_await guarded_start(std::move(*start));
  if (!outcome || !*outcome) {
    base::Error failure = outcome ? base::Error("mirroring start returned no session") : outcome.error();
    // The client and the bus get the outermost context; the journal gets
    // the whole chain, so a user can see why casting failed.
    LOG_WARN(kServiceTarget, "failed to start mirroring", base::log::field("device", base::cut_text(device_name, base::log::kPeerTextLimit)),
             base::log::field("protocol", protocol_text(protocol)), base::log::field("error", failure));
    std::string error = failure.outermost();
    daemon.context.bus->mirroring_failed(command.device_id, error);
    answer(command.reply, CommandResult(tl::unexpect, std::move(error)));
    co_return;
  }
  daemon.session = std::move(*outcome);
  daemon.session_generation = notice.generation();
  daemon.state = StateCasting{command.device_id, device_name, protocol};
  emit_state_changed(daemon);
  daemon.context.bus->mirroring_started(command.device_id, device_name, protocol);
  answer(command.reply, CommandResult());
}

asio::awaitable<void> handle_stop(Daemon& daemon, StopCast& command) {
  std::shared_ptr<MirrorSession> session = std::move(daemon.session);
  daemon.session.reset();
  if (session) {
    co_await tear_down(daemon, std::move(session));
    LOG_INFO(kTarget, "mirror session stopped on request, returning to idle");
    daemon.context.bus->mirroring_stopped();
  }
  daemon.state = StateIdle{};
  emit_state_changed(daemon);
  answer(command.reply, CommandResult());
}

asio::awaitable<void> handle_session_ended(Daemon& daemon, SessionEnded ended) {
  // While idle a notice has no effect at all, not even a log line.
  if (!daemon.session) co_return;
  if (ended.generation != daemon.session_generation) {
    LOG_DEBUG(kTarget, "ignoring the end notice of a session that is no longer running",
              base::log::field("generation", ended.generation));
    co_return;
  }
  std::shared_ptr<MirrorSession> session = std::move(daemon.session);
  daemon.session.reset();
  co_await tear_down(daemon, std::move(session));
  LOG_INFO(kTarget, "mirror session ended on its own, returning to idle");
  daemon.state = StateIdle{};
  emit_state_changed(daemon);
  daemon.context.bus->mirroring_stopped();
}

asio::awaitable<void> handle(Daemon& daemon, DaemonCommand& command) {
  switch (command.index()) {
    case 0:
      answer(std::get<ListDevices>(command).reply, device_snapshot(daemon));
      break;
    case 1:
      answer(std::get<GetState>(command).reply, StateInfo(daemon.state));
      break;
    case 2:
      co_await handle_start(daemon, std::get<StartCast>(command));
      break;
    case 3:
      co_await handle_stop(daemon, std::get<StopCast>(command));
      break;
    case 4: {
      auto& device = std::get<CastDeviceFound>(command).device;
      daemon.cast_devices.insert_or_assign(device.id, device.clone());
      emit_device_list_changed(daemon);
      break;
    }
    case 5:
      daemon.cast_devices.erase(std::get<CastDeviceLost>(command).id);
      emit_device_list_changed(daemon);
      break;
    case 6: {
      auto& device = std::get<DlnaDeviceFound>(command).device;
      daemon.dlna_devices.insert_or_assign(device.url, device.clone());
      emit_device_list_changed(daemon);
      break;
    }
    case 7:
      daemon.dlna_devices.erase(std::get<DlnaDeviceLost>(command).url);
      emit_device_list_changed(daemon);
      break;
    case 8:
      co_await handle_session_ended(daemon, std::get<SessionEnded>(command));
      break;
  }
}

constexpr const char* kCommandNames[] = {"ListDevices",     "GetState",     "StartCast",
                                         "StopCast",        "CastDeviceFound", "CastDeviceLost",
                                         "DlnaDeviceFound", "DlnaDeviceLost",  "SessionEnded"};
static_assert(std::size(kCommandNames) == std::variant_size_v<DaemonCommand>);

// Drops the running session after a command failed half-way: its teardown
// runs as after a stop, and the state returns to idle, so what clients see
// matches what runs.
asio::awaitable<void> drop_session(Daemon& daemon) {
  std::shared_ptr<MirrorSession> session = std::move(daemon.session);
  daemon.session.reset();
  const bool was_casting = session || !std::holds_alternative<StateIdle>(daemon.state);
  std::optional<std::string> failure;
  try {
    if (session) co_await tear_down(daemon, std::move(session));
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown exception";
  }
  if (failure) {
    LOG_ERROR(kTarget, "failed to tear the session down, dropping it", base::log::field("error", *failure));
  }
  if (!was_casting) co_return;
  daemon.state = StateIdle{};
  try {
    emit_state_changed(daemon);
    daemon.context.bus->mirroring_stopped();
  } catch (...) {
    // Out of memory again: the state is right, the news is lost.
  }
}

// After handling a command (or an end notice, when `command` is null)
// threw: the failure is logged, a command that starts or ends a session
// drops the session, and a pending start or stop is answered with an
// error. A reply of another kind goes unanswered, which its requester sees
// as a dropped reply. The actor then goes on with the next command.
asio::awaitable<void> recover(Daemon& daemon, DaemonCommand* command, const std::string& what) {
  const size_t kind = command ? command->index() : std::variant_size_v<DaemonCommand> - 1;
  LOG_ERROR(kTarget, "daemon command failed unexpectedly", base::log::field("command", kCommandNames[kind]),
            base::log::field("error", what));
  const bool touches_session = !command || std::holds_alternative<StartCast>(*command) ||
                               std::holds_alternative<StopCast>(*command) ||
                               std::holds_alternative<SessionEnded>(*command);
  if (touches_session) co_await drop_session(daemon);
  std::string text = fmt::format("the daemon failed to handle the request: {}", what);
  if (auto* start = command ? std::get_if<StartCast>(command) : nullptr) {
    answer(start->reply, CommandResult(tl::unexpect, text));
  } else if (auto* stop = command ? std::get_if<StopCast>(command) : nullptr) {
    answer(stop->reply, CommandResult(tl::unexpect, text));
  }
}

// Runs the handling of one command (or of an end notice, when `command` is
// null); no exception leaves it.
template <typename Handling>
asio::awaitable<void> guarded(Daemon& daemon, DaemonCommand* command, Handling handling) {
  std::optional<std::string> failure;
  try {
    co_await handling();
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown exception";
  }
  if (failure) co_await recover(daemon, command, *failure);
}

asio::awaitable<void> handle_guarded(Daemon& daemon, DaemonCommand& command) {
  return guarded(daemon, &command, [&daemon, &command] { return handle(daemon, command); });
}

asio::awaitable<void> handle_session_ended_guarded(Daemon& daemon, SessionEnded ended) {
  return guarded(daemon, nullptr, [&daemon, ended] { return handle_session_ended(daemon, ended); });
}

}  // namespace

DeviceInfo device_info(const core::CastDevice& device) {
  return DeviceInfo{device.id, device.name, device.model, DeviceProtocol::Cast};
}

DeviceInfo device_info(const core::DlnaDevice& device) {
  return DeviceInfo{device.url, device.friendly_name, std::string(kDlnaModel), DeviceProtocol::Dlna};
}

std::vector<DeviceInfo> device_snapshot(const Daemon& daemon) {
  std::vector<DeviceInfo> list;
  list.reserve(daemon.cast_devices.size() + daemon.dlna_devices.size());
  for (const auto& [id, device] : daemon.cast_devices) list.push_back(device_info(device));
  for (const auto& [url, device] : daemon.dlna_devices) list.push_back(device_info(device));
  return list;
}

void emit_state_changed(Daemon& daemon) { daemon.context.events->send(state_changed_event(daemon.state)); }

void emit_device_list_changed(Daemon& daemon) {
  daemon.context.events->send(device_list_changed_event(device_snapshot(daemon)));
}

asio::awaitable<void> daemon_actor_run(DaemonContext context, CommandReceiver commands) {
  using namespace asio::experimental::awaitable_operators;
  auto [ended_tx, ended_rx] = base::unbounded_channel<SessionEnded>();
  Daemon daemon;
  daemon.context = std::move(context);
  daemon.session_ended = std::move(ended_tx);

  // Commands handled in a row without suspending; capped so that the work
  // the actor wakes (replies, mostly) gets its turn on this thread.
  constexpr int kMaxInARow = 32;
  int in_a_row = 0;
  for (;;) {
    // What is queued already is taken without racing the two receives: a
    // race costs a pair of child coroutines per command. End notices go
    // first, so a stream of commands cannot hold one back.
    if (in_a_row < kMaxInARow) {
      ++in_a_row;
      if (auto ended = ended_rx.try_recv()) {
        co_await handle_session_ended_guarded(daemon, *ended);
        continue;
      }
      if (auto command = commands.try_recv()) {
        co_await handle_guarded(daemon, *command);
        continue;
      }
    }
    in_a_row = 0;
    auto next = co_await (commands.recv() || ended_rx.recv());
    if (next.index() == 0) {
      auto& command = std::get<0>(next);
      if (!command) break;
      co_await handle_guarded(daemon, *command);
    } else if (auto& ended = std::get<1>(next)) {
      co_await handle_session_ended_guarded(daemon, *ended);
    }
  }
}

}  // namespace vorlacastd
