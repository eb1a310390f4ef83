#include "core/mdns/browse_state.h"

#include <algorithm>
#include <set>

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

constexpr auto kGoodbyeDelay = std::chrono::seconds(1);
constexpr auto kFirstFollowUp = std::chrono::seconds(1);
constexpr auto kMaxFollowUp = std::chrono::seconds(60);

}  // namespace

BrowseState::BrowseState(std::string service_type, size_t max_records)
    : service_type_(std::move(service_type)), type_key_(name_key(service_type_)), max_records_(max_records) {}

bool BrowseState::relevant(const DnsRecord& r) const {
  if (r.klass != kClassIn) return false;
  switch (r.type) {
    case rrtype::PTR:
      return names_equal(r.name, service_type_);
    case rrtype::SRV:
    case rrtype::TXT:
      return is_instance_of(name_key(r.name), type_key_);
    case rrtype::A:
    case rrtype::AAAA:
      return true;
    default:
      return false;
  }
}

void BrowseState::evict_one() {
  auto victim = cache_.begin();
  for (auto it = cache_.begin(); it != cache_.end(); ++it) {
    if (it->second.expires < victim->second.expires) victim = it;
  }
  if (victim != cache_.end()) cache_.erase(victim);
}

void BrowseState::insert(const DnsRecord& r, uint32_t ifindex, TimePoint now) {
  Key key{name_key(r.name), r.type, ifindex, rdata_key(r.data)};
  auto it = cache_.find(key);
  if (r.ttl == 0) {
    // Goodbye: keep the record one more second (RFC 6762 section 10.1).
    if (it != cache_.end()) {
      it->second.record.ttl = 0;
      it->second.expires = std::min(it->second.expires, now + kGoodbyeDelay);
    }
    return;
  }
  if (r.cache_flush) {
    // A unique record replaces the other records of its name and type learnt
    // on this interface more than a second ago (RFC 6762 section 10.2).
    for (auto lo = cache_.lower_bound(Key{std::get<0>(key), r.type, 0, std::string()});
         lo != cache_.end() && std::get<0>(lo->first) == std::get<0>(key) && std::get<1>(lo->first) == r.type; ++lo) {
      if (std::get<2>(lo->first) != ifindex || lo->first == key) continue;
      if (lo->second.received + kGoodbyeDelay <= now)
        lo->second.expires = std::min(lo->second.expires, now + kGoodbyeDelay);
    }
  }
  const TimePoint expires = now + std::chrono::seconds(r.ttl);
  if (it != cache_.end()) {
    it->second.record = r;
    it->second.received = now;
    it->second.expires = expires;
    it->second.refresh_stage = 0;
    return;
  }
  if (cache_.size() >= max_records_) evict_one();
  cache_.emplace(std::move(key), Entry{r, now, expires, 0});
}

void BrowseState::handle_message(const DnsMessage& m, uint32_t ifindex, TimePoint now) {
  if (!m.is_response() || m.opcode() != 0) return;
  for (const auto* section : {&m.answers, &m.additionals}) {
    for (const auto& r : *section) {
      if (relevant(r)) insert(r, ifindex, now);
    }
  }
}

void BrowseState::forget_interface(uint32_t ifindex) {
  std::erase_if(cache_, [&](const auto& kv) { return std::get<2>(kv.first) == ifindex; });
}

const BrowseState::Entry* BrowseState::newest(const std::string& key, uint16_t type) const {
  const Entry* best = nullptr;
  for (auto it = cache_.lower_bound(Key{key, type, 0, std::string()});
       it != cache_.end() && std::get<0>(it->first) == key && std::get<1>(it->first) == type; ++it) {
    if (!best || it->second.received > best->received) best = &it->second;
  }
  return best;
}

std::vector<ScopedAddress> BrowseState::addresses_of(const std::string& host_key) const {
  std::set<ScopedAddress> out;
  for (uint16_t type : {rrtype::A, rrtype::AAAA}) {
    for (auto it = cache_.lower_bound(Key{host_key, type, 0, std::string()});
         it != cache_.end() && std::get<0>(it->first) == host_key && std::get<1>(it->first) == type; ++it) {
      const auto& data = it->second.record.data;
      if (const auto* a = std::get_if<AData>(&data)) {
        out.insert({asio::ip::address_v4(a->bytes), std::get<2>(it->first)});
      } else if (const auto* a6 = std::get_if<AaaaData>(&data)) {
        out.insert({asio::ip::address_v6(a6->bytes), std::get<2>(it->first)});
      }
    }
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

std::vector<BrowseEvent> BrowseState::update(TimePoint now) {
  std::vector<BrowseEvent> events;
  if (!started_) {
    started_ = true;
    events.push_back(SearchStarted{service_type_});
  }
  std::erase_if(cache_, [&](const auto& kv) { return kv.second.expires <= now; });

  // The instances currently pointed at by a PTR record of the service type.
  std::map<std::string, std::string> present;  // key -> fullname as first seen
  for (auto it = cache_.lower_bound(Key{type_key_, rrtype::PTR, 0, std::string()});
       it != cache_.end() && std::get<0>(it->first) == type_key_ && std::get<1>(it->first) == rrtype::PTR; ++it) {
    const auto& target = std::get<PtrData>(it->second.record.data).target;
    if (is_instance_of(name_key(target), type_key_)) present.emplace(name_key(target), target);
  }
  for (auto it = instances_.begin(); it != instances_.end();) {
    if (!present.contains(it->first)) {
      events.push_back(ServiceRemoved{service_type_, it->second.fullname});
      it = instances_.erase(it);
    } else {
      ++it;
    }
  }
  for (const auto& [key, fullname] : present) {
    auto [it, added] = instances_.try_emplace(key, Instance{fullname, std::nullopt});
    if (added) events.push_back(ServiceFound{service_type_, fullname});
    auto resolved = resolve(key, it->second.fullname);
    if (resolved && resolved != it->second.reported) {
      it->second.reported = resolved;
      events.push_back(std::move(*resolved));
    }
  }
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
  std::set<std::string> hosts;
  for (const auto& [key, inst] : instances_) {
    const Entry* srv = newest(key, rrtype::SRV);
    if (!srv) want(inst.fullname, rrtype::SRV);
    if (!newest(key, rrtype::TXT)) want(inst.fullname, rrtype::TXT);
    if (srv) {
      const auto& target = std::get<SrvData>(srv->record.data).target;
      hosts.insert(name_key(target));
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
  for (auto& [key, e] : cache_) {
    const auto& nk = std::get<0>(key);
    const auto type = std::get<1>(key);
    if (e.record.ttl == 0 || e.refresh_stage >= 4) continue;
    const bool mine = (type == rrtype::PTR && nk == type_key_) ||
                      ((type == rrtype::SRV || type == rrtype::TXT) && instances_.contains(nk)) ||
                      ((type == rrtype::A || type == rrtype::AAAA) && hosts.contains(nk));
    if (!mine) continue;
    const auto lifetime = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::seconds(e.record.ttl));
    bool due = false;
    while (e.refresh_stage < 4 && now >= e.received + lifetime * (80 + 5 * e.refresh_stage) / 100) {
      ++e.refresh_stage;
      due = true;
    }
    if (due) refresh.emplace(nk, type);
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
