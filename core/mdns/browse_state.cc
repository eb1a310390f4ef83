#include "core/mdns/browse_state.h"

#include <algorithm>

namespace core::mdns {
namespace {

std::string rdata_key(const RecordData& data) {
  return std::visit(
      [](const auto& d) -> std::string {
        using D = std::decay_t<decltype(d)>;
        if constexpr (std::is_same_v<D, PtrData>) {
          return name_key(d.target);
        } else if constexpr (std::is_same_v<D, SrvData>) {
          return std::to_string(d.priority) + ' ' + std::to_string(d.weight) + ' ' + std::to_string(d.port) + ' ' +
                 name_key(d.target);
        } else if constexpr (std::is_same_v<D, TxtData>) {
          std::string k;
          for (const auto& s : d.strings) {
            k.push_back(static_cast<char>(s.size()));
            k += s;
          }
          return k;
        } else {
          return std::string(d.bytes.begin(), d.bytes.end());
        }
      },
      data);
}

// name = "<label>." + suffix, with a non-empty first label whose last dot is
// not an escaped one.
bool is_instance_of(const std::string& name, const std::string& suffix) {
  if (name.size() <= suffix.size() + 1) return false;
  if (name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) return false;
  const size_t dot = name.size() - suffix.size() - 1;
  if (name[dot] != '.') return false;
  size_t backslashes = 0;
  for (size_t i = dot; i > 0 && name[i - 1] == '\\'; --i) ++backslashes;
  if (backslashes % 2 != 0) return false;
  // Only one label in front of the service type.
  for (size_t i = 0; i < dot; ++i) {
    if (name[i] == '\\') {
      ++i;
    } else if (name[i] == '.') {
      return false;
    }
  }
  return true;
}

bool is_address(uint16_t type) { return type == rrtype::A || type == rrtype::AAAA; }

constexpr auto kGoodbyeDelay = std::chrono::seconds(1);
constexpr auto kFirstFollowUp = std::chrono::seconds(1);
constexpr auto kMaxFollowUp = std::chrono::seconds(60);
constexpr int kRefreshStages = 4;

}  // namespace

BrowseState::BrowseState(std::string service_type, BrowseLimits limits)
    : service_type_(std::move(service_type)), type_key_(name_key(service_type_)), limits_(limits) {}

bool BrowseState::relevant(const DnsRecord& r) const {
  if (r.klass != kClassIn) return false;
  switch (r.type) {
    case rrtype::PTR:
      return names_equal(r.name, service_type_) && is_instance_of(name_key(std::get<PtrData>(r.data).target), type_key_);
    case rrtype::SRV:
    case rrtype::TXT:
      return is_instance_of(name_key(r.name), type_key_);
    case rrtype::A:
    case rrtype::AAAA:
      // Only the hosts this browse's SRV records name.
      return srv_targets_.contains(name_key(r.name));
    default:
      return false;
  }
}

template <typename F>
void BrowseState::for_each_of(const std::string& key, uint16_t type, F f) const {
  for (auto it = cache_.lower_bound(KeyView{key, type, 0, std::string_view()});
       it != cache_.end() && std::get<0>(it->first) == key && std::get<1>(it->first) == type; ++it) {
    f(it->first, it->second);
  }
}

void BrowseState::set_expiry(Cache::iterator it, TimePoint expires) {
  by_expiry_.erase({it->second.expires, &it->first});
  it->second.expires = expires;
  by_expiry_.insert({expires, &it->first});
}

void BrowseState::set_received(Cache::iterator it, TimePoint received) {
  const bool evictable = by_received_.erase({it->second.received, &it->first}) > 0;
  it->second.received = received;
  if (evictable) by_received_.insert({received, &it->first});
}

void BrowseState::schedule_refresh(Cache::iterator it) {
  Entry& e = it->second;
  by_refresh_.erase({e.next_refresh, &it->first});
  if (e.record.ttl == 0 || e.refresh_stage >= kRefreshStages) return;
  const auto lifetime = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::seconds(e.record.ttl));
  e.next_refresh = e.received + lifetime * (80 + 5 * e.refresh_stage) / 100;
  by_refresh_.insert({e.next_refresh, &it->first});
}

void BrowseState::changed(const Key& key) {
  const auto& [name, type, ifindex, rdata] = key;
  switch (type) {
    case rrtype::PTR:
      dirty_.insert(rdata);
      break;
    case rrtype::SRV:
    case rrtype::TXT:
      dirty_.insert(name);
      break;
    default:
      if (auto t = srv_targets_.find(name); t != srv_targets_.end()) {
        for (const auto& [instance, count] : t->second) dirty_.insert(instance);
      }
  }
}

