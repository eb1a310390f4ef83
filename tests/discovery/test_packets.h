// Builders of mDNS records and messages for the discovery tests, fuzz seeds
// and benchmarks.
#pragma once

#include <string>
#include <vector>

#include <asio/ip/address.hpp>

#include "core/mdns/dns_message.h"

namespace discovery_testing {

namespace m = core::mdns;

inline m::DnsRecord ptr(std::string name, std::string target, uint32_t ttl = 4500) {
  return {std::move(name), m::rrtype::PTR, m::kClassIn, false, ttl, m::PtrData{std::move(target)}};
}
inline m::DnsRecord srv(std::string name, std::string host, uint16_t port, uint32_t ttl = 120, bool flush = true) {
  return {std::move(name), m::rrtype::SRV, m::kClassIn, flush, ttl, m::SrvData{0, 0, port, std::move(host)}};
}
inline m::DnsRecord txt(std::string name, std::vector<std::string> strings, uint32_t ttl = 4500, bool flush = true) {
  return {std::move(name), m::rrtype::TXT, m::kClassIn, flush, ttl, m::TxtData{std::move(strings)}};
}
inline m::DnsRecord addr(std::string host, const std::string& ip, uint32_t ttl = 120, bool flush = true) {
  auto a = asio::ip::make_address(ip);
  if (a.is_v4()) return {std::move(host), m::rrtype::A, m::kClassIn, flush, ttl, m::AData{a.to_v4().to_bytes()}};
  return {std::move(host), m::rrtype::AAAA, m::kClassIn, flush, ttl, m::AaaaData{a.to_v6().to_bytes()}};
}
inline m::DnsMessage response(std::vector<m::DnsRecord> answers, std::vector<m::DnsRecord> additionals = {}) {
  m::DnsMessage msg;
  msg.flags = m::kFlagResponse | m::kFlagAuthoritative;
  msg.answers = std::move(answers);
  msg.additionals = std::move(additionals);
  return msg;
}

// A typical receiver announcement: PTR, SRV, TXT and A, as avahi sends it.
inline m::DnsMessage cast_announcement(const std::string& instance = "Living Room",
                                       const std::string& ip = "10.77.0.2") {
  const std::string type = "_googlecast._tcp.local.";
  const std::string full = m::escape_label(instance) + "." + type;
  return response({ptr(type, full), srv(full, "cc-1234.local.", 8009),
                   txt(full, {"id=3f1c2e0000400080000000000001", "cd=ABCDEF", "rm=", "ve=05", "md=Chromecast Ultra",
                              "ic=/setup/icon.png", "fn=" + instance, "ca=4101", "st=0", "bs=FA8FCA7EE8A7", "nf=1",
                              "rs="}),
                   addr("cc-1234.local.", ip)});
}

inline std::vector<uint8_t> bytes_of(const m::DnsMessage& msg) {
  auto b = m::write_dns_message(msg);
  return b ? *b : std::vector<uint8_t>{};
}

}  // namespace discovery_testing
