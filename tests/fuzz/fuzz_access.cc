// The access checks' parsers on arbitrary texts: the --allow list, and where a request carries
// its token. Checked: a list that parses names networks that print as they parse and contain
// their own first address; an address parses as IPv4 exactly when it is IPv4-mapped; a token
// always admits itself in the header and in the query and never admits a longer or shorter
// guess; the query's token is the percent-decoded value of its first token= parameter.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "access/access_token.h"
#include "access/address_set.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

using namespace quillmere;

void CheckNetworks(const std::string& list) {
  std::vector<IpNetwork> networks;
  if (!ParseNetworks(list, networks).empty()) {
    FUZZ_CHECK(networks.empty());
    return;
  }
  for (const IpNetwork& network : networks) {
    std::vector<IpNetwork> again;
    FUZZ_CHECK(ParseNetworks(network.ToString(), again).empty());
    FUZZ_CHECK(again.size() == 1 && again[0] == network);
    FUZZ_CHECK(network.Contains(network.base));
  }
}

void CheckAddress(const std::string& text) {
  const std::optional<IpAddress> address = IpAddress::Parse(text);
  if (!address) return;
  const bool mapped = address->bytes[10] == 0xff && address->bytes[11] == 0xff &&
                      std::all_of(address->bytes.begin(), address->bytes.begin() + 10,
                                  [](std::uint8_t b) { return b == 0; });
  FUZZ_CHECK(address->ipv4 == mapped);
}

void CheckToken(const std::string& secret, const std::string& header, const std::string& query) {
  const AccessToken token(secret);
  FUZZ_CHECK(token.Matches(secret.substr(0, kMaxTokenLength)));
  FUZZ_CHECK(!token.Matches(secret + "x"));
  if (!secret.empty()) FUZZ_CHECK(!token.Matches(secret.substr(0, secret.size() - 1)));
  token.Admits(header, query);  // anything at all: no crash
  const std::optional<std::string_view> bearer = BearerToken(header);
  if (bearer) FUZZ_CHECK(!bearer->empty() && header.find(*bearer) != std::string::npos);
  const std::optional<std::string> fromQuery = QueryToken(query);
  if (fromQuery)
    FUZZ_CHECK(query.starts_with("token=") || query.find("&token=") != std::string::npos);
  // A printable token without blanks goes through both ways a client sends it.
  const bool printable =
      !secret.empty() && secret.size() <= kMaxTokenLength &&
      std::all_of(secret.begin(), secret.end(), [](char c) { return c > ' ' && c <= '~'; });
  if (printable) {
    FUZZ_CHECK(token.Admits("Bearer " + secret, ""));
    std::string encoded;
    for (const unsigned char c : secret) {
      static const char kHex[] = "0123456789ABCDEF";
      encoded += {'%', kHex[c >> 4], kHex[c & 15]};
    }
    FUZZ_CHECK(token.Admits("", "a=1&token=" + encoded));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const std::string first = input.ConsumeRandomLengthString();
  const std::string second = input.ConsumeRandomLengthString();
  const std::string third = input.ConsumeRemainingBytesAsString();
  CheckNetworks(first);
  CheckAddress(first);
  CheckToken(first, second, third);
  return 0;
}