void BrowseState::erase(Cache::iterator it) {
  const Key& key = it->first;
  const Entry& e = it->second;
  by_expiry_.erase({e.expires, &key});
  by_received_.erase({e.received, &key});
  by_refresh_.erase({e.next_refresh, &key});
  const auto& [name, type, ifindex, rdata] = key;
  if (type == rrtype::PTR) {
    if (auto p = ptr_targets_.find(rdata); p != ptr_targets_.end()) {
      p->second.interfaces.erase(ifindex);
      if (p->second.interfaces.empty()) ptr_targets_.erase(p);
    }
  }
  changed(key);
  if (type == rrtype::SRV) {
    if (auto t = srv_targets_.find(name_key(std::get<SrvData>(e.record.data).target)); t != srv_targets_.end()) {
      if (auto n = t->second.find(name); n != t->second.end() && --n->second == 0) t->second.erase(n);
      if (t->second.empty()) srv_targets_.erase(t);
    }
  }
  cache_.erase(it);
}

bool BrowseState::make_room(const Key& incoming) {
  const auto& [name, type, ifindex, rdata] = incoming;
  if (type != rrtype::PTR) {
    // A bounded number per name and type; the one received longest ago goes.
    size_t count = 0;
    Cache::iterator oldest = cache_.end();
    for (auto it = cache_.lower_bound(KeyView{name, type, 0, std::string_view()});
         it != cache_.end() && std::get<0>(it->first) == name && std::get<1>(it->first) == type; ++it) {
      ++count;
      if (oldest == cache_.end() || it->second.received < oldest->second.received) oldest = it;
    }
    if (count >= limits_.max_per_name_and_type && oldest != cache_.end()) erase(oldest);
  }
  if (cache_.size() < limits_.max_records) return true;
  if (by_received_.empty()) return false;  // everything held stands behind a resolved instance
  erase(cache_.find(*by_received_.begin()->second));
  return true;
}

void BrowseState::pin(const Key& key) {
  if (++pin_counts_[key] != 1) return;
  if (auto it = cache_.find(key); it != cache_.end()) by_received_.erase({it->second.received, &it->first});
}

void BrowseState::unpin(const Key& key) {
  auto p = pin_counts_.find(key);
  if (p == pin_counts_.end() || --p->second > 0) return;
  pin_counts_.erase(p);
  if (auto it = cache_.find(key); it != cache_.end()) by_received_.insert({it->second.received, &it->first});
}

void BrowseState::insert(const DnsRecord& r, uint32_t ifindex, TimePoint now) {
  Key key{name_key(r.name), r.type, ifindex, rdata_key(r.data)};
  auto it = cache_.find(key);
  if (r.ttl == 0) {
    // Goodbye: keep the record one more second (RFC 6762 section 10.1).
    if (it != cache_.end()) {
      it->second.record.ttl = 0;
      set_expiry(it, std::min(it->second.expires, now + kGoodbyeDelay));
      schedule_refresh(it);
    }
    return;
  }
  if (r.cache_flush) {
    // A unique record replaces the other records of its name and type learnt
    // on this interface more than a second ago (RFC 6762 section 10.2).
    for (auto lo = cache_.lower_bound(KeyView{std::get<0>(key), r.type, ifindex, std::string_view()});
         lo != cache_.end() && std::get<0>(lo->first) == std::get<0>(key) && std::get<1>(lo->first) == r.type &&
         std::get<2>(lo->first) == ifindex;
         ++lo) {
      if (lo->first == key) continue;
      if (lo->second.received + kGoodbyeDelay <= now)
        set_expiry(lo, std::min(lo->second.expires, now + kGoodbyeDelay));
    }
  }
  DnsRecord kept = r;
  kept.ttl = static_cast<uint32_t>(std::min<int64_t>(r.ttl, limits_.max_ttl.count()));
  const TimePoint expires = now + std::chrono::seconds(kept.ttl);
  if (it != cache_.end()) {
    it->second.record = std::move(kept);
    set_received(it, now);
    set_expiry(it, expires);
    it->second.refresh_stage = 0;
    schedule_refresh(it);
    changed(it->first);
    return;
  }
  if (!make_room(key)) return;
  it = cache_.emplace(std::move(key), Entry{std::move(kept), now, expires, TimePoint{}, 0}).first;
  const Key& k = it->first;
  by_expiry_.insert({expires, &k});
  if (!pin_counts_.contains(k)) by_received_.insert({now, &k});
  schedule_refresh(it);
  if (r.type == rrtype::PTR) {
    auto& p = ptr_targets_[std::get<3>(k)];
    if (p.interfaces.empty()) p.fullname = std::get<PtrData>(r.data).target;
    p.interfaces.insert(ifindex);
  } else if (r.type == rrtype::SRV) {
    ++srv_targets_[name_key(std::get<SrvData>(r.data).target)][std::get<0>(k)];
  }
  changed(k);
}

