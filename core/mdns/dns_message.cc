#include "core/mdns/dns_message.h"

#include <cstring>
#include <unordered_map>

#include "base/text.h"

namespace core::mdns {
namespace {

constexpr size_t kMaxLabel = 63;

class Reader {
 public:
  explicit Reader(std::span<const uint8_t> p) : p_(p) {}

  size_t pos() const { return pos_; }
  size_t remaining() const { return p_.size() - pos_; }

  bool u8(uint8_t& v) {
    if (remaining() < 1) return false;
    v = p_[pos_++];
    return true;
  }
  bool u16(uint16_t& v) {
    if (remaining() < 2) return false;
    v = static_cast<uint16_t>((p_[pos_] << 8) | p_[pos_ + 1]);
    pos_ += 2;
    return true;
  }
  bool u32(uint32_t& v) {
    if (remaining() < 4) return false;
    v = (uint32_t{p_[pos_]} << 24) | (uint32_t{p_[pos_ + 1]} << 16) | (uint32_t{p_[pos_ + 2]} << 8) |
        uint32_t{p_[pos_ + 3]};
    pos_ += 4;
    return true;
  }
  uint8_t peek(size_t at) const { return p_[at]; }
  // `n` bytes as text; the caller has checked they are there.
  std::string_view take(size_t n) {
    std::string_view v(reinterpret_cast<const char*>(p_.data() + pos_), n);
    pos_ += n;
    return v;
  }
  bool bytes(uint8_t* out, size_t n) {
    if (remaining() < n) return false;
    if (n) std::memcpy(out, p_.data() + pos_, n);
    pos_ += n;
    return true;
  }

  // Reads a possibly compressed name at the current position. Every pointer
  // must point below the start of the labels it continues, so a chain of
  // pointers strictly descends and cannot loop. The text is built in a stack
  // buffer (at most 255 wire bytes, so at most 508 text bytes with escapes)
  // and copied once.
  bool name(std::string& out) {
    char text[2 * kMaxNameWireLength];
    size_t n = 0;
    size_t cur = pos_;
    size_t floor = pos_;  // pointers must land below this
    size_t end = 0;
    bool jumped = false;
    size_t wire_len = 0;
    for (;;) {
      if (cur >= p_.size()) return false;
      const uint8_t len = p_[cur];
      if ((len & 0xC0) == 0xC0) {
        if (cur + 1 >= p_.size()) return false;
        const size_t target = (size_t{len & 0x3Fu} << 8) | p_[cur + 1];
        if (target >= floor) return false;
        if (!jumped) end = cur + 2;
        jumped = true;
        floor = target;
        cur = target;
        continue;
      }
      if ((len & 0xC0) != 0) return false;  // extended label types are not supported
      if (len == 0) {
        if (!jumped) end = cur + 1;
        break;
      }
      if (cur + 1 + len > p_.size()) return false;
      wire_len += 1 + size_t{len};
      if (wire_len + 1 > kMaxNameWireLength) return false;
      const uint8_t* label = p_.data() + cur + 1;
      size_t plain = 0;
      while (plain < len && label[plain] != '.' && label[plain] != '\\') ++plain;
      std::memcpy(text + n, label, plain);
      n += plain;
      for (size_t i = plain; i < len; ++i) {
        const char c = static_cast<char>(label[i]);
        if (c == '.' || c == '\\') text[n++] = '\\';
        text[n++] = c;
      }
      text[n++] = '.';
      cur += 1 + size_t{len};
    }
    if (n == 0) text[n++] = '.';
    out.assign(text, n);
    pos_ = end;
    return true;
  }

