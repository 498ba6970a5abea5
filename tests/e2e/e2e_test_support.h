// What the end-to-end tests send to the program and expect back (requests in raw bytes, the
// program's answer, its run-log lines) and the matchers they check with. Header only.
#ifndef QUILLMERE_TESTS_E2E_E2E_TEST_SUPPORT_H
#define QUILLMERE_TESTS_E2E_E2E_TEST_SUPPORT_H

#include <gmock/gmock.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "tests/e2e/quillmere_process.h"

namespace quillmere::e2e {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using namespace std::chrono_literals;

/// 你 in UTF-8 (as standard output shows it) and in GBK (as the program answers and logs it).
inline constexpr std::string_view kNiUtf8 = "\xE4\xBD\xA0";
inline constexpr std::string_view kNiGbk = "\xC4\xE3";

/// The answer the program gives to every request but HEAD and upgrades.
inline std::string Answer(std::string_view body, std::string_view connection = "keep-alive") {
  return "HTTP/1.1 200 OK\r\nAccept: text/plain, text/html\r\nContent-Type: text/plain; "
         "charset=GBK\r\nX-Content-Type-Options: nosniff\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: " + std::string(connection) + "\r\n\r\n" +
         std::string(body);
}

/// A GET of `target`; each of `extraHeaders` ends in CR LF.
inline std::string Get(std::string_view target, std::string_view extraHeaders = {}) {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: quillmere\r\n" +
         std::string(extraHeaders) + "\r\n";
}

/// A POST of `body` to /msg; each of `extraHeaders` ends in CR LF.
inline std::string Post(std::string_view body, std::string_view extraHeaders = {}) {
  return "POST /msg HTTP/1.1\r\nHost: quillmere\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n" + std::string(extraHeaders) + "\r\n" + std::string(body);
}

/// True when `request`, sent on a connection of its own to `port`, got a whole response.
inline bool Answered(std::uint16_t port, const std::string& request) {
  Connection connection(port);
  return connection.Send(request) && connection.ReadResponse().has_value();
}

/// One run-log line stamped by the test's clock server.
inline std::string LogLine(std::string_view message) {
  return std::string(ClockServer::kClockUnixTime) + "=" + std::string(message) + "\r\n";
}

}  // namespace quillmere::e2e

#endif  // QUILLMERE_TESTS_E2E_E2E_TEST_SUPPORT_H