void BrowseState::handle_message(const DnsMessage& m, uint32_t ifindex, TimePoint now) {
  if (!m.is_response() || m.opcode() != 0 || (m.flags & 0x000F) != 0) return;
  // Addresses last, so that an SRV record and its target's addresses may
  // come in one message in any order.
  for (const bool addresses : {false, true}) {
    for (const auto* section : {&m.answers, &m.additionals}) {
      for (const auto& r : *section) {
        if (is_address(r.type) == addresses && relevant(r)) insert(r, ifindex, now);
      }
    }
  }
}

void BrowseState::forget_interface(uint32_t ifindex) {
  std::vector<Cache::iterator> gone;
  for (auto it = cache_.begin(); it != cache_.end(); ++it) {
    if (std::get<2>(it->first) == ifindex) gone.push_back(it);
  }
  for (auto it : gone) erase(it);
}

const BrowseState::Entry* BrowseState::newest(const std::string& key, uint16_t type) const {
  const Entry* best = nullptr;
  for_each_of(key, type, [&](const Key&, const Entry& e) {
    if (!best || e.received > best->received) best = &e;
  });
  return best;
}

std::vector<ScopedAddress> BrowseState::addresses_of(const std::string& host_key) const {
  std::set<ScopedAddress> out;
  for (uint16_t type : {rrtype::A, rrtype::AAAA}) {
    for_each_of(host_key, type, [&](const Key& k, const Entry& e) {
      if (const auto* a = std::get_if<AData>(&e.record.data)) {
        out.insert({asio::ip::address_v4(a->bytes), std::get<2>(k)});
      } else if (const auto* a6 = std::get_if<AaaaData>(&e.record.data)) {
        out.insert({asio::ip::address_v6(a6->bytes), std::get<2>(k)});
      }
    });
  }
  return {out.begin(), out.end()};
}

std::optional<ServiceResolved> BrowseState::resolve(const std::string& key, const std::string& fullname) const {
  const Entry* srv = newest(key, rrtype::SRV);
  const Entry* txt = newest(key, rrtype::TXT);
  if (!srv || !txt) return std::nullopt;
  const auto& s = std::get<SrvData>(srv->record.data);
  if (s.target.empty() || s.target == ".") return std::nullopt;
  auto addresses = addresses_of(name_key(s.target));
  if (addresses.empty()) return std::nullopt;
  ServiceResolved r;
  r.service_type = service_type_;
  r.fullname = fullname;
  r.host = s.target;
  r.port = s.port;
  r.addresses = std::move(addresses);
  r.properties = txt_properties(std::get<TxtData>(txt->record.data));
  return r;
}

// A resolved instance stands on its PTR records, its SRV and TXT records and
// the addresses of the host its newest SRV record names.
void BrowseState::repin(Instance& inst, const std::string& key) {
  std::vector<Key> pins;
  if (inst.reported) {
    if (auto p = ptr_targets_.find(key); p != ptr_targets_.end()) {
      for (uint32_t ifindex : p->second.interfaces) pins.push_back(Key{type_key_, rrtype::PTR, ifindex, key});
    }
    auto collect = [&](const Key& k, const Entry&) { pins.push_back(k); };
    for_each_of(key, rrtype::SRV, collect);
    for_each_of(key, rrtype::TXT, collect);
    if (const Entry* srv = newest(key, rrtype::SRV)) {
      const auto host = name_key(std::get<SrvData>(srv->record.data).target);
      for_each_of(host, rrtype::A, collect);
      for_each_of(host, rrtype::AAAA, collect);
    }
  }
  if (pins == inst.pins) return;  // a re-announcement: same records
  for (const auto& k : pins) pin(k);
  for (const auto& k : inst.pins) unpin(k);
  inst.pins = std::move(pins);
}

