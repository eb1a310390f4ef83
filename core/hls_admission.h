// Which connections the HLS server of a DLNA session takes: those from the
// renderer's own addresses (every address when none is known), at most a
// number at once from one address and a number in all.
//
// libmicrohttpd asks its accept policy whether to take a connection and
// then, on the same worker thread and before that thread does anything
// else, tells that the connection started; when it fails to set a
// connection up between the two (its memory pool cannot be had, say) it
// says nothing at all, neither start nor close. So `admit` reserves the
// connection's place as this thread's reservation, the start notice
// `claim`s it for the connection (which gives it back with `release` when
// it closes), and a reservation that the thread left unclaimed is given
// back by `settle`, which `admit` and the server's other callbacks on
// that thread call first.
//
//   auto refusal = admission.admit(address);      // accept policy
//   auto place = admission.claim();               // connection started
//   if (place) admission.release(*place);         // connection closed
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <asio/ip/address_v4.hpp>

namespace core {

// The rule that refused a connection.
enum class HlsRefusal { NotTheRenderer, AddressLimit, TotalLimit };

class HlsAdmission {
 public:
  // `renderer`: the addresses served (empty: every address); duplicates
  // are dropped, the order is kept for the refusal text.
  HlsAdmission(std::vector<asio::ip::address_v4> renderer, unsigned per_address_limit, unsigned connection_limit);
  ~HlsAdmission();
  HlsAdmission(const HlsAdmission&) = delete;
  HlsAdmission& operator=(const HlsAdmission&) = delete;

  // Takes a connection from `address` and reserves its place as this
  // thread's reservation, or says which rule refuses it. A reservation the
  // thread left unclaimed is settled first.
  std::optional<HlsRefusal> admit(const asio::ip::address_v4& address);
  // This thread's reservation, now the started connection's own; nullopt
  // when the thread has none.
  std::optional<asio::ip::address_v4> claim();
  // Gives back the place of a connection that closed.
  void release(const asio::ip::address_v4& address);
  // Gives back this thread's unclaimed reservation; true when there was
  // one (a connection admitted and then never started).
  bool settle();

  // Why `refusal` refused, for the log line: "only the renderer
  // (10.0.0.2, 10.0.0.3) is served", "16 connections from that address are
  // open (the limit)", "64 connections are open in all (the limit)".
  std::string reason(HlsRefusal refusal) const;

  // Places taken (reserved or claimed): from `address`, and in all.
  unsigned open_from(const asio::ip::address_v4& address) const;
  unsigned open_in_all() const;

 private:
  void give_back(uint32_t address);  // under mutex_

  std::vector<asio::ip::address_v4> renderer_;
  unsigned per_address_limit_;
  unsigned connection_limit_;
  mutable std::mutex mutex_;
  // One entry per address with a place taken: at most connection_limit_.
  std::map<uint32_t, unsigned> open_;
  unsigned open_in_all_ = 0;
};

}  // namespace core
