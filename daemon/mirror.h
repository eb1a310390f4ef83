// How the daemon actor starts and tears down a mirroring session without
// knowing the session kinds: a starter builds a session, and a running
// session hands the actor its teardown as a list of steps.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <asio.hpp>

#include "base/channel.h"
#include "base/error.h"
#include "core/devices.h"

namespace vorlacastd {

// A session that ended by itself (the screen stream ended, the renderer
// stopped). `generation` names the session, so the actor can tell a late
// notice of an older session from the end of the current one.
struct SessionEnded {
  uint64_t generation = 0;
};

// Handed to every session start: the session's way to tell the actor that
// it ended by itself. Sending never blocks (the queue behind it has no
// bound), so a pump that ends can never wait on a busy actor.
class SessionEndNotice {
 public:
  SessionEndNotice(base::Sender<SessionEnded> queue, uint64_t generation)
      : queue_(std::move(queue)), generation_(generation) {}

  void send() const { (void)queue_.try_send(SessionEnded{generation_}); }
  uint64_t generation() const { return generation_; }

 private:
  mutable base::Sender<SessionEnded> queue_;
  uint64_t generation_;
};

// One step of a session teardown. A step that fails is logged as a warning
// under `target` with `failure_message` and the error's long form; the
// teardown goes on with the next step.
struct TeardownStep {
  std::string target;
  std::string failure_message;
  std::function<asio::awaitable<base::Result<void>>()> run;
  // Set when `run` blocks its thread (a thread join, a stop that waits for
  // an answer): the step then runs on the runtime's blocking pool, on an
  // event loop of its own, and never holds a runtime worker.
  bool blocks = false;
};

// A running mirroring session as the actor holds it.
class MirrorSession {
 public:
  virtual ~MirrorSession() = default;
  // The teardown, in order. Each step is awaited for a bounded time; a step
  // that runs out of time is logged like a failed one and left running, so
  // whatever it needs must be owned by the step itself. The next session
  // starts only once every step of this one has ended.
  virtual std::vector<TeardownStep> teardown_steps() = 0;
};

// Starts sessions for the actor. A failed start has released whatever it
// opened; its error's outermost context is what the client and the bus see.
class MirrorStarter {
 public:
  virtual ~MirrorStarter() = default;
  virtual asio::awaitable<base::Result<std::shared_ptr<MirrorSession>>> cast_mirror_start(
      core::CastDevice device, SessionEndNotice notice) = 0;
  virtual asio::awaitable<base::Result<std::shared_ptr<MirrorSession>>> dlna_mirror_start(
      core::DlnaDevice device, SessionEndNotice notice) = 0;
};

// The service's starter: Cast receivers through cast_mirror_start, DLNA
// renderers through dlna_mirror_start.
std::unique_ptr<MirrorStarter> service_mirror_starter();

}  // namespace vorlacastd
