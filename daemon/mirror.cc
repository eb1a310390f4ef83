#include "daemon/mirror.h"

namespace vorlacastd {

namespace {

class UnavailableMirrorStarter final : public MirrorStarter {
 public:
  asio::awaitable<base::Result<std::shared_ptr<MirrorSession>>> cast_mirror_start(core::CastDevice,
                                                                                 SessionEndNotice) override {
    co_return base::fail("Cast mirroring is not available yet");
  }
  asio::awaitable<base::Result<std::shared_ptr<MirrorSession>>> dlna_mirror_start(core::DlnaDevice,
                                                                                 SessionEndNotice) override {
    co_return base::fail("DLNA mirroring is not available yet");
  }
};

}  // namespace

std::unique_ptr<MirrorStarter> unavailable_mirror_starter() { return std::make_unique<UnavailableMirrorStarter>(); }

}  // namespace vorlacastd
