/*
 * Finds the IPv4 address to show for this machine from three sources: a resolver lookup of the
 * host name, the interface addresses from getifaddrs, and the default route's interface parsed
 * from the kernel's route table text. LocalIpv4Address gathers them, and ChooseLocalAddress ranks
 * them without touching the system, so it can be given fixed inputs. The interfaces and the route
 * table are read only when the lookup yields nothing but loopback addresses.
 */
#include "app/local_address.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <net/route.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>

namespace quillmere {
namespace {

std::string DottedDecimal(const in_addr& address) {
  char text[INET_ADDRSTRLEN];
  // An empty string on failure lets both callers drop the entry instead of storing a blank
  // address.
  return inet_ntop(AF_INET, &address, text, sizeof text) != nullptr ? text : "";
}

// The fields of one line, separated by blanks (a line end counts as one).
std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t start = 0;
  // Each pass skips the blanks before a field, then takes the field up to the next blank or the
  // end: " eth0\t0003\n" gives "eth0" and "0003".
  while (true) {
    start = line.find_first_not_of(" \t\r\n", start);
    if (start == std::string_view::npos) break;
    const std::size_t end = std::min(line.find_first_of(" \t\r\n", start), line.size());
    fields.push_back(line.substr(start, end - start));
    start = end;
  }
  return fields;
}

// A whole field as a number in `base`; nothing when it is not one.
std::optional<unsigned long> Number(std::string_view field, int base) {
  unsigned long value = 0;
  const char* const end = field.data() + field.size();
  const auto [stop, error] = std::from_chars(field.data(), end, value, base);
  // The whole field must be consumed: "0003x" stops early and "" gives nothing. A "0x" prefix
  // stops after the "0", so it gives nothing as well.
  if (field.empty() || error != std::errc() || stop != end) return std::nullopt;
  return value;
}

bool IsUsable(const InterfaceAddress& entry) {
  // Both the interface flag and the address range are checked, so a 127.x address on an interface
  // not flagged as loopback is skipped too.
  return entry.up && !entry.loopback && !IsLoopbackIpv4(entry.address);
}

}  // namespace

std::vector<std::string> Ipv4Addresses(std::string_view hostName) {
  if (hostName.empty()) return {};
  const std::string name(hostName);  // getaddrinfo wants a terminated string
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;  // one entry per address rather than one per socket type
  addrinfo* found = nullptr;
  if (getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0) return {};
  std::vector<std::string> addresses;
  for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_family != AF_INET || entry->ai_addr == nullptr) continue;
    std::string text =
        DottedDecimal(reinterpret_cast<const sockaddr_in*>(entry->ai_addr)->sin_addr);
    if (!text.empty()) addresses.push_back(std::move(text));
  }
  freeaddrinfo(found);
  return addresses;
}

std::string FirstIpv4Address(std::string_view hostName) {
  std::vector<std::string> addresses = Ipv4Addresses(hostName);
  return addresses.empty() ? std::string() : std::move(addresses.front());
}

bool IsLoopbackIpv4(std::string_view address) {
  in_addr parsed{};
  const std::string text(address);
  return inet_pton(AF_INET, text.c_str(), &parsed) == 1 && (ntohl(parsed.s_addr) >> 24) == 127;
}

std::vector<InterfaceAddress> InterfaceIpv4Addresses() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return {};
  std::vector<InterfaceAddress> addresses;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    // Entries without an address or with another family are skipped. An interface with several
    // IPv4 addresses yields one entry for each.
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
    InterfaceAddress address;
    address.interface = entry->ifa_name != nullptr ? entry->ifa_name : "";
    address.address =
        DottedDecimal(reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr);
    address.up = (entry->ifa_flags & IFF_UP) != 0;
    address.loopback = (entry->ifa_flags & IFF_LOOPBACK) != 0;
    if (!address.address.empty()) addresses.push_back(std::move(address));
  }
  freeifaddrs(list);
  return addresses;
}

