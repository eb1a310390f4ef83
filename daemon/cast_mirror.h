// Mirroring to a Cast receiver: the start that runs inside the actor, and
// the session threads that carry it afterwards.
#pragma once

#include <memory>

#include <asio.hpp>

#include "base/error.h"
#include "core/devices.h"
#include "daemon/mirror.h"

namespace vorlacastd {

asio::awaitable<base::Result<std::shared_ptr<MirrorSession>>> cast_mirror_start(core::CastDevice device,
                                                                               SessionEndNotice notice);

}  // namespace vorlacastd
