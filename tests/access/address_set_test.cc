/*
 * Tests IpAddress parsing, IpNetwork::Contains, and ParseNetworks with AnyContains. The Address
 * and Networks helpers parse their text and, when it does not parse, record a failure but let the
 * test go on. The cases fix the rules that matter most: IPv4-mapped IPv6 addresses equal their
 * IPv4 form, prefixes may end inside a byte, the two families never contain each other's
 * addresses, and a list that fails leaves the output vector untouched.
 */
#include "access/address_set.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillmere {
namespace {

// On a parse failure the default IpAddress is returned, so that the test can go on after the
// EXPECT has marked it failed.
IpAddress Address(std::string_view text) {
  const std::optional<IpAddress> address = IpAddress::Parse(text);
  EXPECT_TRUE(address.has_value()) << text;
  return address.value_or(IpAddress{});
}

std::vector<IpNetwork> Networks(std::string_view list) {
  std::vector<IpNetwork> networks;
  // ParseNetworks returns an empty string on success and the error text otherwise.
  EXPECT_EQ(ParseNetworks(list, networks), "") << list;
  return networks;
}

TEST(IpAddress, ParsesNumericAddressesOnly) {
  EXPECT_TRUE(Address("192.168.1.7").ipv4);
  EXPECT_FALSE(Address("fe80::1").ipv4);
  // A client on a dual-stack socket: the same sender as its IPv4 address.
  EXPECT_EQ(Address("::ffff:192.168.1.7"), Address("192.168.1.7"));
  // Rejected are host names, scope ids, brackets, trailing blanks, prefixes and an embedded NUL
  // byte, which the explicit length of 8 keeps in the view.
  for (std::string_view bad : std::initializer_list<std::string_view>{
           "", "localhost", "1.2.3", "[::1]", "fe80::1%eth0", "1.2.3.4 ", "1.2.3.4/8", "::1::2",
           std::string_view("1.2.3.4\0", 8)}) {
    EXPECT_FALSE(IpAddress::Parse(bad).has_value()) << bad;
  }
}

TEST(IpNetwork, Contains) {
  struct Case {
    std::string_view network;
    std::string_view address;
    bool contained;
    const char* why;
  };
  const Case cases[] = {
      {"192.168.1.0/24", "192.168.1.200", true, "inside"},
      {"192.168.1.0/24", "192.168.2.1", false, "next network"},
      {"192.168.1.0/24", "::ffff:192.168.1.9", true, "IPv4-mapped peer matches an IPv4 network"},
      {"10.0.0.7", "10.0.0.7", true, "a bare address is one host"},
      {"10.0.0.7", "10.0.0.8", false, "and only that host"},
      {"0.0.0.0/0", "203.0.113.9", true, "every IPv4 address"},
      {"0.0.0.0/0", "::1", false, "no IPv6 address is in an IPv4 network"},
      {"::/0", "2001:db8::1", true, "every IPv6 address"},
      {"::/0", "127.0.0.1", false, "IPv6's ::/0 holds no IPv4 address"},
      {"::ffff:10.0.0.0/104", "10.1.2.3", true, "an IPv4 network written as IPv6"},
      {"::1", "::1", true, "IPv6 loopback"},
      {"::1", "127.0.0.1", false, "is not IPv4's"},
      {"fd00::/8", "fdab:1::5", true, "unique local addresses"},
      {"fd00::/8", "fe80::5", false, "link-local is not in it"},
      {"172.16.0.0/12", "172.31.255.255", true, "a prefix off the byte boundary: last address"},
      {"172.16.0.0/12", "172.32.0.0", false, "and one past it"},
      {"2001:db8::/33", "2001:db8:7fff::1", true, "IPv6 off the byte boundary"},
      {"2001:db8::/33", "2001:db8:8000::1", false, "and one past it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.network) + " " + std::string(c.address) + ": " + c.why);
    const std::vector<IpNetwork> networks = Networks(c.network);
    // Each case lists a single network, so exactly one must come back.
    ASSERT_EQ(networks.size(), 1u);
    EXPECT_EQ(networks[0].Contains(Address(c.address)), c.contained);
  }
}

TEST(ParseNetworks, ListsAddUpAndReadBack) {
  std::vector<IpNetwork> networks = Networks("10.0.0.0/8, 192.168.0.0/16 ,::1");
  // A second call appends to the vector rather than replacing it, so four networks come back in
  // the order they were given.
  EXPECT_EQ(ParseNetworks("fd00::/8", networks), "");
  std::vector<std::string> texts;
  for (const IpNetwork& network : networks) texts.push_back(network.ToString());
  // A bare address reads back with its family's full prefix, as in ::1/128.
  EXPECT_EQ(texts,
            (std::vector<std::string>{"10.0.0.0/8", "192.168.0.0/16", "::1/128", "fd00::/8"}));
  EXPECT_TRUE(AnyContains(networks, Address("192.168.4.4")));
  EXPECT_FALSE(AnyContains(networks, Address("172.16.0.1")));
  // An empty list contains no address.
  EXPECT_FALSE(AnyContains({}, Address("10.0.0.1")));
}

TEST(ParseNetworks, ABadItemNamesItselfAndAddsNothing) {
  struct Case {
    std::string_view list;
    std::string_view error;
  };
  // An empty item, including the one left by a trailing comma, is an error. A prefix must be an
  // unsigned number within the family's width. An address with bits set past its prefix is
  // refused, and the message gives the network it would be.
  const Case cases[] = {
      {"", "invalid network '': expected a numeric IPv4 or IPv6 address, with /BITS for a network"},
      {"10.0.0.0/8,",
       "invalid network '': expected a numeric IPv4 or IPv6 address, with /BITS "
       "for a network"},
      {"lan",
       "invalid network 'lan': expected a numeric IPv4 or IPv6 address, with /BITS for a "
       "network"},
      {"10.0.0.0/33", "invalid network '10.0.0.0/33': the prefix must be a number from 0 to 32"},
      {"10.0.0.0/", "invalid network '10.0.0.0/': the prefix must be a number from 0 to 32"},
      {"10.0.0.0/+8", "invalid network '10.0.0.0/+8': the prefix must be a number from 0 to 32"},
      {"::/129", "invalid network '::/129': the prefix must be a number from 0 to 128"},
      {"192.168.1.7/24",
       "invalid network '192.168.1.7/24': the address has bits set past the prefix "
       "(192.168.1.0/24 is the network)"},
      {"fd00::1/8",
       "invalid network 'fd00::1/8': the address has bits set past the prefix (fd00::/8 is the "
       "network)"},
  };
  for (const Case& c : cases) {
    std::vector<IpNetwork> networks;
    EXPECT_EQ(ParseNetworks(c.list, networks), c.error) << c.list;
    // A failing list adds nothing, even when valid items come before the bad one.
    EXPECT_TRUE(networks.empty()) << c.list;
  }
}

}  // namespace
}  // namespace quillmere
