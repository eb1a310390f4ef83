#include "daemon/dlna_mirror.h"

// g++ 12 mistakes the coroutine frame allocator of asio's awaitables for a
// mismatched new/delete pair.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <exception>
#include <fstream>
#include <optional>
#include <sstream>

#include <asio/experimental/as_tuple.hpp>
#include <fmt/format.h>

#include "base/log.h"
#include "base/runtime.h"
#include "base/thread.h"
#include "core/capture/portal.h"
#include "core/hls_output.h"
#include "core/http_server.h"
#include "core/lan_address.h"
#include "core/pipeline.h"
#include "daemon/mirror_steps.h"

namespace vorlacastd {

namespace {

constexpr const char* kTarget = "vorlacastd::dlna_mirror";
constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

using StartResult = base::Result<std::shared_ptr<MirrorSession>>;
using core::dlna::AvTransportService;

std::string duration_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
  return fmt::format("{}ms", d.count());
}

asio::awaitable<base::Result<void>> stop_renderer(AvTransportService renderer) {
  auto job = [renderer = std::move(renderer)]() -> base::Result<void> { return core::dlna::stop(renderer); };
  co_return co_await on_blocking_pool(std::move(job));
}

// Stops the server (which joins its workers), then empties and removes the
// output directory.
asio::awaitable<base::Result<void>> remove_output(std::shared_ptr<core::HlsServer> server,
                                                  std::shared_ptr<const core::HlsOutputDir> output) {
  auto job = [server = std::move(server), output = std::move(output)]() -> base::Result<void> {
    if (server) server->stop();
    if (!output) return {};
    return core::remove_hls_output(*output);
  };
  co_return co_await on_blocking_pool(std::move(job));
}

// Teardown steps; each owns what it needs (a step left behind after its
// time is up keeps nothing of the actor's alive but itself).
asio::awaitable<base::Result<void>> cancel_poll_step(base::TaskHandle poll, std::shared_ptr<std::atomic<bool>> ended) {
  // The poll ends at its next wait; one that is inside a request drops its
  // answer and sends no end notice.
  ended->store(true);
  poll.abort();
  co_return base::Result<void>();
}

// Everything a start opens, in order; undone in the same order as a
// teardown when the start fails.
struct StartParts {
  core::PortalCapture capture;
  std::shared_ptr<const core::HlsOutputDir> output;
  core::ElementRef pipeline;
  core::BusWatchStop bus_stop;
  std::shared_ptr<core::HlsServer> server;
  std::optional<AvTransportService> renderer;
  bool stream_loaded = false;  // SetAVTransportURI succeeded

  // Failures on the way are logged at debug and dropped: the start's own
  // error is what counts.
  asio::awaitable<void> undo() {
    auto note = [](const char* what, const base::Result<void>& r) {
      if (!r) LOG_DEBUG(kTarget, what, base::log::field("error", r.error()));
    };
    if (stream_loaded && renderer) {
      auto stopped = co_await stop_renderer(*renderer);
      note("undo: Stop failed", stopped);
    }
    if (pipeline) {
      auto nulled = co_await stop_pipeline_step(std::move(pipeline), bus_stop);
      note("undo: pipeline did not stop", nulled);
    }
    if (bus_stop) bus_stop->store(true);
    if (capture.is_open()) {
      auto closed = co_await core::portal_close(std::move(capture));
      note("undo: portal session did not close", closed);
    }
    auto removed = co_await remove_output(std::move(server), std::move(output));
    note("undo: HLS output not removed", removed);
  }
};

class DlnaMirrorSession final : public MirrorSession {
 public:
  AvTransportService renderer;
  core::ElementRef pipeline;
  base::TaskHandle poll_task;
  core::PortalCapture capture;
  // Beyond what the actor needs to know: the session's own HLS server and
  // directory, the bus watcher's stop flag and the poll's end flag.
  std::shared_ptr<core::HlsServer> server;
  std::shared_ptr<const core::HlsOutputDir> output;
  core::BusWatchStop bus_stop;
  std::shared_ptr<std::atomic<bool>> poll_ended;

