// Addresses and networks for --allow: IPv4 and IPv6 in one form, so one comparison serves both.
//
// An IPv4 address is kept as its IPv4-mapped IPv6 form (::ffff:a.b.c.d) and marked IPv4, and so
// is an IPv6 address in that range: a client that reaches a dual-stack socket over IPv4 shows
// as ::ffff:192.168.1.7 and is the same sender as 192.168.1.7. An IPv4 network matches only IPv4
// addresses, an IPv6 network only the other IPv6 ones (so ::/0 is every IPv6 address and no IPv4
// one). Pure; safe from any thread.
#ifndef QUILLMERE_ACCESS_ADDRESS_SET_H
#define QUILLMERE_ACCESS_ADDRESS_SET_H

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmere {

/// One numeric address.
struct IpAddress {
  std::array<std::uint8_t, 16> bytes{};  ///< IPv6 form; IPv4 as ::ffff:a.b.c.d
  bool ipv4 = false;

  /// "192.168.1.7", "::ffff:192.168.1.7" (IPv4 too), "fe80::1"; nothing for anything else
  /// (host names, zone suffixes, brackets).
  static std::optional<IpAddress> Parse(std::string_view text);

  friend bool operator==(const IpAddress&, const IpAddress&) = default;
};

/// One network: an address and how many of its leading bits must match.
struct IpNetwork {
  IpAddress base;      ///< the bits past the prefix are 0
  int prefixBits = 0;  ///< in the 128-bit form: 96 + n for an IPv4 network /n

  /// True when `address` lies in the network (and is of its kind, IPv4 or IPv6).
  bool Contains(const IpAddress& address) const;
  /// "192.168.1.0/24", "fd00::/8", "10.0.0.7/32".
  std::string ToString() const;

  friend bool operator==(const IpNetwork&, const IpNetwork&) = default;
};

/// Reads a comma-separated list of networks, each "ADDRESS/BITS" or a bare address (one host:
/// /32 or /128), blanks around the commas allowed, and appends them to `networks`. "" when
/// every one is good, else the error for the first bad one, e.g. "invalid network
/// '192.168.1.7/24': the address has bits set past the prefix (192.168.1.0/24 is the network)";
/// then nothing is appended.
/// ParseNetworks("10.0.0.0/8, ::1", list) appends 10.0.0.0/8 and ::1/128.
std::string ParseNetworks(std::string_view list, std::vector<IpNetwork>& networks);

/// True when some network of `networks` contains `address`.
bool AnyContains(const std::vector<IpNetwork>& networks, const IpAddress& address);

}  // namespace quillmere

#endif  // QUILLMERE_ACCESS_ADDRESS_SET_H
