#include "access/address_set.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cstring>

namespace quillmere {
namespace {

constexpr std::array<std::uint8_t, 12> kMappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
constexpr int kMappedBits = 96;

bool IsMapped(const std::array<std::uint8_t, 16>& bytes) {
  return std::memcmp(bytes.data(), kMappedPrefix.data(), kMappedPrefix.size()) == 0;
}

// True when the first `bits` bits of `a` and `b` are equal.
bool LeadingBitsEqual(const std::array<std::uint8_t, 16>& a, const std::array<std::uint8_t, 16>& b,
                      int bits) {
  const int whole = bits / 8;
  if (std::memcmp(a.data(), b.data(), static_cast<std::size_t>(whole)) != 0) return false;
  if (bits % 8 == 0) return true;
  const auto mask = static_cast<std::uint8_t>(0xff << (8 - bits % 8));
  return (a[whole] & mask) == (b[whole] & mask);
}

// `bytes` with every bit past the first `bits` cleared.
std::array<std::uint8_t, 16> Masked(std::array<std::uint8_t, 16> bytes, int bits) {
  for (int i = 0; i < 16; ++i) {
    const int kept = std::clamp(bits - 8 * i, 0, 8);
    bytes[i] &= static_cast<std::uint8_t>(0xff00 >> kept);
  }
  return bytes;
}

std::string_view Trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// One network; "" or the reason it is not one.
std::string ParseNetwork(std::string_view text, IpNetwork& network) {
  const auto slash = text.find('/');
  const std::optional<IpAddress> address = IpAddress::Parse(text.substr(0, slash));
  if (!address) return "expected a numeric IPv4 or IPv6 address, with /BITS for a network";
  // Written as IPv4, the prefix counts IPv4's 32 bits; written as IPv6, all 128.
  const bool writtenAsIpv4 = text.substr(0, slash).find(':') == std::string_view::npos;
  const int maxBits = writtenAsIpv4 ? 32 : 128;
  int bits = maxBits;
  if (slash != std::string_view::npos) {
    const std::string_view digits = text.substr(slash + 1);
    const char* const end = digits.data() + digits.size();
    const auto [stop, error] = std::from_chars(digits.data(), end, bits);
    if (digits.empty() || error != std::errc() || stop != end || bits < 0 || bits > maxBits) {
      return "the prefix must be a number from 0 to " + std::to_string(maxBits);
    }
  }
  network.prefixBits = writtenAsIpv4 ? kMappedBits + bits : bits;
  network.base = *address;
  // ::ffff:0:0/96 and the networks inside it are IPv4 networks; a wider one is IPv6.
  network.base.ipv4 = address->ipv4 && network.prefixBits >= kMappedBits;
  network.base.bytes = Masked(address->bytes, network.prefixBits);
  if (network.base.bytes != address->bytes) {
    return "the address has bits set past the prefix (" + network.ToString() + " is the network)";
  }
  return {};
}

}  // namespace

std::optional<IpAddress> IpAddress::Parse(std::string_view text) {
  char buffer[INET6_ADDRSTRLEN];
  if (text.empty() || text.size() >= sizeof buffer || text.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  std::memcpy(buffer, text.data(), text.size());
  buffer[text.size()] = '\0';
  IpAddress address;
  if (inet_pton(AF_INET, buffer, address.bytes.data() + 12) == 1) {
    std::memcpy(address.bytes.data(), kMappedPrefix.data(), kMappedPrefix.size());
    address.ipv4 = true;
    return address;
  }
  if (inet_pton(AF_INET6, buffer, address.bytes.data()) != 1) return std::nullopt;
  address.ipv4 = IsMapped(address.bytes);
  return address;
}

bool IpNetwork::Contains(const IpAddress& address) const {
  return address.ipv4 == base.ipv4 && LeadingBitsEqual(address.bytes, base.bytes, prefixBits);
}

std::string IpNetwork::ToString() const {
  char text[INET6_ADDRSTRLEN] = "";
  if (base.ipv4) {
    inet_ntop(AF_INET, base.bytes.data() + 12, text, sizeof text);
    return std::string(text) + "/" + std::to_string(prefixBits - kMappedBits);
  }
  inet_ntop(AF_INET6, base.bytes.data(), text, sizeof text);
  return std::string(text) + "/" + std::to_string(prefixBits);
}

std::string ParseNetworks(std::string_view list, std::vector<IpNetwork>& networks) {
  std::vector<IpNetwork> parsed;
  for (std::size_t start = 0;;) {
    const std::size_t comma = list.find(',', start);
    const std::string_view item = Trimmed(list.substr(start, comma - start));
    IpNetwork network;
    if (std::string reason = ParseNetwork(item, network); !reason.empty()) {
      return "invalid network '" + std::string(item) + "': " + reason;
    }
    parsed.push_back(network);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  networks.insert(networks.end(), parsed.begin(), parsed.end());
  return {};
}

bool AnyContains(const std::vector<IpNetwork>& networks, const IpAddress& address) {
  for (const IpNetwork& network : networks) {
    if (network.Contains(address)) return true;
  }
  return false;
}

}  // namespace quillmere
