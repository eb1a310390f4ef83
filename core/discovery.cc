#include "core/discovery.h"

#include <algorithm>

#include "base/log.h"
#include "base/runtime.h"
#include "base/thread.h"
#include "base/utf8.h"

namespace core {
namespace {

constexpr const char* kTarget = "vorlacast_core::discovery";

// TXT keys are matched without regard to case; the first occurrence counts.
const mdns::TxtProperty* find_key(const std::vector<mdns::TxtProperty>& props, std::string_view key) {
  for (const auto& p : props) {
    if (mdns::names_equal(p.key, key)) return &p;
  }
  return nullptr;
}

// The value of a present key: empty text when it has no value or one that is
// not UTF-8.
std::string text_value(const mdns::TxtProperty& p) {
  if (!p.value || !base::utf8::is_valid(*p.value)) return std::string();
  return *p.value;
}

bool usable(const asio::ip::address& a) {
  if (a.is_loopback() || a.is_unspecified() || a.is_multicast()) return false;
  if (a.is_v4() && a.to_v4() == asio::ip::address_v4::broadcast()) return false;
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return usable(asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()));
  return true;
}

std::string address_text(const asio::ip::address& a) {
  if (a.is_v6()) {
    auto v6 = a.to_v6();
    v6.scope_id(0);
    return v6.to_string();
  }
  return a.to_string();
}

}  // namespace

std::vector<CastDiscoveryEvent> CastDeviceTracker::on_resolved(const mdns::ServiceResolved& s, mdns::TimePoint now) {
  std::vector<CastDiscoveryEvent> out;
  const auto* id_prop = find_key(s.properties, "id");
  if (!id_prop || text_value(*id_prop).empty()) {
    LOG_WARN_LIMITED(missing_id_log_, now, kTarget, "cast device missing id= TXT record, skipping",
                     base::log::field("fullname", s.fullname));
    return out;
  }
  CastDevice device;
  device.id = text_value(*id_prop);
  if (const auto* fn = find_key(s.properties, "fn")) {
    device.name = text_value(*fn);
  } else {
    device.name = base::utf8::lossy(s.host);
  }
  if (const auto* md = find_key(s.properties, "md")) {
    device.model = text_value(*md);
  } else {
    device.model = "Chromecast";
  }

  // Less than 300 whole seconds old, or stamped after now.
  auto fresh = [&](mdns::TimePoint seen) {
    return seen > now || std::chrono::duration_cast<std::chrono::seconds>(now - seen) < limits_.max_age;
  };

  // Forget what has not been reported for five minutes, and keep the book
  // bounded by dropping the instance heard from least recently.
  for (auto it = book_.begin(); it != book_.end();) {
    std::erase_if(it->second, [&](const Remembered& r) { return !fresh(r.seen); });
    it = it->second.empty() && it->first != s.fullname ? book_.erase(it) : std::next(it);
  }
  if (!book_.contains(s.fullname)) {
    auto newest_of = [](const std::vector<Remembered>& v) {
      mdns::TimePoint t{};
      for (const auto& r : v) t = std::max(t, r.seen);
      return t;
    };
    while (!book_.empty() && book_.size() >= limits_.max_fullnames) {
      auto oldest = book_.begin();
      for (auto it = book_.begin(); it != book_.end(); ++it) {
        if (newest_of(it->second) < newest_of(oldest->second)) oldest = it;
      }
      book_.erase(oldest);
    }
  }

  auto& list = book_[s.fullname];
  for (const auto& a : s.addresses) {
    auto it = std::find_if(list.begin(), list.end(), [&](const Remembered& r) { return r.address == a; });
    if (it != list.end()) {
      it->seen = now;
    } else {
      list.push_back({a, now});
    }
  }

  // Loopback, unspecified, multicast and broadcast addresses are never
  // candidates.
  std::vector<const Remembered*> candidates;
  for (const auto& r : list) {
    if (fresh(r.seen) && usable(r.address.address)) candidates.push_back(&r);
  }
  std::stable_sort(candidates.begin(), candidates.end(), [](const Remembered* a, const Remembered* b) {
    if (a->seen != b->seen) return a->seen > b->seen;
    return address_text(a->address.address) < address_text(b->address.address);
  });
  const Remembered* chosen = nullptr;
  for (const auto* c : candidates) {
    if (c->address.address.is_v4()) {
      chosen = c;
      break;
    }
  }
  if (!chosen) {
    for (const auto* c : candidates) {
      if (c->address.address.is_v6() && !c->address.address.to_v6().is_link_local()) {
        chosen = c;
        break;
      }
    }
  }
  if (!chosen && !candidates.empty()) chosen = candidates.front();
  if (!chosen) {
    LOG_WARN_LIMITED(no_address_log_, now, kTarget, "cast device resolved with no usable addresses, skipping",
                     base::log::field("id", device.id));
    return out;
  }
  device.host = address_text(chosen->address.address);
  device.port = s.port;

  // An instance that now announces another id gives the old one up first.
  if (auto a = announced_.find(s.fullname); a != announced_.end() && a->second.device.id != device.id)
    release(s.fullname, out);
  const bool new_instance = !announced_.contains(s.fullname);
  const bool new_id = !holders_.contains(device.id);
  if ((new_instance && announced_.size() >= limits_.max_instances) || (new_id && holders_.size() >= limits_.max_ids)) {
    LOG_WARN_LIMITED(too_many_log_, now, kTarget, "too many cast devices, skipping", base::log::field("id", device.id));
    return out;
  }
  announced_[s.fullname] = Announced{device, next_order_++};
  holders_[device.id].insert(s.fullname);
  LOG_DEBUG(kTarget, "cast device found", base::log::field("device", debug_form(device)));
  out.push_back(CastDiscoveryEvent{CastDiscoveryFound{std::move(device)}});
  return out;
}

