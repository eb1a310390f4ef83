// For C++ tests: initialise GStreamer in this process with a private plugin
// registry, with or without the stand-in plugin. GStreamer reads its
// environment once, at its first initialisation, so a test program picks one
// of the two before anything else touches GStreamer.
//
//   if (auto why = vorlacast_test::gst_with_standins()) PEER_UNAVAILABLE(*why);
//   if (auto why = vorlacast_test::gst_without_standins()) FAIL() << *why;
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <gst/gst.h>

#include "tests/support/temp_dir.h"

namespace vorlacast_test {

namespace gst_standins_detail {

// A registry file in a directory of its own, removed when the program ends.
class PrivateRegistry {
 public:
  std::string file() const { return dir_.path().empty() ? std::string() : (dir_.path() / "registry.bin").string(); }

 private:
  TempDir dir_{"vorlacast-gst"};
};

inline std::optional<std::string> init(const char* plugin_dir) {
  static PrivateRegistry registry;
  if (registry.file().empty()) return "could not make a directory for the GStreamer registry";
  ::setenv("GST_REGISTRY", registry.file().c_str(), 1);
  if (plugin_dir) {
    ::setenv("GST_PLUGIN_PATH", plugin_dir, 1);
  } else {
    ::unsetenv("GST_PLUGIN_PATH");
  }
  GError* err = nullptr;
  if (!gst_init_check(nullptr, nullptr, &err)) {
    std::string why = std::string("GStreamer does not initialise: ") + (err ? err->message : "?");
    g_clear_error(&err);
    return why;
  }
  return std::nullopt;
}

inline bool has_element(const char* name) {
  GstElementFactory* factory = gst_element_factory_find(name);
  if (!factory) return false;
  gst_object_unref(factory);
  return true;
}

}  // namespace gst_standins_detail

// GStreamer with the stand-in plugin from VORLACAST_TEST_GST_PLUGIN_DIR.
// Returns why the stand-ins cannot run (the variable unset, or the wrapped
// x264enc / hlssink2 or the PipeWire elements missing), or nothing.
inline std::optional<std::string> gst_with_standins() {
  const char* dir = std::getenv("VORLACAST_TEST_GST_PLUGIN_DIR");
  if (!dir || !*dir) return "VORLACAST_TEST_GST_PLUGIN_DIR is not set (the test is not run by CTest?)";
  if (auto why = gst_standins_detail::init(dir)) return why;
  for (const char* name : {"vah264enc", "hlssink3", "x264enc", "hlssink2", "pipewiresrc", "h264parse", "appsink"}) {
    if (!gst_standins_detail::has_element(name)) return std::string("GStreamer element missing: ") + name;
  }
  return std::nullopt;
}

// GStreamer with the system's plugins only (GST_PLUGIN_PATH unset).
inline std::optional<std::string> gst_without_standins() { return gst_standins_detail::init(nullptr); }

}  // namespace vorlacast_test
