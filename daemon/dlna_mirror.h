// Mirroring to a DLNA renderer: the start that runs inside the actor, and
// the transport-state poll that watches the renderer afterwards.
#pragma once

#include <memory>

#include <asio.hpp>

#include "base/error.h"
#include "core/devices.h"
#include "daemon/mirror.h"

namespace vorlacastd {

asio::awaitable<base::Result<std::shared_ptr<MirrorSession>>> dlna_mirror_start(core::DlnaDevice device,
                                                                               SessionEndNotice notice);

}  // namespace vorlacastd
