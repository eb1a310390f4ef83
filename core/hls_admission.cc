#include "core/hls_admission.h"

#include <algorithm>

#include <fmt/format.h>

namespace core {
namespace {

// The place that this thread's last admit reserved and no started
// connection claimed yet. A thread serves one admission at a time (each
// libmicrohttpd worker belongs to one server).
struct Reservation {
  const HlsAdmission* owner = nullptr;
  uint32_t address = 0;
};
thread_local Reservation reserved;

}  // namespace

HlsAdmission::HlsAdmission(std::vector<asio::ip::address_v4> renderer, unsigned per_address_limit,
                           unsigned connection_limit)
    : per_address_limit_(std::max(1u, per_address_limit)), connection_limit_(std::max(1u, connection_limit)) {
  for (const auto& address : renderer) {
    if (std::find(renderer_.begin(), renderer_.end(), address) == renderer_.end()) renderer_.push_back(address);
  }
}

HlsAdmission::~HlsAdmission() {
  if (reserved.owner == this) reserved = {};
}

std::optional<HlsRefusal> HlsAdmission::admit(const asio::ip::address_v4& address) {
  settle();
  if (!renderer_.empty() && std::find(renderer_.begin(), renderer_.end(), address) == renderer_.end())
    return HlsRefusal::NotTheRenderer;
  const uint32_t key = address.to_uint();
  std::lock_guard lock(mutex_);
  const auto it = open_.find(key);
  if (it != open_.end() && it->second >= per_address_limit_) return HlsRefusal::AddressLimit;
  if (open_in_all_ >= connection_limit_) return HlsRefusal::TotalLimit;
  ++open_[key];
  ++open_in_all_;
  reserved = {this, key};
  return std::nullopt;
}

std::optional<asio::ip::address_v4> HlsAdmission::claim() {
  if (reserved.owner != this) return std::nullopt;
  const uint32_t key = reserved.address;
  reserved = {};
  return asio::ip::address_v4(key);
}

void HlsAdmission::release(const asio::ip::address_v4& address) {
  std::lock_guard lock(mutex_);
  give_back(address.to_uint());
}

bool HlsAdmission::settle() {
  if (reserved.owner != this) return false;
  const uint32_t key = reserved.address;
  reserved = {};
  std::lock_guard lock(mutex_);
  give_back(key);
  return true;
}

void HlsAdmission::give_back(uint32_t address) {
  const auto it = open_.find(address);
  if (it == open_.end()) return;
  if (--it->second == 0) open_.erase(it);
  if (open_in_all_ > 0) --open_in_all_;
}

std::string HlsAdmission::reason(HlsRefusal refusal) const {
  switch (refusal) {
    case HlsRefusal::NotTheRenderer: {
      std::string list;
      for (const auto& address : renderer_) list += (list.empty() ? "" : ", ") + address.to_string();
      return fmt::format("only the renderer ({}) is served", list);
    }
    case HlsRefusal::AddressLimit:
      return fmt::format("{} connections from that address are open (the limit)", per_address_limit_);
    case HlsRefusal::TotalLimit:
      return fmt::format("{} connections are open in all (the limit)", connection_limit_);
  }
  return "";
}

unsigned HlsAdmission::open_from(const asio::ip::address_v4& address) const {
  std::lock_guard lock(mutex_);
  const auto it = open_.find(address.to_uint());
  return it == open_.end() ? 0 : it->second;
}

unsigned HlsAdmission::open_in_all() const {
  std::lock_guard lock(mutex_);
  return open_in_all_;
}

}  // namespace core
