#include "daemon/dlna_mirror.h"

namespace vorlacastd {

asio::awaitable<base::Result<std::shared_ptr<MirrorSession>>> dlna_mirror_start(core::DlnaDevice,
                                                                               SessionEndNotice) {
  co_return base::fail("DLNA mirroring is not available yet");
}

}  // namespace vorlacastd