 private:
  std::span<const uint8_t> p_;
  size_t pos_ = 0;
};

base::Result<void> read_record(Reader& r, DnsRecord& rec) {
  uint16_t klass = 0;
  uint16_t rdlen = 0;
  if (!r.name(rec.name)) return base::fail("bad record name");
  if (!r.u16(rec.type) || !r.u16(klass) || !r.u32(rec.ttl) || !r.u16(rdlen)) return base::fail("truncated record header");
  rec.klass = klass & 0x7FFF;
  rec.cache_flush = (klass & 0x8000) != 0;
  if (rdlen > r.remaining()) return base::fail("record data runs past the end of the message");
  const size_t end = r.pos() + rdlen;
  switch (rec.type) {
    case rrtype::PTR: {
      auto& d = rec.data.emplace<PtrData>();
      if (!r.name(d.target) || r.pos() != end) return base::fail("bad PTR record");
      break;
    }
    case rrtype::SRV: {
      auto& d = rec.data.emplace<SrvData>();
      if (!r.u16(d.priority) || !r.u16(d.weight) || !r.u16(d.port) || !r.name(d.target) || r.pos() != end)
        return base::fail("bad SRV record");
      break;
    }
    case rrtype::TXT: {
      auto& d = rec.data.emplace<TxtData>();
      size_t count = 0;
      for (size_t at = r.pos(); at < end; at += 1 + size_t{r.peek(at)}) ++count;
      d.strings.reserve(count);
      while (r.pos() < end) {
        uint8_t n = 0;
        r.u8(n);
        if (r.pos() + n > end) return base::fail("bad TXT record");
        // A lone empty string is how an empty TXT record is written.
        if (n) d.strings.emplace_back(r.take(n));
      }
      break;
    }
    case rrtype::A: {
      AData d;
      if (rdlen != 4) return base::fail("bad A record");
      r.bytes(d.bytes.data(), 4);
      rec.data = d;
      break;
    }
    case rrtype::AAAA: {
      AaaaData d;
      if (rdlen != 16) return base::fail("bad AAAA record");
      r.bytes(d.bytes.data(), 16);
      rec.data = d;
      break;
    }
    default: {
      OtherData d;
      d.bytes.resize(rdlen);
      r.bytes(d.bytes.data(), rdlen);
      rec.data = std::move(d);
    }
  }
  return {};
}

class Writer {
 public:
  std::vector<uint8_t> out;

  void u8(uint8_t v) { out.push_back(v); }
  void u16(uint16_t v) {
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
  }
  void u32(uint32_t v) {
    u16(static_cast<uint16_t>(v >> 16));
    u16(static_cast<uint16_t>(v));
  }

  bool name(std::string_view text) {
    auto labels = split_name(text);
    if (!labels) return false;
    size_t wire = 1;
    for (const auto& l : *labels) {
      if (l.empty() || l.size() > kMaxLabel) return false;
      wire += 1 + l.size();
    }
    if (wire > kMaxNameWireLength) return false;
    for (size_t i = 0; i < labels->size(); ++i) {
      std::string key;
      for (size_t j = i; j < labels->size(); ++j) {
        key += escape_label((*labels)[j]);
        key.push_back('.');
      }
      auto it = offsets_.find(key);
      if (it != offsets_.end()) {
        u16(static_cast<uint16_t>(0xC000 | it->second));
        return true;
      }
      if (out.size() < 0x3FFF) offsets_.emplace(std::move(key), static_cast<uint16_t>(out.size()));
      const auto& l = (*labels)[i];
      u8(static_cast<uint8_t>(l.size()));
      out.insert(out.end(), l.begin(), l.end());
    }
    u8(0);
    return true;
  }

