#include "daemon/cast_mirror.h"

namespace vorlacastd {

asio::awaitable<base::Result<std::shared_ptr<MirrorSession>>> cast_mirror_start(core::CastDevice,
                                                                               SessionEndNotice) {
  co_return base::fail("Cast mirroring is not available yet");
}

}  // namespace vorlacastd
