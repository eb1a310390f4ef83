// Runs one of the Python scripts that set up a whole-service road and
// measure it, for the benchmarks that wrap them. The script prints one line
// "RESULT <json>"; without it (a peer missing, the road failing) the case is
// skipped with the script's last output.
#pragma once

#include <benchmark/benchmark.h>

#include <array>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace vorlacast::bench {

// Everything the command prints (stdout and stderr); its exit status in
// `status` (-1 when it did not start).
inline std::string run_command(const std::string& command, int* status) {
  std::string output;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) {
    *status = -1;
    return "cannot run " + command;
  }
  std::array<char, 4096> buffer;
  while (size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe)) output.append(buffer.data(), n);
  *status = ::pclose(pipe);
  return output;
}

// Runs `script` (relative to the source tree) with /usr/bin/python3 and the
// given arguments; its result, or nothing after skipping the case.
inline std::optional<nlohmann::json> run_road_script(benchmark::State& state, const std::string& script,
                                                     const std::string& arguments) {
  int status = 0;
  const std::string output =
      run_command(std::string("/usr/bin/python3 ") + VORLACAST_SOURCE_DIR + "/" + script + " " + arguments, &status);
  const size_t at = output.rfind("RESULT ");
  if (status != 0 || at == std::string::npos) {
    const std::string tail = output.substr(output.size() > 2000 ? output.size() - 2000 : 0);
    state.SkipWithError(("the road did not run: " + tail).c_str());
    return std::nullopt;
  }
  auto result = nlohmann::json::parse(output.substr(at + 7, output.find('\n', at) - at - 7), nullptr, false);
  if (result.is_discarded()) {
    state.SkipWithError("unreadable result line");
    return std::nullopt;
  }
  return result;
}

}  // namespace vorlacast::bench