std::vector<BrowseEvent> BrowseState::update(TimePoint now) {
  std::vector<BrowseEvent> events;
  if (!started_) {
    started_ = true;
    events.push_back(SearchStarted{service_type_});
  }
  while (!by_expiry_.empty() && by_expiry_.begin()->first <= now) {
    auto it = cache_.find(*by_expiry_.begin()->second);
    if (std::get<1>(it->first) == rrtype::SRV) srv_gone_.insert(std::get<0>(it->first));
    erase(it);
  }
  // An instance whose SRV records have all expired is gone, even while its
  // PTR record would live on for an hour: its PTR records go too.
  for (const auto& key : srv_gone_) {
    if (newest(key, rrtype::SRV)) continue;
    auto p = ptr_targets_.find(key);
    if (p == ptr_targets_.end()) continue;
    const auto interfaces = p->second.interfaces;
    for (uint32_t ifindex : interfaces) {
      if (auto it = cache_.find(KeyView{type_key_, rrtype::PTR, ifindex, key}); it != cache_.end()) erase(it);
    }
  }
  srv_gone_.clear();

  for (const auto& key : dirty_) {
    auto p = ptr_targets_.find(key);
    auto inst = instances_.find(key);
    if (p == ptr_targets_.end()) {
      if (inst != instances_.end()) {
        events.push_back(ServiceRemoved{service_type_, inst->second.fullname});
        for (const auto& k : inst->second.pins) unpin(k);
        instances_.erase(inst);
      }
      continue;
    }
    if (inst == instances_.end()) {
      inst = instances_.emplace(key, Instance{p->second.fullname, std::nullopt, {}}).first;
      events.push_back(ServiceFound{service_type_, p->second.fullname});
    }
    auto resolved = resolve(key, inst->second.fullname);
    if (resolved && resolved != inst->second.reported) {
      inst->second.reported = resolved;
      events.push_back(std::move(*resolved));
    }
    repin(inst->second, key);
  }
  dirty_.clear();
  return events;
}

std::vector<DnsQuestion> BrowseState::due_questions(TimePoint now) {
  std::set<std::pair<std::string, uint16_t>> wanted;
  std::map<std::pair<std::string, uint16_t>, std::string> names;
  auto want = [&](const std::string& name, uint16_t type) {
    auto k = std::make_pair(name_key(name), type);
    wanted.insert(k);
    names.emplace(k, name);
  };
  for (const auto& [key, inst] : instances_) {
    const Entry* srv = newest(key, rrtype::SRV);
    if (!srv) want(inst.fullname, rrtype::SRV);
    if (!newest(key, rrtype::TXT)) want(inst.fullname, rrtype::TXT);
    if (srv) {
      const auto& target = std::get<SrvData>(srv->record.data).target;
      if (addresses_of(name_key(target)).empty()) {
        want(target, rrtype::A);
        want(target, rrtype::AAAA);
      }
    }
  }
  // Follow-ups, each backing off on its own.
  std::vector<DnsQuestion> out;
  std::erase_if(asked_, [&](const auto& kv) { return !wanted.contains(kv.first); });
  for (const auto& k : wanted) {
    auto it = asked_.find(k);
    if (it == asked_.end()) {
      asked_.emplace(k, Asked{now, kFirstFollowUp});
    } else if (now >= it->second.last + it->second.interval) {
      it->second.last = now;
      it->second.interval = std::min(it->second.interval * 2, kMaxFollowUp);
    } else {
      continue;
    }
    out.push_back(DnsQuestion{names[k], k.second, kClassIn, false});
  }
  // Refreshes of the records this browse depends on.
  std::set<std::pair<std::string, uint16_t>> refresh;
  while (!by_refresh_.empty() && by_refresh_.begin()->first <= now) {
    auto it = cache_.find(*by_refresh_.begin()->second);
    Entry& e = it->second;
    const auto lifetime = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::seconds(e.record.ttl));
    while (e.refresh_stage < kRefreshStages && now >= e.received + lifetime * (80 + 5 * e.refresh_stage) / 100)
      ++e.refresh_stage;
    schedule_refresh(it);
    const auto& [nk, type, ifindex, rdata] = it->first;
    bool mine = type == rrtype::PTR || ((type == rrtype::SRV || type == rrtype::TXT) && instances_.contains(nk));
    if (is_address(type)) {
      if (auto t = srv_targets_.find(nk); t != srv_targets_.end()) {
        for (const auto& [instance, count] : t->second) mine = mine || instances_.contains(instance);
      }
    }
    if (mine) refresh.emplace(nk, type);
  }
  for (const auto& k : refresh) {
    if (wanted.contains(k)) continue;
    std::string name = k.first;
    if (k.first == type_key_) {
      name = service_type_;
    } else if (auto it = instances_.find(k.first); it != instances_.end()) {
      name = it->second.fullname;
    }
    out.push_back(DnsQuestion{name, k.second, kClassIn, false});
  }
  return out;
}

}  // namespace core::mdns