void CastDeviceTracker::release(const std::string& fullname, std::vector<CastDiscoveryEvent>& out) {
  auto a = announced_.find(fullname);
  if (a == announced_.end()) return;
  const std::string id = std::move(a->second.device.id);
  announced_.erase(a);
  auto h = holders_.find(id);
  if (h == holders_.end()) return;
  h->second.erase(fullname);
  if (h->second.empty()) {
    holders_.erase(h);
    LOG_DEBUG(kTarget, "cast device lost", base::log::field("id", id));
    out.push_back(CastDiscoveryEvent{CastDiscoveryLost{id}});
    return;
  }
  const Announced* latest = nullptr;
  for (const auto& other : h->second) {
    const auto& o = announced_.at(other);
    if (!latest || o.order > latest->order) latest = &o;
  }
  LOG_DEBUG(kTarget, "cast device found", base::log::field("device", debug_form(latest->device)));
  out.push_back(CastDiscoveryEvent{CastDiscoveryFound{latest->device}});
}

std::vector<CastDiscoveryEvent> CastDeviceTracker::on_removed(const mdns::ServiceRemoved& s) {
  book_.erase(s.fullname);
  std::vector<CastDiscoveryEvent> out;
  release(s.fullname, out);
  return out;
}

void cast_browse_loop(base::Receiver<mdns::BrowseEvent> browse_events, base::Sender<CastDiscoveryEvent> tx) {
  CastDeviceTracker tracker;
  while (auto event = browse_events.blocking_recv()) {
    std::vector<CastDiscoveryEvent> out;
    if (const auto* resolved = std::get_if<mdns::ServiceResolved>(&*event)) {
      out = tracker.on_resolved(*resolved, mdns::Clock::now());
    } else if (const auto* removed = std::get_if<mdns::ServiceRemoved>(&*event)) {
      out = tracker.on_removed(*removed);
    }
    for (auto& e : out) {
      if (!tx.blocking_send(std::move(e))) return;
    }
  }
}

base::Result<CastDiscovery> CastDiscovery::start() {
  return start(base::Runtime::current().io_context(), CastDiscoveryOptions{});
}

base::Result<CastDiscovery> CastDiscovery::start(asio::io_context& io, const CastDiscoveryOptions& options) {
  auto browser = mdns::Browser::start(io, options.browser);
  if (!browser) return tl::unexpected(std::move(browser.error()).context("failed to start mDNS daemon"));
  auto stream = (*browser)->browse(kCastServiceType);
  if (!stream) {
    (*browser)->stop();
    return tl::unexpected(std::move(stream.error()).context("failed to browse _googlecast._tcp.local."));
  }
  auto [tx, rx] = base::unbounded_channel<CastDiscoveryEvent>();
  auto events = std::make_shared<base::Receiver<mdns::BrowseEvent>>(std::move(*stream));
  base::spawn_thread([events, tx = std::move(tx)]() mutable { cast_browse_loop(std::move(*events), std::move(tx)); })
      .detach();
  return CastDiscovery{std::move(*browser), std::move(rx)};
}

}  // namespace core
