// Mirroring to a DLNA renderer: the start that runs inside the actor, and
// the transport-state poll that watches the renderer afterwards.
//
// The start captures the screen (portal), encodes it into an HLS playlist in
// the session's output directory, serves that directory from an HLS server
// of its own on the LAN address that reaches the renderer, waits for a few
// segments and tells the renderer to play the playlist (SetAVTransportURI,
// Play). The poll asks the renderer for its transport state every few
// seconds and ends the session when the renderer stopped or stopped
// answering. The teardown stops the renderer, the pipeline, the capture and
// the server, and removes the output directory.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio.hpp>

#include "base/error.h"
#include "core/devices.h"
#include "core/dlna/session.h"
#include "core/lan_address.h"
#include "core/pipeline.h"
#include "daemon/mirror.h"

namespace vorlacastd {

inline constexpr const char* kDlnaOutputName = "dlna-mirror";
inline constexpr const char* kPlaylistName = "playlist.m3u8";
inline constexpr size_t kSegmentsBeforePlay = 3;
inline constexpr std::chrono::milliseconds kPlaylistCheckPeriod{250};
inline constexpr std::chrono::milliseconds kPlaylistWaitLimit{20000};
inline constexpr std::chrono::milliseconds kTransportPollPeriod{3000};

// Steps of the start that a test replaces to drive its failures; the
// defaults are the service's own.
struct DlnaStartSteps {
  std::function<base::Result<core::ElementRef>(uint32_t node_id, const std::filesystem::path& dir)> build_pipeline =
      core::build_hls_pipeline;
  // This machine's address on the renderer's network, from the renderer's
  // address (taken from its description URL; nullopt when it has none).
  std::function<base::Result<asio::ip::address_v4>(const std::optional<asio::ip::address_v4>& renderer)>
      lan_address = core::lan_address_for;
  std::chrono::milliseconds segment_wait_limit = kPlaylistWaitLimit;
};

// A start that fails gives back everything it opened: the renderer stopped
// when the stream was loaded, the pipeline stopped, the portal session
// closed, the server stopped and the output directory removed.
asio::awaitable<base::Result<std::shared_ptr<MirrorSession>>> dlna_mirror_start(core::DlnaDevice device,
                                                                               SessionEndNotice notice);
asio::awaitable<base::Result<std::shared_ptr<MirrorSession>>> dlna_mirror_start(core::DlnaDevice device,
                                                                               SessionEndNotice notice,
                                                                               DlnaStartSteps steps);

// Removes the HLS output directories that earlier runs of the service left
// behind (a killed service cannot remove its own); logs what it could not.
void sweep_stale_dlna_outputs();

// The "#EXTINF" lines of a playlist (a line that begins with it; CR LF and
// LF line ends alike).
size_t count_playlist_segments(std::string_view playlist);

// Reads the playlist every `period` until it lists `count` segments; a
// missing or unreadable file counts as none. Fails at `limit` with "HLS
// playlist at {path} never accumulated {count} segments within {limit} — ..."
// under "encode pipeline never produced playable HLS segments".
asio::awaitable<base::Result<void>> wait_for_segments(std::filesystem::path playlist, size_t count,
                                                      std::chrono::milliseconds period,
                                                      std::chrono::milliseconds limit);

struct TransportPollOptions {
  std::chrono::milliseconds period = kTransportPollPeriod;
  core::dlna::FetchLimits http = core::dlna::kRendererLimits;
};

// Asks the renderer for its transport state every period; sends the end
// notice once the state is "STOPPED" or "NO_MEDIA_PRESENT", or the request
// fails (including an answer without CurrentTransportState). Never sends it
// once `ended` is set (the session's teardown sets it and aborts the task).
asio::awaitable<void> transport_state_poll(core::dlna::AvTransportService renderer, std::string friendly_name,
                                           SessionEndNotice notice, std::shared_ptr<std::atomic<bool>> ended,
                                           TransportPollOptions options = {});

}  // namespace vorlacastd
