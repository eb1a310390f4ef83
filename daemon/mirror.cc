#include "daemon/mirror.h"

#include "daemon/cast_mirror.h"
#include "daemon/dlna_mirror.h"

namespace vorlacastd {

namespace {

class ServiceMirrorStarter final : public MirrorStarter {
 public:
  asio::awaitable<base::Result<std::shared_ptr<MirrorSession>>> cast_mirror_start(core::CastDevice device,
                                                                                 SessionEndNotice notice) override {
    return vorlacastd::cast_mirror_start(std::move(device), std::move(notice));
  }
  asio::awaitable<base::Result<std::shared_ptr<MirrorSession>>> dlna_mirror_start(core::DlnaDevice device,
                                                                                 SessionEndNotice notice) override {
    return vorlacastd::dlna_mirror_start(std::move(device), std::move(notice));
  }
};

}  // namespace

std::unique_ptr<MirrorStarter> service_mirror_starter() { return std::make_unique<ServiceMirrorStarter>(); }

}  // namespace vorlacastd