  std::vector<TeardownStep> teardown_steps() override {
    std::vector<TeardownStep> steps;
    steps.push_back({kTarget, "failed to cancel the transport state poll",
                     [task = poll_task, ended = poll_ended] { return cancel_poll_step(task, ended); }});
    steps.push_back({kTarget, "failed to cleanly stop the DLNA session",
                     [renderer = renderer] { return stop_renderer(renderer); }});
    steps.push_back({kTarget, "failed to stop the encode pipeline cleanly",
                     [pipeline = pipeline, bus_stop = bus_stop] { return stop_pipeline_step(pipeline, bus_stop); }});
    if (capture.is_open()) {
      auto shared = std::make_shared<core::PortalCapture>(std::move(capture));
      steps.push_back({kTarget, "failed to cleanly close the portal capture session",
                       [shared] { return close_portal_step(shared); }});
    }
    steps.push_back({kTarget, "failed to remove the HLS output",
                     [server = std::move(server), output = output] { return remove_output(server, output); }});
    pipeline = core::ElementRef();
    return steps;
  }
};

asio::awaitable<StartResult> start_session(const core::DlnaDevice& device, const SessionEndNotice& notice,
                                           const DlnaStartSteps& steps, StartParts& parts) {
  auto& runtime = base::Runtime::current();

  auto capture = co_await core::portal_open();
  if (!capture) co_return base::fail(std::move(capture.error()).context("failed to start portal screen capture"));
  parts.capture = std::move(*capture);
  const uint32_t node_id = parts.capture.node_id();

  auto output = core::hls_output_dir(kDlnaOutputName);
  if (!output) co_return base::fail(std::move(output.error()));
  parts.output = std::make_shared<const core::HlsOutputDir>(std::move(*output));
  const std::filesystem::path* const dir = &parts.output->path;
  // A playlist of an earlier session must never reach the renderer.
  if (auto cleared = core::clear_hls_output(parts.output->dir, *dir); !cleared)
    co_return base::fail(std::move(cleared.error()));

  auto build = [node_id, dir = *dir, build = steps.build_pipeline]() -> base::Result<core::ElementRef> {
    return build(node_id, dir);
  };
  auto pipeline = co_await on_blocking_pool(std::move(build));
  if (!pipeline) co_return base::fail(std::move(pipeline.error()).context("failed to build the encode pipeline"));
  parts.pipeline = std::move(*pipeline);

  parts.bus_stop = std::make_shared<std::atomic<bool>>(false);
  base::spawn_thread([pipeline = parts.pipeline, stop = parts.bus_stop] { core::dlna_bus_watcher(pipeline, stop); })
      .detach();

  auto playing = co_await set_state_blocking(parts.pipeline, GST_STATE_PLAYING);
  if (!playing) co_return base::fail("failed to start the encode pipeline");

  // The renderer's addresses (a name in its URL is resolved here, once,
  // off the actor's thread): the LAN address is the one that reaches the
  // first, and the server serves them all. Discovery took the renderer only
  // when its description came from the address that answered the search,
  // so that address is among them.
  using RendererIps = std::vector<asio::ip::address_v4>;
  auto resolve = [url = device.url]() -> base::Result<RendererIps> {
    return core::dlna::renderer_ipv4_addresses(url);
  };
  auto renderer_ips = co_await on_blocking_pool(std::move(resolve));
  if (!renderer_ips) co_return base::fail(std::move(renderer_ips.error()));
  const std::optional<asio::ip::address_v4> first_ip =
      renderer_ips->empty() ? std::nullopt : std::optional(renderer_ips->front());
  auto address_of = [ip = first_ip, lan_address = steps.lan_address]() -> base::Result<asio::ip::address_v4> {
    return lan_address(ip);
  };
  auto lan = co_await on_blocking_pool(std::move(address_of));
  if (!lan) co_return base::fail(std::move(lan.error()).context("failed to determine this machine's LAN-reachable IP"));

  auto server = core::HlsServer::start(*dir, lan->to_string() + ":0", *renderer_ips);
  if (!server) co_return base::fail(std::move(server.error()).context("failed to start the HLS HTTP server"));
  parts.server = std::make_shared<core::HlsServer>(std::move(*server));
  const std::string stream_url = core::hls_url(*parts.server, *lan, kPlaylistName);

  std::filesystem::path playlist = *dir / kPlaylistName;
  auto segments = co_await wait_for_segments(std::move(playlist), kSegmentsBeforePlay, kPlaylistCheckPeriod,
                                             steps.segment_wait_limit);
  if (!segments) co_return base::fail(std::move(segments.error()));

  auto find = [device]() -> base::Result<AvTransportService> { return core::dlna::find_av_transport(device); };
  auto renderer = co_await on_blocking_pool(std::move(find));
  if (!renderer) co_return base::fail(std::move(renderer.error()).context("failed to connect to the DLNA renderer"));
  parts.renderer = *renderer;

  auto load = [renderer = *renderer, stream_url]() -> base::Result<void> {
    return core::dlna::set_av_transport_uri(renderer, stream_url);
  };
  auto loaded = co_await on_blocking_pool(std::move(load));
  if (!loaded) co_return base::fail(std::move(loaded.error()).context("renderer rejected the stream load"));
  parts.stream_loaded = true;
  auto play = [renderer = *renderer]() -> base::Result<void> { return core::dlna::play(renderer); };
  auto played = co_await on_blocking_pool(std::move(play));
  if (!played) co_return base::fail(std::move(played.error()).context("renderer rejected the stream load"));

  LOG_INFO(kTarget, "DLNA mirroring started", base::log::field("device", device.friendly_name),
           base::log::field("stream_url", core::redact_token(stream_url, parts.server->token())));

  auto session = std::make_shared<DlnaMirrorSession>();
  session->poll_ended = std::make_shared<std::atomic<bool>>(false);
  session->poll_task =
      runtime.spawn(transport_state_poll(*renderer, device.friendly_name, notice, session->poll_ended));
  session->renderer = std::move(*renderer);
  session->pipeline = std::move(parts.pipeline);
  session->capture = std::move(parts.capture);
  session->server = std::move(parts.server);
  session->output = std::move(parts.output);
  session->bus_stop = std::move(parts.bus_stop);
  co_return std::shared_ptr<MirrorSession>(std::move(session));
}

}  // namespace

