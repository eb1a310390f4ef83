// The IPv4 address of this machine that a DLNA renderer can reach: it goes
// into the stream URL and is the address the HLS server listens on.
//
// Two ways to find it: the address the kernel would send from to reach the
// renderer (a connected UDP socket, nothing sent), and, when that is not a
// private address, the `ip` command's list of addresses of physical-looking
// interfaces (`detect_lan_ipv4`).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/ip/address_v4.hpp>

#include "base/error.h"

namespace core {

// True for 10.0.0.0/8, 172.16.0.0/12 and 192.168.0.0/16.
bool is_private_ipv4(const asio::ip::address_v4& address);

// A strict dotted quad: four decimal parts of one to three digits, each at
// most 255, no leading zeros, nothing else, at most 15 characters.
std::optional<asio::ip::address_v4> parse_dotted_quad(std::string_view text);

// The LAN address chosen from the output of `ip -4 -o addr show scope global
// up`: private addresses of interfaces whose names do not look like
// loopback, VPN, bridge or container links, those named en*, wl* or eth*
// first, otherwise in output order. Fails with the no-candidate text.
base::Result<asio::ip::address_v4> choose_lan_ipv4(std::string_view ip_output);

// How a program ended, in the service's wording: "exit status: N" or
// "signal: N (SIGNAME)".
std::string describe_wait_status(int status);

// Runs `ip -4 -o addr show scope global up` (found through PATH; standard
// input from /dev/null, standard error discarded, no descriptor of the
// service inherited) and chooses from its output. Blocking: call it on the
// blocking pool.
base::Result<asio::ip::address_v4> detect_lan_ipv4();

// The source address the kernel would use to reach `peer` (UDP, nothing is
// sent); nullopt when there is no route.
std::optional<asio::ip::address_v4> route_source_ipv4(const asio::ip::address_v4& peer);

// The address to advertise to a renderer at `peer`: the route's source
// address when it is private, otherwise (and when `peer` is unknown)
// `detect_lan_ipv4`. Blocking.
base::Result<asio::ip::address_v4> lan_address_for(const std::optional<asio::ip::address_v4>& peer);

}  // namespace core
