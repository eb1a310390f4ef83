// The record cache and instance tracking of one DNS-SD browse, without any
// I/O: the browser feeds it received messages and the clock, and takes from it
// the events to report and the questions to ask. Time is always passed in, so
// tests drive it with a fake clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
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
// An instance went away: goodbye (TTL 0), expiry or loss of its interface.
struct ServiceRemoved {
  std::string service_type;
  std::string fullname;
};
using BrowseEvent = std::variant<SearchStarted, ServiceFound, ServiceResolved, ServiceRemoved>;

class BrowseState {
 public:
  // `service_type` like "_googlecast._tcp.local."; `max_records` bounds the cache.
  explicit BrowseState(std::string service_type, size_t max_records = 4096);

  const std::string& service_type() const { return service_type_; }

  // Takes the records of one received response. Queries are ignored (their
  // known answers are not facts).
  void handle_message(const DnsMessage& message, uint32_t interface_index, TimePoint now);
  // Forgets everything learnt on an interface that went away.
  void forget_interface(uint32_t interface_index);
  // Drops expired records and reports what changed since the last call.
  std::vector<BrowseEvent> update(TimePoint now);
  // Questions due now: follow-ups for instances not yet resolved (backing off
  // from 1 s to 60 s) and refreshes of records at 80, 85, 90 and 95 % of
  // their lifetime (RFC 6762 section 5.2).
  std::vector<DnsQuestion> due_questions(TimePoint now);

  size_t record_count() const { return cache_.size(); }

 private:
  // (name key, type, interface, rdata key)
  using Key = std::tuple<std::string, uint16_t, uint32_t, std::string>;
  struct Entry {
    DnsRecord record;
    TimePoint received;
    TimePoint expires;
    int refresh_stage = 0;
  };
  struct Instance {
    std::string fullname;
    std::optional<ServiceResolved> reported;
  };
  struct Asked {
    TimePoint last;
    std::chrono::seconds interval;
  };

  bool relevant(const DnsRecord& record) const;
  void insert(const DnsRecord& record, uint32_t interface_index, TimePoint now);
  void evict_one();
  const Entry* newest(const std::string& name_key, uint16_t type) const;
  std::vector<ScopedAddress> addresses_of(const std::string& host_key) const;
  std::optional<ServiceResolved> resolve(const std::string& instance_key, const std::string& fullname) const;

  std::string service_type_;
  std::string type_key_;
  size_t max_records_;
  bool started_ = false;
  std::map<Key, Entry> cache_;
  std::map<std::string, Instance> instances_;  // by name key
  std::map<std::pair<std::string, uint16_t>, Asked> asked_;
};

}  // namespace core::mdns