size_t count_playlist_segments(std::string_view playlist) {
  size_t count = 0;
  while (!playlist.empty()) {
    const size_t nl = playlist.find('\n');
    if (playlist.starts_with("#EXTINF")) ++count;
    if (nl == std::string_view::npos) break;
    playlist.remove_prefix(nl + 1);
  }
  return count;
}

asio::awaitable<base::Result<void>> wait_for_segments(std::filesystem::path playlist, size_t count,
                                                      std::chrono::milliseconds period,
                                                      std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    std::ifstream in(playlist, std::ios::binary);
    std::stringstream text;
    if (in) text << in.rdbuf();
    if (count_playlist_segments(text.str()) >= count) co_return base::Result<void>();
    if (std::chrono::steady_clock::now() >= deadline) {
      co_return base::fail(
          base::Error(fmt::format("HLS playlist at {} never accumulated {} segments within {} — the encode pipeline "
                                  "may not be producing output (check for a GStreamer error above)",
                                  playlist.string(), count, duration_text(limit)))
              .context("encode pipeline never produced playable HLS segments"));
    }
    timer.expires_after(period);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

asio::awaitable<void> transport_state_poll(AvTransportService renderer, std::string friendly_name,
                                           SessionEndNotice notice, std::shared_ptr<std::atomic<bool>> ended,
                                           TransportPollOptions options) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(options.period);
    auto [ec] = co_await timer.async_wait(use_tuple);
    if (ec || ended->load()) co_return;
    auto ask = [renderer, http = options.http]() -> base::Result<core::dlna::UpnpArguments> {
      return core::dlna::get_transport_info(renderer, http);
    };
    auto info = co_await on_blocking_pool(std::move(ask));
    // A teardown that began while the request was out has the last word.
    auto cancelled = (co_await asio::this_coro::cancellation_state).cancelled();
    if (ended->load() || cancelled != asio::cancellation_type::none) co_return;

    std::optional<base::Error> failure;
    if (!info) {
      failure = std::move(info.error());
    } else if (auto state = info->find("CurrentTransportState"); state == info->end()) {
      failure = base::Error("GetTransportInfo response had no CurrentTransportState");
    } else if (state->second == "STOPPED" || state->second == "NO_MEDIA_PRESENT") {
      LOG_INFO(kTarget, "DLNA renderer ended playback on its own", base::log::field("device", friendly_name),
               base::log::field("state", state->second));
      break;
    } else {
      continue;
    }
    LOG_WARN(kTarget, "DLNA transport state poll failed, treating renderer as gone",
             base::log::field("device", friendly_name), base::log::field("error", failure->outermost()));
    LOG_DEBUG(kTarget, "DLNA transport state poll error", base::log::field("error", *failure));
    break;
  }
  notice.send();
}

void sweep_stale_dlna_outputs() {
  auto swept = core::sweep_stale_hls_outputs(kDlnaOutputName);
  if (!swept) {
    LOG_WARN(kTarget, "failed to remove HLS output left by an earlier run", base::log::field("error", swept.error()));
  } else if (*swept > 0) {
    LOG_DEBUG(kTarget, "removed HLS output left by an earlier run", base::log::field("count", *swept));
  }
}

asio::awaitable<StartResult> dlna_mirror_start(core::DlnaDevice device, SessionEndNotice notice) {
  co_return co_await dlna_mirror_start(std::move(device), std::move(notice), DlnaStartSteps{});
}

asio::awaitable<StartResult> dlna_mirror_start(core::DlnaDevice device, SessionEndNotice notice,
                                               DlnaStartSteps steps) {
  StartParts parts;
  StartResult result = base::fail("DLNA mirroring start did not run");
  try {
    result = co_await start_session(device, notice, steps, parts);
  } catch (const std::exception& e) {
    result = base::fail(base::Error(e.what()).context("mirroring start failed unexpectedly"));
  }
  if (!result) co_await parts.undo();
  co_return result;
}

}  // namespace vorlacastd
