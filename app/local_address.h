// The machine's own IPv4 address, as the window shows it: the address other machines send to.
//
// The host name's lookup comes first. On a Debian desktop /etc/hosts maps the host name to a
// loopback address (127.0.1.1), which tells a sender nothing, so when the lookup yields only
// loopback addresses the label falls back to the interfaces: the one carrying the default route,
// else the first that is up.
#ifndef QUILLMERE_APP_LOCAL_ADDRESS_H
#define QUILLMERE_APP_LOCAL_ADDRESS_H

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillmere {

/// Every IPv4 address that resolving `hostName` yields, in dotted decimal and in the resolver's
/// order: "localhost" gives {"127.0.0.1"}, "10.1.2.3" gives itself. Empty when the name yields no
/// IPv4 address, fails to resolve or is empty. Blocks for the resolution; safe from any thread.
std::vector<std::string> Ipv4Addresses(std::string_view hostName);

/// The first of Ipv4Addresses(`hostName`); empty when there is none.
std::string FirstIpv4Address(std::string_view hostName);

/// True for an address in 127.0.0.0/8 ("127.0.1.1" included).
bool IsLoopbackIpv4(std::string_view address);

/// One IPv4 address of a network interface.
struct InterfaceAddress {
  std::string interface;  ///< its name, e.g. "eth0"
  std::string address;    ///< dotted decimal, e.g. "192.0.2.2"
  bool up = false;        ///< the interface is up (IFF_UP)
  bool loopback = false;  ///< the interface is a loopback one (IFF_LOOPBACK)
};

/// The IPv4 addresses of the machine's interfaces in the system's order (getifaddrs); empty when
/// they cannot be listed. Safe from any thread.
std::vector<InterfaceAddress> InterfaceIpv4Addresses();

/// The interface of the IPv4 default route in the text of /proc/net/route: among the routes that
/// are up with destination and mask 0, the one of lowest metric (the first of equal ones). Empty
/// when there is none or the text is not such a table. Pure.
/// Example: a row "eth0 00000000 0102000A 0003 0 0 100 00000000 0 0 0" gives "eth0".
std::string DefaultRouteInterface(std::string_view routeTable);

/// The address the label shows. In this order: the first non-loopback address of `resolved` (the
/// host name's lookup); the first address of `defaultRouteInterface` when that interface is up
/// and not a loopback one; the first up, non-loopback address of `interfaces`; the first of
/// `resolved` (a loopback address, as the lookup gave it); else empty. Pure.
std::string ChooseLocalAddress(std::span<const std::string> resolved,
                               std::span<const InterfaceAddress> interfaces,
                               std::string_view defaultRouteInterface);

/// ChooseLocalAddress over the lookup of the local host's own name (gethostname), the machine's
/// interfaces and the default route of /proc/net/route. Blocks for the lookup; safe from any
/// thread.
std::string LocalIpv4Address();

}  // namespace quillmere

#endif  // QUILLMERE_APP_LOCAL_ADDRESS_H