std::string DefaultRouteInterface(std::string_view routeTable) {
  // The columns are found by their names in the first line, so that a kernel adding one does not
  // shift them.
  const std::size_t headerEnd = std::min(routeTable.find('\n'), routeTable.size());
  const std::vector<std::string_view> header = Fields(routeTable.substr(0, headerEnd));
  auto column = [&](std::string_view name) {
    return static_cast<std::size_t>(std::find(header.begin(), header.end(), name) - header.begin());
  };
  const std::size_t iface = column("Iface"), destination = column("Destination"),
                    flags = column("Flags"), metric = column("Metric"), mask = column("Mask");
  // column() gives header.size() for a missing name, so one absent column makes needed exceed the
  // header and the text is refused.
  const std::size_t needed = std::max({iface, destination, flags, metric, mask}) + 1;
  if (needed > header.size()) return {};

  std::string best;
  unsigned long bestMetric = std::numeric_limits<unsigned long>::max();
  std::size_t start = headerEnd;
  while (start < routeTable.size()) {
    // Each slice starts at the previous newline, which Fields treats as a blank. Searching from
    // start + 1 keeps the slice to one line. Short or non-numeric lines are skipped; they do not
    // end the scan.
    const std::size_t end = std::min(routeTable.find('\n', start + 1), routeTable.size());
    const std::vector<std::string_view> row = Fields(routeTable.substr(start, end - start));
    start = end;
    if (row.size() < needed) continue;
    const auto rowDestination = Number(row[destination], 16);
    const auto rowMask = Number(row[mask], 16);
    const auto rowFlags = Number(row[flags], 16);
    const auto rowMetric = Number(row[metric], 10);
    if (!rowDestination || !rowMask || !rowFlags || !rowMetric) continue;
    if (*rowDestination != 0 || *rowMask != 0 || (*rowFlags & RTF_UP) == 0) continue;
    // Only a strictly lower metric replaces the best, so the first of equal metrics stays.
    // best.empty() admits the first match even when its metric is the largest possible value.
    if (best.empty() || *rowMetric < bestMetric) {
      best = std::string(row[iface]);
      bestMetric = *rowMetric;
    }
  }
  return best;
}

std::string ChooseLocalAddress(std::span<const std::string> resolved,
                               std::span<const InterfaceAddress> interfaces,
                               std::string_view defaultRouteInterface) {
  for (const std::string& address : resolved) {
    if (!IsLoopbackIpv4(address)) return address;
  }
  if (!defaultRouteInterface.empty()) {
    for (const InterfaceAddress& entry : interfaces) {
      if (entry.interface == defaultRouteInterface && IsUsable(entry)) return entry.address;
    }
  }
  for (const InterfaceAddress& entry : interfaces) {
    if (IsUsable(entry)) return entry.address;
  }
  return resolved.empty() ? std::string() : resolved.front();
}

std::string LocalIpv4Address() {
  char name[256] = {};
  // The zeroed buffer and the one byte held back keep the name terminated even when it is cut to
  // fit.
  const std::vector<std::string> resolved =
      gethostname(name, sizeof name - 1) == 0 ? Ipv4Addresses(name) : std::vector<std::string>();
  // Only a lookup without a usable address needs the interfaces.
  if (std::any_of(resolved.begin(), resolved.end(),
                  [](const std::string& address) { return !IsLoopbackIpv4(address); })) {
    return ChooseLocalAddress(resolved, {}, {});
  }
  std::ostringstream routes;
  // An unreadable route file leaves the text empty, so no default interface is found and the
  // choice falls to the first usable interface.
  routes << std::ifstream("/proc/net/route").rdbuf();
  return ChooseLocalAddress(resolved, InterfaceIpv4Addresses(),
                            DefaultRouteInterface(routes.str()));
}

}  // namespace quillmere
