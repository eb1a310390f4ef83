// Pieces both mirroring starts and their teardowns use: blocking work on the
// blocking pool, and the pipeline and portal steps of a teardown. Each step
// owns what it needs, so a step left behind after its time is up keeps
// nothing of the actor's alive but itself.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <type_traits>

#include <asio.hpp>

#include "base/error.h"
#include "base/runtime.h"
#include "core/capture/portal.h"
#include "core/pipeline.h"

namespace vorlacastd {

// Runs `job` (which returns a base::Result) on the blocking pool. An
// exception that leaves it becomes a failure, never a default value that
// would read as success.
template <typename F>
auto on_blocking_pool(F job) -> asio::awaitable<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  auto guarded = [job = std::move(job)]() mutable -> R {
    try {
      return job();
    } catch (const std::exception& e) {
      return base::fail(base::Error(e.what()).context("a blocking step failed unexpectedly"));
    } catch (...) {
      return base::fail(base::Error("unknown exception").context("a blocking step failed unexpectedly"));
    }
  };
  co_return co_await base::Runtime::current().spawn_blocking(std::move(guarded));
}

// How a pipeline's state is set and a portal session closed; a test of a
// start may replace them.
using PipelineStateSetter = std::function<base::Result<void>(const core::ElementRef&, GstState)>;
using PortalCloser = std::function<asio::awaitable<base::Result<void>>(core::PortalCapture)>;

inline asio::awaitable<base::Result<void>> set_state_blocking(core::ElementRef pipeline, GstState state,
                                                              PipelineStateSetter set_state = core::set_pipeline_state) {
  auto job = [set_state = std::move(set_state), pipeline = std::move(pipeline), state]() -> base::Result<void> {
    return set_state(pipeline, state);
  };
  co_return co_await on_blocking_pool(std::move(job));
}

// The pipeline to NULL, then its bus watcher told to end.
inline asio::awaitable<base::Result<void>> stop_pipeline_step(core::ElementRef pipeline, core::BusWatchStop bus_stop,
                                                              PipelineStateSetter set_state = core::set_pipeline_state) {
  auto stopped = co_await set_state_blocking(std::move(pipeline), GST_STATE_NULL, std::move(set_state));
  if (bus_stop) bus_stop->store(true);
  co_return stopped;
}

inline asio::awaitable<base::Result<void>> close_portal_step(
    std::shared_ptr<core::PortalCapture> capture,
    PortalCloser close = [](core::PortalCapture c) { return core::portal_close(std::move(c)); }) {
  co_return co_await close(std::move(*capture));
}

}  // namespace vorlacastd
