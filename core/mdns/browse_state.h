// The record cache and instance tracking of one DNS-SD browse, without any
// I/O: the browser feeds it received messages and the clock, and takes from it
// the events to report and the questions to ask. Time is always passed in, so
// tests drive it with a fake clock.
//
// Anyone on the LAN can send records, so the cache decides what it keeps:
// only the records of this browse (the service type's PTR records, SRV and
// TXT records of its instances, and addresses of the hosts those SRV records
// name), lifetimes clamped, a bounded number of records per name and type,
// and the records behind a resolved instance are never evicted to make room.
// Every step costs a logarithm of the cache size, not a walk over it.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include <asio/ip/address.hpp>

#include "core/mdns/dns_message.h"

namespace core::mdns {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;

// An address together with the interface it was seen on.
struct ScopedAddress {
  asio::ip::address address;  // without a scope id
  uint32_t interface_index = 0;
  bool operator==(const ScopedAddress&) const = default;
  bool operator<(const ScopedAddress& o) const {
    return std::tie(address, interface_index) < std::tie(o.address, o.interface_index);
  }
};

struct SearchStarted {
  std::string service_type;
};
// An instance appeared (its PTR record), not yet resolved.
struct ServiceFound {
  std::string service_type;
  std::string fullname;
};
// An instance with its SRV target, port, addresses and TXT properties; sent
// whenever any of them changes while all are known.
struct ServiceResolved {
  std::string service_type;
  std::string fullname;
  std::string host;
  uint16_t port = 0;
  std::vector<ScopedAddress> addresses;  // sorted, never empty
  std::vector<TxtProperty> properties;   // in the order sent
  bool operator==(const ServiceResolved&) const = default;
};
// An instance went away: goodbye (TTL 0), expiry of its PTR or SRV record,
// or loss of its interface.
struct ServiceRemoved {
  std::string service_type;
  std::string fullname;
};
using BrowseEvent = std::variant<SearchStarted, ServiceFound, ServiceResolved, ServiceRemoved>;

struct BrowseLimits {
  // Records held at most; past it the unpinned record received longest ago
  // makes room, and when every record is pinned the new one is dropped.
  size_t max_records = 4096;
  // Records held per name and type (PTR records of the service type
  // excepted: there is one per instance); past it the oldest one goes.
  size_t max_per_name_and_type = 32;
  // Longest lifetime believed, whatever TTL a record carries.
  std::chrono::seconds max_ttl{4500};
};

class BrowseState {
 public:
  // `service_type` like "_googlecast._tcp.local.".
  explicit BrowseState(std::string service_type, BrowseLimits limits = {});

  const std::string& service_type() const { return service_type_; }

  // Takes the records of one received response. Queries and responses with
  // a non-zero rcode are ignored (known answers and errors are not facts).
  void handle_message(const DnsMessage& message, uint32_t interface_index, TimePoint now);
  // Forgets everything learnt on an interface (it went away, or changed its
  // addresses or carrier and counts as a new one).
  void forget_interface(uint32_t interface_index);
  // Drops expired records and reports what changed since the last call. An
  // instance whose last SRV record expired (its refresh queries went
  // unanswered) is removed, whatever its PTR record's lifetime.
  std::vector<BrowseEvent> update(TimePoint now);
  // Questions due now: follow-ups for instances not yet resolved (backing off
  // from 1 s to 60 s) and refreshes of records at 80, 85, 90 and 95 % of
  // their lifetime (RFC 6762 section 5.2).
  std::vector<DnsQuestion> due_questions(TimePoint now);

  size_t record_count() const { return cache_.size(); }
  size_t pinned_count() const { return cache_.size() - by_received_.size(); }
  size_t instance_count() const { return instances_.size(); }

 private:
  // (name key, type, interface, rdata key)
  using Key = std::tuple<std::string, uint16_t, uint32_t, std::string>;
  // Looks keys up without copying their texts.
  using KeyView = std::tuple<std::string_view, uint16_t, uint32_t, std::string_view>;
  struct KeyLess {
    using is_transparent = void;
    static KeyView view(const Key& k) { return {std::get<0>(k), std::get<1>(k), std::get<2>(k), std::get<3>(k)}; }
    static const KeyView& view(const KeyView& k) { return k; }
    template <typename A, typename B>
    bool operator()(const A& a, const B& b) const {
      return view(a) < view(b);
    }
  };
  // Index entries point at the keys held by the cache's nodes, which stay put.
  using Slot = std::pair<TimePoint, const Key*>;
  struct Entry {
    DnsRecord record;
    TimePoint received;
    TimePoint expires;
    TimePoint next_refresh;  // meaningful while refresh_stage < 4
    int refresh_stage = 0;
  };
  using Cache = std::map<Key, Entry, KeyLess>;
  struct Instance {
    std::string fullname;
    std::optional<ServiceResolved> reported;
    std::vector<Key> pins;
  };
  struct Asked {
    TimePoint last;
    std::chrono::seconds interval;
  };
  struct PtrTargets {
    std::string fullname;           // as first seen
    std::set<uint32_t> interfaces;  // where a PTR record names the instance
  };

  bool relevant(const DnsRecord& record) const;
  void insert(const DnsRecord& record, uint32_t interface_index, TimePoint now);
  void erase(Cache::iterator it);
  bool make_room(const Key& incoming);
  void set_expiry(Cache::iterator it, TimePoint expires);
  void set_received(Cache::iterator it, TimePoint received);
  void schedule_refresh(Cache::iterator it);
  void changed(const Key& key);
  void pin(const Key& key);
  void unpin(const Key& key);
  void repin(Instance& instance, const std::string& instance_key);

  template <typename F>
  void for_each_of(const std::string& name_key, uint16_t type, F f) const;
  const Entry* newest(const std::string& name_key, uint16_t type) const;
  std::vector<ScopedAddress> addresses_of(const std::string& host_key) const;
  std::optional<ServiceResolved> resolve(const std::string& instance_key, const std::string& fullname) const;

  std::string service_type_;
  std::string type_key_;
  BrowseLimits limits_;
  bool started_ = false;
  Cache cache_;
  std::set<Slot> by_expiry_;      // every record
  std::set<Slot> by_received_;    // unpinned records: eviction order
  std::set<Slot> by_refresh_;     // records with refreshes still to ask
  // Keys the resolved instances stand on, with the number of instances per
  // key; kept across an erase so that a record that comes back is pinned.
  std::map<Key, int, KeyLess> pin_counts_;
  std::map<std::string, PtrTargets> ptr_targets_;                      // instance key -> PTRs naming it
  std::map<std::string, std::map<std::string, size_t>> srv_targets_;  // host key -> instance key -> SRVs
  std::set<std::string> dirty_;      // instance keys whose records changed
  std::set<std::string> srv_gone_;   // instance keys that lost an SRV record to expiry
  std::map<std::string, Instance> instances_;  // by name key
  std::map<std::pair<std::string, uint16_t>, Asked> asked_;
};

}  // namespace core::mdns
