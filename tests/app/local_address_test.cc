#include "app/local_address.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <vector>

namespace quillmere {
namespace {

// No case needs a network: "localhost" comes from the local hosts file and the others are numeric
// or empty.
TEST(FirstIpv4Address, ResolvesWithoutTheNetwork) {
  struct {
    const char* host;
    const char* address;
    const char* why;
  } cases[] = {
      {"localhost", "127.0.0.1", "the hosts file names the loopback address"},
      {"10.1.2.3", "10.1.2.3", "a numeric address is its own first address"},
      {"::1", "", "an IPv6-only name has no IPv4 address"},
      {"", "", "an empty name resolves to nothing"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FirstIpv4Address(c.host), c.address) << c.host << ": " << c.why;
  }
}

// Every address whose first octet is 127 counts, not just 127.0.0.1. A 127 in any other place does
// not.
TEST(IsLoopbackIpv4, TheWholeLoopbackNetwork) {
  EXPECT_TRUE(IsLoopbackIpv4("127.0.0.1"));
  EXPECT_TRUE(IsLoopbackIpv4("127.0.1.1")) << "what Debian's hosts file gives the host name";
  EXPECT_TRUE(IsLoopbackIpv4("127.255.255.254"));
  EXPECT_FALSE(IsLoopbackIpv4("128.0.0.1"));
  EXPECT_FALSE(IsLoopbackIpv4("10.127.0.1"));
  EXPECT_FALSE(IsLoopbackIpv4("")) << "no address is not a loopback one";
}

// What a desktop with a wired and a wireless link, a container bridge and the loopback interface
// might list.
const InterfaceAddress kLo{"lo", "127.0.0.1", true, true};
// Going by the entries here, the fields are name, address, whether the interface is up, and
// whether it is flagged as loopback.
const InterfaceAddress kEth0{"eth0", "192.0.2.2", true, false};
const InterfaceAddress kWlan0{"wlan0", "198.51.100.7", true, false};
const InterfaceAddress kDocker0Down{"docker0", "172.17.0.1", false, false};
// The interface is not flagged loopback, but its address is in 127/8, so only the address check
// can reject it.
const InterfaceAddress kDummyLoopbackAddress{"dummy0", "127.0.0.2", true, false};

// The order the cases show: the lookup's first non-loopback address; else the default route's
// interface if it is up and not loopback; else the first up, non-loopback interface; else the
// lookup's first address even if loopback; else empty.
TEST(ChooseLocalAddress, LookupFirstThenDefaultRouteThenFirstUpInterface) {
  struct Case {
    std::vector<std::string> resolved;
    std::vector<InterfaceAddress> interfaces;
    std::string defaultRoute;
    std::string expected;
    const char* why;
  } cases[] = {
      {{"10.1.2.3"}, {kLo, kEth0}, "eth0", "10.1.2.3", "a usable lookup is shown as before"},
      {{"127.0.1.1", "10.1.2.3"},
       {kLo, kEth0},
       "eth0",
       "10.1.2.3",
       "the lookup's first non-loopback address beats the interfaces"},
      {{"127.0.1.1"}, {kLo, kEth0}, "eth0", "192.0.2.2", "Debian's hosts file: the interface"},
      {{"127.0.1.1"},
       {kLo, kEth0, kWlan0},
       "wlan0",
       "198.51.100.7",
       "the default route's interface, not merely the first one"},
      {{"127.0.1.1"},
       {kLo, kDocker0Down, kEth0},
       "docker0",
       "192.0.2.2",
       "a default route over an interface that is down does not count"},
      {{"127.0.1.1"},
       {kLo, kDocker0Down, kEth0},
       "",
       "192.0.2.2",
       "no default route: the first up, non-loopback interface"},
      {{"127.0.1.1"},
       {kLo, kEth0},
       "tun0",
       "192.0.2.2",
       "a default route over an interface without IPv4"},
      {{"127.0.1.1"},
       {kLo, kDummyLoopbackAddress, kEth0},
       "dummy0",
       "192.0.2.2",
       "a loopback address on another interface is still loopback"},
      {{"127.0.1.1"}, {kLo}, "", "127.0.1.1", "only loopback anywhere: the lookup's, as before"},
      {{"127.0.1.1"}, {}, "", "127.0.1.1", "interfaces unreadable: the lookup's address"},
      {{}, {kLo, kEth0}, "eth0", "192.0.2.2", "a name that does not resolve: the interface"},
      {{}, {kLo, kDocker0Down}, "", "", "nothing usable and no lookup: empty, as before"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ChooseLocalAddress(c.resolved, c.interfaces, c.defaultRoute), c.expected) << c.why;
  }
}

// A default route has Destination and Mask both 00000000 and the up bit (1) in Flags: 0003
// qualifies and 0002 does not. Among several default routes, the lowest Metric is chosen. A row
// with fewer than all the columns is ignored.
TEST(DefaultRouteInterface, ReadsTheRouteTable) {
  const std::string header =
      "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
  struct Case {
    std::string rows;
    std::string expected;
    const char* why;
  } cases[] = {
      {"eth0\t00000000\t010200C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n"
       "eth0\t000200C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n",
       "eth0", "the default route, beside the link's own network"},
      {"eth0\t000200C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n", "",
       "no default route at all"},
      {"wlan0\t00000000\t0164A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
       "eth0\t00000000\t010200C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n",
       "eth0", "two default routes: the lower metric wins"},
      {"eth0\t00000000\t010200C0\t0002\t0\t0\t0\t00000000\t0\t0\t0\n", "",
       "a default route that is not up"},
      {"eth0\t00000000\t010200C0\t0003\t0\t0\t0\t000000FF\t0\t0\t0\n", "",
       "destination 0 with a mask is not the default route"},
      {"eth0\t00000000\t010200C0\t0003\n", "", "a cut-off row is skipped"},
      {"eth0\t00000000\t010200C0\t0003\t0\t0\t0\t00000000\t0\t0\t0", "eth0",
       "the last row needs no line end"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DefaultRouteInterface(header + c.rows), c.expected) << c.why;
  }
  EXPECT_EQ(DefaultRouteInterface(""), "") << "an unreadable table";
  // Without the header naming the columns, rows are not interpreted at all, even one that looks
  // like a default route.
  EXPECT_EQ(DefaultRouteInterface("garbage\neth0 00000000 0 3 0 0 0 00000000\n"), "")
      << "a table without its column names";
}

// Whatever this machine looks like, the label gets a dotted IPv4 address or nothing, and a
// loopback address only when no interface offers anything better.
TEST(LocalIpv4Address, IsDottedDecimalAndNotLoopbackWhenAnInterfaceIsUp) {
  const std::string address = LocalIpv4Address();
  const std::vector<InterfaceAddress> interfaces = InterfaceIpv4Addresses();
  // The same rule the chooser applies: up, not flagged loopback, and not a 127/8 address.
  const bool usableInterface = std::any_of(interfaces.begin(), interfaces.end(), [](auto& entry) {
    return entry.up && !entry.loopback && !IsLoopbackIpv4(entry.address);
  });
  if (usableInterface) {
    EXPECT_FALSE(IsLoopbackIpv4(address)) << address;
  }
  // The loopback check runs before the skip, so a machine with a usable interface still fails if
  // it shows a 127/8 address.
  if (address.empty()) GTEST_SKIP() << "this machine offers no IPv4 address";
  in_addr parsed{};
  // inet_pton returns 1 only for a complete dotted-decimal IPv4 address.
  EXPECT_EQ(inet_pton(AF_INET, address.c_str(), &parsed), 1) << address;
}

}  // namespace
}  // namespace quillmere