 private:
  std::unordered_map<std::string, uint16_t> offsets_;
};

bool write_record(Writer& w, const DnsRecord& rec) {
  if (!w.name(rec.name)) return false;
  w.u16(rec.type);
  w.u16(static_cast<uint16_t>((rec.klass & 0x7FFF) | (rec.cache_flush ? 0x8000 : 0)));
  w.u32(rec.ttl);
  const size_t len_at = w.out.size();
  w.u16(0);
  const size_t start = w.out.size();
  const bool ok = std::visit(
      [&](const auto& d) -> bool {
        using D = std::decay_t<decltype(d)>;
        if constexpr (std::is_same_v<D, PtrData>) {
          return w.name(d.target);
        } else if constexpr (std::is_same_v<D, SrvData>) {
          w.u16(d.priority);
          w.u16(d.weight);
          w.u16(d.port);
          return w.name(d.target);
        } else if constexpr (std::is_same_v<D, TxtData>) {
          if (d.strings.empty()) w.u8(0);
          for (const auto& s : d.strings) {
            if (s.size() > 255) return false;
            w.u8(static_cast<uint8_t>(s.size()));
            w.out.insert(w.out.end(), s.begin(), s.end());
          }
          return true;
        } else {
          w.out.insert(w.out.end(), d.bytes.begin(), d.bytes.end());
          return true;
        }
      },
      rec.data);
  if (!ok) return false;
  const size_t len = w.out.size() - start;
  if (len > 0xFFFF) return false;
  w.out[len_at] = static_cast<uint8_t>(len >> 8);
  w.out[len_at + 1] = static_cast<uint8_t>(len);
  return true;
}

}  // namespace

base::Result<DnsMessage> parse_dns_message(std::span<const uint8_t> packet) {
  if (packet.size() > kMaxMessageSize) return base::fail("message too large");
  Reader r(packet);
  DnsMessage m;
  uint16_t qd = 0, an = 0, ns = 0, ar = 0;
  if (!r.u16(m.id) || !r.u16(m.flags) || !r.u16(qd) || !r.u16(an) || !r.u16(ns) || !r.u16(ar))
    return base::fail("truncated header");
  // Every question takes at least 5 bytes and every record at least 11, so
  // counts beyond what the message can hold are rejected before any work.
  if (size_t{qd} * 5 + (size_t{an} + ns + ar) * 11 > r.remaining()) return base::fail("counts exceed the message size");
  m.questions.reserve(qd);
  for (uint16_t i = 0; i < qd; ++i) {
    DnsQuestion q;
    uint16_t klass = 0;
    if (!r.name(q.name)) return base::fail("bad question name");
    if (!r.u16(q.type) || !r.u16(klass)) return base::fail("truncated question");
    q.klass = klass & 0x7FFF;
    q.unicast_response = (klass & 0x8000) != 0;
    m.questions.push_back(std::move(q));
  }
  auto section = [&](uint16_t count, std::vector<DnsRecord>& into) -> base::Result<void> {
    into.reserve(count);
    for (uint16_t i = 0; i < count; ++i) {
      auto done = read_record(r, into.emplace_back());
      if (!done) return done;
    }
    return {};
  };
  if (auto s = section(an, m.answers); !s) return tl::unexpected(std::move(s.error()));
  if (auto s = section(ns, m.authorities); !s) return tl::unexpected(std::move(s.error()));
  if (auto s = section(ar, m.additionals); !s) return tl::unexpected(std::move(s.error()));
  return m;
}

base::Result<std::vector<uint8_t>> write_dns_message(const DnsMessage& m) {
  if (m.questions.size() > 0xFFFF || m.answers.size() > 0xFFFF || m.authorities.size() > 0xFFFF ||
      m.additionals.size() > 0xFFFF)
    return base::fail("too many entries");
  Writer w;
  w.out.reserve(512);
  w.u16(m.id);
  w.u16(m.flags);
  w.u16(static_cast<uint16_t>(m.questions.size()));
  w.u16(static_cast<uint16_t>(m.answers.size()));
  w.u16(static_cast<uint16_t>(m.authorities.size()));
  w.u16(static_cast<uint16_t>(m.additionals.size()));
  for (const auto& q : m.questions) {
    if (!w.name(q.name)) return base::fail("name cannot be encoded: " + q.name);
    w.u16(q.type);
    w.u16(static_cast<uint16_t>((q.klass & 0x7FFF) | (q.unicast_response ? 0x8000 : 0)));
  }
  for (const auto* sec : {&m.answers, &m.authorities, &m.additionals}) {
    for (const auto& rec : *sec) {
      if (!write_record(w, rec)) return base::fail("record cannot be encoded: " + rec.name);
    }
  }
  if (w.out.size() > kMaxMessageSize) return base::fail("message too large");
  return std::move(w.out);
}

std::string name_key(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool names_equal(std::string_view a, std::string_view b) { return base::ascii_iequals(a, b); }

base::Result<std::vector<std::string>> split_name(std::string_view name) {
  std::vector<std::string> labels;
  if (name == "." || name.empty()) return labels;
  std::string cur;
  bool have = false;
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (c == '\\') {
      if (i + 1 >= name.size()) return base::fail("bad escape in name");
      cur.push_back(name[++i]);
      have = true;
    } else if (c == '.') {
      if (!have) return base::fail("empty label in name");
      labels.push_back(std::move(cur));
      cur.clear();
      have = false;
    } else {
      cur.push_back(c);
      have = true;
    }
  }
  if (have) labels.push_back(std::move(cur));
  return labels;
}

std::string escape_label(std::string_view label) {
  std::string out;
  out.reserve(label.size());
  for (char c : label) {
    if (c == '.' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

std::string first_label(std::string_view name) {
  std::string out;
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (c == '\\' && i + 1 < name.size()) {
      out.push_back(name[++i]);
    } else if (c == '.') {
      break;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::vector<TxtProperty> txt_properties(const TxtData& txt) {
  std::vector<TxtProperty> props;
  props.reserve(txt.strings.size());
  for (const auto& s : txt.strings) {
    const auto eq = s.find('=');
    if (eq == 0) continue;
    if (eq == std::string::npos) {
      props.push_back({s, std::nullopt});
    } else {
      props.push_back({s.substr(0, eq), s.substr(eq + 1)});
    }
  }
  return props;
}

}  // namespace core::mdns
