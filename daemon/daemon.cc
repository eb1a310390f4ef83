#include "daemon/daemon.h"

#include <exception>

#include <asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "base/log.h"
#include "base/runtime.h"

namespace vorlacastd {

namespace {

constexpr const char* kTarget = "vorlacastd::daemon";

using StartOutcome = base::Result<std::shared_ptr<MirrorSession>>;

template <typename T>
void answer(base::OneshotSender<T>& reply, T value) {
  // A requester that has gone loses the answer; that is fine.
  (void)std::move(reply).send(std::move(value));
}

// Runs one teardown step as a task of its own, so a step that hangs can be
// left behind once its time is up.
asio::awaitable<void> run_step_task(std::function<asio::awaitable<base::Result<void>>()> run,
                                    base::OneshotSender<base::Result<void>> done) {
  auto result = co_await run();
  (void)std::move(done).send(std::move(result));
}

asio::awaitable<void> run_teardown_step(TeardownStep step, std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  auto [done_tx, done_rx] = base::oneshot<base::Result<void>>();
  base::TaskHandle task = base::Runtime::current().spawn(run_step_task(std::move(step.run), std::move(done_tx)));
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto outcome = co_await (done_rx.recv() || timer.async_wait(asio::use_awaitable));
  if (outcome.index() == 1) {
    task.abort();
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
  for (auto& step : steps) co_await run_teardown_step(std::move(step), daemon.context.teardown_step_limit);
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
  std::string device_name;
  DeviceProtocol protocol;
  SessionEndNotice notice(daemon.session_ended, daemon.last_generation + 1);
  std::optional<asio::awaitable<StartOutcome>> start;
  if (auto cast = daemon.cast_devices.find(command.device_id); cast != daemon.cast_devices.end()) {
    device_name = cast->second.name;
    protocol = DeviceProtocol::Cast;
    start.emplace(daemon.context.starter->cast_mirror_start(cast->second.clone(), notice));
  } else if (auto dlna = daemon.dlna_devices.find(command.device_id); dlna != daemon.dlna_devices.end()) {
    device_name = dlna->second.friendly_name;
    protocol = DeviceProtocol::Dlna;
    start.emplace(daemon.context.starter->dlna_mirror_start(dlna->second.clone(), notice));
  } else {
    answer(command.reply, CommandResult(tl::unexpect, fmt::format("unknown device id \"{}\"", command.device_id)));
    co_return;
  }
  daemon.last_generation = notice.generation();

  StartOutcome outcome = co_await guarded_start(std::move(*start));
  if (!outcome || !*outcome) {
    std::string error = outcome ? std::string("mirroring start returned no session") : outcome.error().outermost();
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
        co_await handle_session_ended(daemon, *ended);
        continue;
      }
      if (auto command = commands.try_recv()) {
        co_await handle(daemon, *command);
        continue;
      }
    }
    in_a_row = 0;
    auto next = co_await (commands.recv() || ended_rx.recv());
    if (next.index() == 0) {
      auto& command = std::get<0>(next);
      if (!command) break;
      co_await handle(daemon, *command);
    } else if (auto& ended = std::get<1>(next)) {
      co_await handle_session_ended(daemon, *ended);
    }
  }
}

}  // namespace vorlacastd
