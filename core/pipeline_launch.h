// Inside the encode pipelines: the two launch texts and the builders that
// take a launch text, so tests can reach every check of a build with a text
// of their own. The service uses core/pipeline.h.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/pipeline.h"

namespace core::pipeline_launch {

// The Cast pipeline's launch text with the node id in place of every
// "%VIDEO_NODE_ID%".
std::string cast_launch_text(uint32_t node_id);
// The HLS pipeline's launch text with the node id in its placeholder.
std::string hls_launch_text(uint32_t node_id);

// Every "%" doubled, so a path is taken literally by a sink that formats
// its location printf-style.
std::string escape_percent(std::string_view text);

// The HLS sink's segment location inside `output_dir` ("%" in the directory
// doubled) and the playlist location.
std::string hls_segment_location(const std::filesystem::path& output_dir);
std::string hls_playlist_location(const std::filesystem::path& output_dir);

// The steps of the builders after GStreamer is initialised (and, for HLS,
// the output directory made): parse `launch`, check the result and look up
// the named elements.
base::Result<CastPipeline> cast_pipeline_from_launch(const std::string& launch);
base::Result<ElementRef> hls_pipeline_from_launch(const std::string& launch, const std::filesystem::path& output_dir);

}  // namespace core::pipeline_launch
