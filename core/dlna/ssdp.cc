#include "core/dlna/ssdp.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <vector>

#include <asio/ip/address.hpp>

#include "base/text.h"
#include "base/utf8.h"
#include "core/dlna/upnp_xml.h"

namespace core::dlna {
namespace {

using base::ascii_iequals;

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Percent-encodes bytes outside printable ASCII and those in `extra`.
void encode_into(std::string& out, std::string_view in, std::string_view extra) {
  static const char* hex = "0123456789ABCDEF";
  for (char ch : in) {
    const auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c >= 0x7F || extra.find(ch) != std::string_view::npos) {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 0xF]);
    } else {
      out.push_back(ch);
    }
  }
}

std::string resolve_dot_segments(std::string_view path) {
  std::vector<std::string> out;
  size_t i = 1;  // path starts with '/'
  bool trailing = false;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string seg(path.substr(i, j - i));
    const bool last = j == path.size();
    if (seg == "." || ascii_iequals(seg, "%2e")) {
      trailing = last;
    } else if (seg == ".." || ascii_iequals(seg, ".%2e") || ascii_iequals(seg, "%2e.") || ascii_iequals(seg, "%2e%2e")) {
      if (!out.empty()) out.pop_back();
      trailing = last;
    } else {
      out.push_back(std::move(seg));
      trailing = false;
    }
    i = j + 1;
  }
  std::string result;
  for (const auto& s : out) result += "/" + s;
  if (trailing || result.empty()) result += "/";
  return result;
}

}  // namespace

std::string ssdp_search_request(std::string_view st, unsigned mx) {
  std::string r = "M-SEARCH * HTTP/1.1\r\nHost:239.255.255.250:1900\r\nMan:\"ssdp:discover\"\r\nST: ";
  r += st;
  r += "\r\nMX: " + std::to_string(mx) + "\r\n\r\n";
  return r;
}

base::Result<SsdpAnswer> parse_ssdp_answer(std::string_view d) {
  auto next_line = [&d](std::string_view& line) -> bool {
    if (d.empty()) return false;
    size_t nl = d.find('\n');
    if (nl == std::string_view::npos) nl = d.size();
    line = d.substr(0, nl);
    d.remove_prefix(std::min(d.size(), nl + 1));
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return true;
  };
  std::string_view line;
  if (!next_line(line)) return base::fail("empty SSDP answer");
  // "HTTP/1.1 200 OK"
  if (line.size() < 12 || line.substr(0, 7) != "HTTP/1." || line[8] != ' ')
    return base::fail("not an HTTP response: " + base::utf8::lossy(line.substr(0, 64)));
  const auto status = line.substr(9, 3);
  if (status != "200" || (line.size() > 12 && line[12] != ' '))
    return base::fail("SSDP answer with status " + base::utf8::lossy(status) + " instead of 200");
  SsdpAnswer a;
  bool have_location = false, have_st = false, have_usn = false;
  while (next_line(line)) {
    if (line.empty()) break;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return base::fail("malformed SSDP header line");
    const auto name = line.substr(0, colon);
    const auto value = trim_ows(line.substr(colon + 1));
    if (ascii_iequals(name, "location") && !have_location) {
      a.location = std::string(value);
      have_location = true;
    } else if (ascii_iequals(name, "st") && !have_st) {
      a.st = std::string(value);
      have_st = true;
    } else if (ascii_iequals(name, "usn") && !have_usn) {
      a.usn = std::string(value);
      have_usn = true;
    }
  }
  if (!have_location || a.location.empty()) return base::fail("SSDP answer without LOCATION");
  return a;
}

base::Result<std::string> canonical_description_url(std::string_view in) {
  // Leading and trailing blanks and control characters are not part of it;
  // tabs and line breaks inside are dropped.
  while (!in.empty() && static_cast<unsigned char>(in.front()) <= 0x20) in.remove_prefix(1);
  while (!in.empty() && static_cast<unsigned char>(in.back()) <= 0x20) in.remove_suffix(1);
  std::string s;
  for (char c : in) {
    if (c != '\t' && c != '\n' && c != '\r') s.push_back(c);
  }
  const auto bad = [&](const std::string& why) {
    return base::fail("invalid description URL \"" + base::utf8::lossy(s.substr(0, 200)) + "\": " + why);
  };
  const size_t colon = s.find(':');
  if (colon == std::string::npos) return bad("no scheme");
  if (lower(s.substr(0, colon)) != "http") return bad("not an http:// URL");
  std::string_view rest = std::string_view(s).substr(colon + 1);
  if (rest.size() < 2 || (rest[0] != '/' && rest[0] != '\\') || (rest[1] != '/' && rest[1] != '\\'))
    return bad("not an http:// URL");
  rest.remove_prefix(2);
  const size_t auth_end = rest.find_first_of("/\\?#");
  std::string_view authority = rest.substr(0, auth_end);
  std::string_view tail = auth_end == std::string_view::npos ? std::string_view() : rest.substr(auth_end);

  std::string out = "http://";
  const size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    const auto userinfo = authority.substr(0, at);
    const size_t pc = userinfo.find(':');
    const std::string_view userinfo_set = "\"#<>?`{}/:;=@[\\]^|";
    // An empty password is dropped, and so is a user info that is then
    // empty: "http://:@h/" is "http://h/", whose canonical form is itself.
    std::string info;
    encode_into(info, userinfo.substr(0, pc), userinfo_set);
    if (pc != std::string_view::npos && pc + 1 < userinfo.size()) {
      info.push_back(':');
      encode_into(info, userinfo.substr(pc + 1), userinfo_set);
    }
    if (!info.empty()) out += info + "@";
    authority.remove_prefix(at + 1);
  }
  std::string_view host_part = authority, port_part;
  if (!authority.empty() && authority.front() == '[') {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return bad("unterminated IPv6 address");
    host_part = authority.substr(0, close + 1);
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') return bad("bad port");
      port_part = authority.substr(close + 2);
    }
  } else if (const size_t pc = authority.rfind(':'); pc != std::string_view::npos) {
    host_part = authority.substr(0, pc);
    port_part = authority.substr(pc + 1);
  }
  if (host_part.empty()) return bad("no host");

  std::string host;
  asio::ip::address ip;
  bool is_ip = false;
  if (host_part.front() == '[') {
    asio::error_code ec;
    auto v6 = asio::ip::make_address_v6(std::string(host_part.substr(1, host_part.size() - 2)), ec);
    if (ec || v6.scope_id() != 0) return bad("bad IPv6 address");
    ip = v6;
    is_ip = true;
    host = "[" + v6.to_string() + "]";
  } else {
    host = lower(host_part);
    for (char c : host) {
      const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
      if (!ok) return bad("unsupported character in host");
    }
    if (host.find("..") != std::string::npos || host.front() == '.') return bad("bad host");
    // A last label made of digits (or hex) means an IPv4 address, which must
    // then be in the plain dotted form.
    std::string last = host;
    if (!last.empty() && last.back() == '.') last.pop_back();
    if (const size_t dot = last.rfind('.'); dot != std::string::npos) last = last.substr(dot + 1);
    const bool numeric = !last.empty() && last.find_first_not_of("0123456789") == std::string::npos;
    if (numeric || last.starts_with("0x")) {
      in_addr a4;
      if (inet_pton(AF_INET, host.c_str(), &a4) != 1) return bad("bad IPv4 address");
      ip = asio::ip::address_v4(ntohl(a4.s_addr));
      is_ip = true;
      host = ip.to_string();
    } else if (host == "localhost" || host == "localhost." || host.ends_with(".localhost") ||
               host.ends_with(".localhost.")) {
      return bad("loopback host");
    }
  }
  if (is_ip && never_a_device(ip)) return bad("loopback, unspecified, multicast or link-local host");
  out += host;
  if (!port_part.empty()) {
    if (port_part.size() > 5 || port_part.find_first_not_of("0123456789") != std::string_view::npos)
      return bad("bad port");
    const unsigned long port = std::stoul(std::string(port_part));
    if (port > 65535) return bad("bad port");
    if (port != 80) out += ":" + std::to_string(port);
  }

  std::string_view path = tail, query, fragment;
  bool has_query = false, has_fragment = false;
  if (const size_t h = path.find('#'); h != std::string_view::npos) {
    fragment = path.substr(h + 1);
    has_fragment = true;
    path = path.substr(0, h);
  }
  if (const size_t q = path.find('?'); q != std::string_view::npos) {
    query = path.substr(q + 1);
    has_query = true;
    path = path.substr(0, q);
  }
  std::string p(path);
  for (char& c : p) {
    if (c == '\\') c = '/';
  }
  if (p.empty()) p = "/";
  std::string encoded_path;
  encode_into(encoded_path, p, "\"#<>?`{}");
  out += resolve_dot_segments(encoded_path);
  if (has_query) {
    out.push_back('?');
    encode_into(out, query, "\"#<>'");
  }
  if (has_fragment) {
    out.push_back('#');
    encode_into(out, fragment, "\"<>`");
  }
  return out;
}

base::Result<std::string> parse_device_description(std::string_view xml) {
  pugi::xml_document doc;
  if (auto loaded = load_device_description(doc, xml); !loaded) return base::fail(std::move(loaded.error()));
  const auto device = child_element(doc.document_element(), "device");
  if (!device) return base::fail("device description has no device element");
  const auto name = child_element(device, "friendlyName");
  if (!name) return base::fail("device description has no friendlyName");
  return base::utf8::lossy(name.text().get());
}

base::Result<std::string> ssdp_answer_location(std::string_view datagram) {
  auto answer = parse_ssdp_answer(datagram);
  if (!answer) return tl::unexpected(std::move(answer.error()));
  return canonical_description_url(answer->location);
}

base::Result<DlnaDevice> fetch_device(const std::string& url, const asio::ip::address& source,
                                      const FetchLimits& limits) {
  try {
    auto xml = fetch_description(url, source, limits);
    if (!xml) return tl::unexpected(std::move(xml.error()));
    auto name = parse_device_description(*xml);
    if (!name) {
      return tl::unexpected(std::move(name.error())
                                .context("cannot read device description from " + base::utf8::lossy(url.substr(0, 200))));
    }
    return DlnaDevice{std::move(*name), url};
  } catch (const std::exception& e) {
    return base::fail(std::string("cannot resolve SSDP answer: ") + e.what());
  }
}

base::Result<DlnaDevice> resolve_ssdp_answer(std::string_view datagram, const asio::ip::address& source,
                                             const FetchLimits& limits) {
  try {
    auto url = ssdp_answer_location(datagram);
    if (!url) return tl::unexpected(std::move(url.error()));
    return fetch_device(*url, source, limits);
  } catch (const std::exception& e) {
    return base::fail(std::string("cannot resolve SSDP answer: ") + e.what());
  }
}

}  // namespace core::dlna
