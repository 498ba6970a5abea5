/*
 * Checks how the command line, with the optional configuration file text beneath it, becomes a
 * CommandLine: an action, the parsed options and an error message. The action says whether to run,
 * show help or the version, or stop with a command-line or configuration error. An option takes
 * its value as the next argument or after =. A repeated option keeps its last value, except for
 * lists, which add up. Rules that span options, such as the TLS pair and port clashes, are checked
 * against all the arguments. The file's settings come first, and the command line overrides them
 * option by option. File errors carry the file name and, where one line is at fault, its number.
 */
#include "app/options.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

namespace quillmere {
namespace {

// Copies the brace list into a vector of views, the form the parser is given here. The views point
// at the literals, which outlive the call.
CommandLine Parse(std::initializer_list<std::string_view> args) {
  const std::vector<std::string_view> list(args);
  return ParseCommandLine(list);
}

// Wraps each argument in single quotes and joins them with spaces, so {"--port", ""} reads
// '--port' ''. An empty argument therefore stays visible in a trace.
std::string Joined(std::initializer_list<std::string_view> args) {
  std::string text;
  // The separator goes in only once text holds something. An empty first argument still adds its
  // two quotes, so the next argument is still separated.
  for (std::string_view arg : args)
    text += std::string(text.empty() ? "" : " ") + "'" + std::string(arg) + "'";
  return text;
}

// The defaults are window mode, port 12345 on every IPv4 address, and no clock URL, log folder or
// TLS.
TEST(ParseCommandLine, NoArgumentsRunsTheWindowWithDefaults) {
  const CommandLine result = Parse({});
  EXPECT_EQ(result.action, CommandAction::kRun);
  EXPECT_FALSE(result.options.headless);
  EXPECT_EQ(result.options.port, 12345);
  EXPECT_EQ(result.options.bindAddress, "0.0.0.0");
  EXPECT_FALSE(result.options.clockUrl.has_value());
  EXPECT_FALSE(result.options.logDirectory.has_value());
  EXPECT_FALSE(result.options.tls.has_value()) << "HTTP only unless asked";
}

// TLS is on only when both a certificate and a key are given. Its port is 12346 unless --tls-port
// says otherwise.
TEST(ParseCommandLine, TlsOptions) {
  struct Case {
    std::initializer_list<std::string_view> args;
    std::string_view certificate;
    std::string_view key;
    // This is empty when the key needs no password file, so those rows compare against an absent
    // value.
    std::optional<std::string_view> passwordFile;
    std::uint16_t port;
    const char* why;
  };
  const Case cases[] = {
      {{"--tls-cert", "c.pem", "--tls-key", "k.pem"},
       "c.pem",
       "k.pem",
       {},
       12346,
       "the default port"},
      {{"--tls-key=k.pem", "--tls-port", "8443", "--tls-cert=c.pem"},
       "c.pem",
       "k.pem",
       {},
       8443,
       "in any order, values after ="},
      {{"--tls-cert", "c", "--tls-key", "k", "--tls-key-password-file", "/run/pw"},
       "c",
       "k",
       "/run/pw",
       12346,
       "an encrypted key"},
      {{"--port", "0", "--tls-port", "0", "--tls-cert", "c", "--tls-key", "k"},
       "c",
       "k",
       {},
       0,
       "both ports chosen by the system, as tests need"},
      {{"--port", "12346", "--tls-port", "12345", "--tls-cert", "c", "--tls-key", "k"},
       "c",
       "k",
       {},
       12345,
       "swapped ports"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Joined(c.args) + ": " + c.why);
    const CommandLine result = Parse(c.args);
    // Stopping on a wrong action avoids reading tls from a failed parse, and the parser's message
    // is printed to explain the failure.
    ASSERT_EQ(result.action, CommandAction::kRun) << result.error;
    ASSERT_TRUE(result.options.tls.has_value());
    EXPECT_EQ(result.options.tls->certificateFile, c.certificate);
    EXPECT_EQ(result.options.tls->keyFile, c.key);
    EXPECT_EQ(result.options.tls->keyPasswordFile, c.passwordFile);
    // In the swapped row, HTTPS takes 12345 and HTTP moves to 12346, so the two ports still differ
    // and the line is accepted.
    EXPECT_EQ(result.options.tls->port, c.port);
  }
}

// The log folder comes last and has a default, so most rows can leave it out and expect no folder.
struct GoodCase {
  std::initializer_list<std::string_view> args;
  bool headless;
  std::uint16_t port;
  std::string_view bind;
  std::optional<std::string_view> clockUrl;
  const char* why;
  std::optional<std::string_view> logDirectory = {};
};

TEST(ParseCommandLine, GoodOptions) {
  // Ports are tested at both ends of the range, 0 and 65535. --bind takes numeric addresses only,
  // and a clock URL's scheme is compared without regard to case.
  const GoodCase cases[] = {
      {{"--headless"}, true, 12345, "0.0.0.0", {}, "headless alone keeps the defaults"},
      {{"--port", "8080"}, false, 8080, "0.0.0.0", {}, "value as the next argument"},
      {{"--port=8080"}, false, 8080, "0.0.0.0", {}, "value after ="},
      {{"--port", "0"}, false, 0, "0.0.0.0", {}, "0 lets the system choose, as tests need"},
      {{"--port", "65535"}, false, 65535, "0.0.0.0", {}, "the highest port"},
      {{"--port", "1", "--port", "2"}, false, 2, "0.0.0.0", {}, "the last value wins"},
      {{"--bind", "127.0.0.1"}, false, 12345, "127.0.0.1", {}, "IPv4 loopback"},
      {{"--bind", "::1"}, false, 12345, "::1", {}, "IPv6 literals are accepted by the server"},
      {{"--clock-url", "http://127.0.0.1:8080/"},
       false,
       12345,
       "0.0.0.0",
       "http://127.0.0.1:8080/",
       "a local stand-in for the clock server"},
      {{"--clock-url=HTTPS://example.com"},
       false,
       12345,
       "0.0.0.0",
       "HTTPS://example.com",
       "the scheme is matched in any case"},
      {{"--headless", "--port", "0", "--bind", "127.0.0.1", "--clock-url", "http://h/"},
       true,
       0,
       "127.0.0.1",
       "http://h/",
       "all together, as the end-to-end tests run it"},
      {{"--log-dir", "/var/lib/quillmere"},
       false,
       12345,
       "0.0.0.0",
       {},
       "the folder of the systemd unit",
       "/var/lib/quillmere"},
      {{"--log-dir=logs", "--headless"},
       true,
       12345,
       "0.0.0.0",
       {},
       "a relative folder after =",
       "logs"},
  };
  for (const GoodCase& c : cases) {
    SCOPED_TRACE(Joined(c.args) + ": " + c.why);
    const CommandLine result = Parse(c.args);
    ASSERT_EQ(result.action, CommandAction::kRun) << result.error;
    EXPECT_EQ(result.options.headless, c.headless);
    EXPECT_EQ(result.options.port, c.port);
    EXPECT_EQ(result.options.bindAddress, c.bind);
    EXPECT_EQ(result.options.clockUrl, c.clockUrl);
    // A relative log folder is kept as written here; it becomes absolute only when the log folder
    // is chosen.
    EXPECT_EQ(result.options.logDirectory, c.logDirectory);
  }
}

// A command line the parser must refuse, together with the exact message it must give.
struct BadCase {
  std::initializer_list<std::string_view> args;
  std::string_view error;
};

// Each bad command line names what is wrong; main adds the usage and exits with 2.
TEST(ParseCommandLine, BadOptions) {
  // A port must be plain decimal digits. A sign, a leading space, a trailing letter, an empty
  // value or a number past 65535 all get the same message, even a number too long for any integer.
  // In "--port x --help" the bad port comes first, so it wins over the help request.
  const BadCase cases[] = {
      {{"--prot", "1"}, "unknown option '--prot'"},
      {{"-x"}, "unknown option '-x'"},
      {{"hello"}, "unexpected argument 'hello'"},
      {{"--port"}, "option '--port' needs a value"},
      {{"--headless", "--bind"}, "option '--bind' needs a value"},
      {{"--port", "x"}, "invalid port 'x': expected a number from 0 to 65535"},
      {{"--port", ""}, "invalid port '': expected a number from 0 to 65535"},
      {{"--port="}, "invalid port '': expected a number from 0 to 65535"},
      {{"--port", "65536"}, "invalid port '65536': expected a number from 0 to 65535"},
      {{"--port", "-1"}, "invalid port '-1': expected a number from 0 to 65535"},
      {{"--port", "+80"}, "invalid port '+80': expected a number from 0 to 65535"},
      {{"--port", "80x"}, "invalid port '80x': expected a number from 0 to 65535"},
      {{"--port", " 80"}, "invalid port ' 80': expected a number from 0 to 65535"},
      {{"--port", "99999999999999999999"},
       "invalid port '99999999999999999999': expected a number from 0 to 65535"},
      {{"--bind", "localhost"},
       "invalid bind address 'localhost': expected a numeric IPv4 or IPv6 address such as "
       "0.0.0.0 or ::1"},
      {{"--bind", "1.2.3"},
       "invalid bind address '1.2.3': expected a numeric IPv4 or IPv6 address such as 0.0.0.0 "
       "or ::1"},
      {{"--clock-url", "ftp://h/"},
       "invalid clock URL 'ftp://h/': expected an http:// or https:// URL such as "
       "http://example.com/"},
      {{"--clock-url", "http://"},
       "invalid clock URL 'http://': expected an http:// or https:// URL such as "
       "http://example.com/"},
      {{"--headless=yes"}, "option '--headless' takes no value"},
      {{"--log-dir"}, "option '--log-dir' needs a value"},
      {{"--log-dir="}, "invalid log folder '': expected the name of a folder"},
      {{"--port", "x", "--help"}, "invalid port 'x': expected a number from 0 to 65535"},
      {{"--tls-cert", "c.pem"}, "option '--tls-cert' needs '--tls-key'"},
      {{"--tls-key", "k.pem", "--tls-port", "1"}, "option '--tls-key' needs '--tls-cert'"},
      {{"--tls-port", "8443"}, "option '--tls-port' needs '--tls-cert' and '--tls-key'"},
      {{"--tls-key-password-file", "pw"},
       "option '--tls-key-password-file' needs '--tls-cert' and '--tls-key'"},
      {{"--tls-cert", "c", "--tls-key", "k", "--tls-port", "x"},
       "invalid TLS port 'x': expected a number from 0 to 65535"},
      {{"--tls-cert="}, "invalid TLS certificate file '': expected the name of a file"},
      {{"--tls-cert", "c", "--tls-key", ""},
       "invalid TLS key file '': expected the name of a file"},
      {{"--tls-key-password-file="}, "invalid key password file '': expected the name of a file"},
      {{"--tls-cert", "c", "--tls-key", "k", "--port", "12346"},
       "the HTTP and HTTPS ports are both 12346: give --port and --tls-port different numbers"},
      {{"--tls-cert"}, "option '--tls-cert' needs a value"},
      {{"--allow", "lan"},
       "invalid network 'lan': expected a numeric IPv4 or IPv6 address, with /BITS for a "
       "network"},
      {{"--allow", "10.0.0.0/8,10.1.0.0/33"},
       "invalid network '10.1.0.0/33': the prefix must be a number from 0 to 32"},
      {{"--token-file="}, "invalid token file '': expected the name of a file"},
      {{"--rate", "0"}, "invalid rate '0': expected a number from 1 to 1000000"},
      {{"--rate", "1.5"}, "invalid rate '1.5': expected a number from 1 to 1000000"},
      {{"--rate", "1000001"}, "invalid rate '1000001': expected a number from 1 to 1000000"},
      {{"--config", ""}, "invalid configuration file '': expected the name of a file"},
  };
  for (const BadCase& c : cases) {
    SCOPED_TRACE(Joined(c.args));
    const CommandLine result = Parse(c.args);
    // Each row must fail with kFail, the command-line error, and not kBadConfiguration.
    EXPECT_EQ(result.action, CommandAction::kFail);
    EXPECT_EQ(result.error, c.error);
  }
}

TEST(ParseCommandLine, AccessOptions) {
  const CommandLine none = Parse({});
  // With no --allow the list is empty, which is read as no restriction.
  EXPECT_TRUE(none.options.allow.empty()) << "everyone unless told";
  EXPECT_FALSE(none.options.tokenFile.has_value());
  EXPECT_FALSE(none.options.rate.has_value());

  // One --allow may hold a comma list with spaces after the commas, and a second --allow adds to
  // that list.
  const CommandLine result =
      Parse({"--allow", "192.168.1.0/24, ::1", "--allow=fd00::/8", "--token-file", "/etc/q/token",
             "--rate=20", "--config", "q.conf"});
  ASSERT_EQ(result.action, CommandAction::kRun) << result.error;
  std::vector<std::string> allowed;
  for (const IpNetwork& network : result.options.allow) allowed.push_back(network.ToString());
  // A single address becomes a network of all its bits, so ::1 prints as ::1/128.
  EXPECT_EQ(allowed, (std::vector<std::string>{"192.168.1.0/24", "::1/128", "fd00::/8"}))
      << "repeats add up";
  EXPECT_EQ(result.options.tokenFile, "/etc/q/token");
  EXPECT_EQ(result.options.rate, 20u);
  EXPECT_EQ(result.options.configFile, "q.conf");
}

// The name given here is the prefix of every configuration error message.
CommandLine ParseWithFile(std::initializer_list<std::string_view> args, std::string_view text) {
  const std::vector<std::string_view> list(args);
  return ParseCommandLine(list, ConfigText{"/etc/q.conf", std::string(text)});
}

// Every option but --config, --help and --version can be set in the file; the command line
// overrides the file option by option, a list included.
TEST(ParseCommandLine, ConfigurationFileUnderTheCommandLine) {
  // Covers the file syntax: whole-line # comments, blank lines, space around the key and the
  // value, a CRLF ending and no newline at the end. A # after a value stays part of the value.
  const std::string_view file =
      "# Quillmere\n"
      "\n"
      "  headless = yes\n"
      "port=8080\r\n"
      "bind = 127.0.0.1   \n"
      "allow = 10.0.0.0/8\n"
      "allow = ::1\n"
      "rate = 5\n"
      "token-file = /etc/q/token\n"
      "log-dir = /var/lib/quillmere # not a comment: part of the folder's name\n"
      "tls-cert = c.pem\n"
      "tls-key = k.pem";
  const CommandLine fromFile = ParseWithFile({}, file);
  ASSERT_EQ(fromFile.action, CommandAction::kRun) << fromFile.error;
  EXPECT_TRUE(fromFile.options.headless);
  EXPECT_EQ(fromFile.options.port, 8080);
  EXPECT_EQ(fromFile.options.bindAddress, "127.0.0.1");
  EXPECT_EQ(fromFile.options.allow.size(), 2u);
  EXPECT_EQ(fromFile.options.rate, 5u);
  EXPECT_EQ(fromFile.options.tokenFile, "/etc/q/token");
  EXPECT_EQ(fromFile.options.logDirectory,
            "/var/lib/quillmere # not a comment: part of the folder's name");
  ASSERT_TRUE(fromFile.options.tls.has_value());
  EXPECT_EQ(fromFile.options.tls->keyFile, "k.pem");

  // The command line's --allow replaces both file entries. Its --tls-key changes only the key,
  // leaving the file's certificate and rate in place.
  const CommandLine both = ParseWithFile(
      {"--port", "9090", "--allow", "192.168.0.0/16", "--tls-key", "other.pem"}, file);
  ASSERT_EQ(both.action, CommandAction::kRun) << both.error;
  EXPECT_EQ(both.options.port, 9090) << "the command line wins";
  ASSERT_EQ(both.options.allow.size(), 1u) << "the command line's list replaces the file's";
  EXPECT_EQ(both.options.allow[0].ToString(), "192.168.0.0/16");
  EXPECT_EQ(both.options.tls->keyFile, "other.pem");
  EXPECT_EQ(both.options.tls->certificateFile, "c.pem") << "the rest still from the file";
  EXPECT_EQ(both.options.rate, 5u);

  // Boolean values are words such as false or No, compared without regard to case.
  EXPECT_FALSE(ParseWithFile({}, "headless = false").options.headless);
  // The flag on the command line turns headless on, whatever the file says.
  EXPECT_TRUE(ParseWithFile({"--headless"}, "headless = No").options.headless);
  // With --help the file text is never parsed, so "junk" raises no error.
  EXPECT_EQ(ParseWithFile({"--help"}, "junk").action, CommandAction::kShowHelp)
      << "the file is not looked at";
}

TEST(ParseCommandLine, ABadConfigurationLineIsReportedWithItsNumber) {
  struct Case {
    std::initializer_list<std::string_view> args;
    std::string_view text;
    std::string_view error;
  };
  const Case cases[] = {
      {{}, "port = 8080\n\n# x\nprot = 1\n", "/etc/q.conf:4: unknown key 'prot'"},
      {{},
       "port 8080",
       "/etc/q.conf:1: expected 'key = value', such as 'port = 8080', not 'port 8080'"},
      {{}, "--port = 8080", "/etc/q.conf:1: unknown key '--port'"},
      {{}, "\nport = x", "/etc/q.conf:2: invalid port 'x': expected a number from 0 to 65535"},
      {{"--port", "1"},
       "port = x",
       "/etc/q.conf:1: invalid port 'x': expected a number from 0 to 65535"},
      {{},
       "headless = 1",
       "/etc/q.conf:1: invalid value '1' for 'headless': expected true, false, yes or no"},
      {{},
       "headless =",
       "/etc/q.conf:1: invalid value '' for 'headless': expected true, false, yes or no"},
      {{},
       "config = other.conf",
       "/etc/q.conf:1: key 'config' belongs on the command line (--config)"},
      {{}, "help = yes", "/etc/q.conf:1: key 'help' belongs on the command line (--help)"},
      {{},
       "allow = 10.0.0.1/8",
       "/etc/q.conf:1: invalid network '10.0.0.1/8': the address has bits set past the prefix "
       "(10.0.0.0/8 is the network)"},
      {{}, "tls-cert = c.pem", "/etc/q.conf: option '--tls-cert' needs '--tls-key'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::vector<std::string_view> args(c.args);
    const CommandLine result =
        ParseCommandLine(args, ConfigText{"/etc/q.conf", std::string(c.text)});
    EXPECT_EQ(result.action, CommandAction::kBadConfiguration);
    EXPECT_EQ(result.error, c.error);
  }
  // The command line's own mistakes come first, with the usage.
  const CommandLine commandLine = ParseWithFile({"--prot", "1"}, "prot = 1");
  // When both the command line and the file are bad, the command line's error is returned, as
  // kFail.
  EXPECT_EQ(commandLine.action, CommandAction::kFail);
  EXPECT_EQ(commandLine.error, "unknown option '--prot'");
  // A TLS pair left incomplete by the command line is a command-line error, even though a file is
  // given.
  const CommandLine conflict = ParseWithFile({"--tls-cert", "c.pem"}, "port = 1");
  EXPECT_EQ(conflict.action, CommandAction::kFail);
  EXPECT_EQ(conflict.error, "option '--tls-cert' needs '--tls-key'");
  // Headless from the file or the command line: the message then goes to standard error only.
  EXPECT_TRUE(ParseWithFile({}, "headless = true\nport = x").options.headless);
  // Without headless in the file it stays off. With headless set on a line before the bad one, as
  // above, it is already on when the error is returned.
  EXPECT_FALSE(ParseWithFile({}, "port = x").options.headless);
}

TEST(ParseCommandLine, HistoryOptions) {
  const CommandLine defaults = Parse({});
  // History is on by default, with a 1024 MiB limit and no file or day limit of its own.
  EXPECT_TRUE(defaults.options.history.enabled);
  EXPECT_EQ(defaults.options.history.file, std::nullopt);
  EXPECT_EQ(defaults.options.history.maxMb, 1024u);
  EXPECT_EQ(defaults.options.history.days, std::nullopt);

  const CommandLine chosen =
      Parse({"--history", "/srv/q/h.sqlite3", "--history-max-mb=1", "--history-days", "30"});
  ASSERT_EQ(chosen.action, CommandAction::kRun) << chosen.error;
  EXPECT_EQ(chosen.options.history.file, "/srv/q/h.sqlite3");
  EXPECT_EQ(chosen.options.history.maxMb, 1u);
  EXPECT_EQ(chosen.options.history.days, 30);
  EXPECT_FALSE(Parse({"--no-history"}).options.history.enabled);

  // The size runs from 1 to 1048576 MiB and the days from 1 to 36500. --history and --no-history
  // cannot both be given.
  const BadCase bad[] = {
      {{"--history="}, "invalid history file '': expected the name of a file"},
      {{"--history-max-mb", "0"}, "invalid history size '0': expected MiB from 1 to 1048576"},
      {{"--history-max-mb", "1048577"},
       "invalid history size '1048577': expected MiB from 1 to 1048576"},
      {{"--history-days", "x"}, "invalid history days 'x': expected a number from 1 to 36500"},
      {{"--no-history=1"}, "option '--no-history' takes no value"},
      {{"--no-history", "--history", "h"},
       "options '--history' and '--no-history' exclude each other"},
  };
  for (const BadCase& c : bad) {
    SCOPED_TRACE(Joined(c.args));
    EXPECT_EQ(Parse(c.args).error, c.error);
  }
}

TEST(ParseCommandLine, WebViewOptions) {
  const CommandLine defaults = Parse({});
  // The web view stays off until a port is given, and it listens on the IPv4 loopback address by
  // default.
  EXPECT_EQ(defaults.options.web.port, std::nullopt) << "off unless given";
  EXPECT_EQ(defaults.options.web.bindAddress, "127.0.0.1");
  EXPECT_EQ(defaults.options.web.tokenFile, std::nullopt);

  const CommandLine chosen =
      Parse({"--web-port", "8080", "--web-bind=::1", "--web-token-file", "/etc/q/web"});
  ASSERT_EQ(chosen.action, CommandAction::kRun) << chosen.error;
  EXPECT_EQ(chosen.options.web.port, 8080);
  EXPECT_EQ(chosen.options.web.bindAddress, "::1");
  EXPECT_EQ(chosen.options.web.tokenFile, "/etc/q/web");
  // Port 0 for both is not a clash, since 0 lets the system choose each port.
  EXPECT_EQ(Parse({"--web-port", "0", "--port", "0"}).action, CommandAction::kRun);

  const CommandLine fromFile =
      ParseCommandLine(std::vector<std::string_view>{"--web-port", "9000"},
                       ConfigText{"q.conf", "web-port = 8000\nweb-bind = 0.0.0.0\n"});
  ASSERT_EQ(fromFile.action, CommandAction::kRun) << fromFile.error;
  // The command line overrides the file's web port, while the file's bind address stays.
  EXPECT_EQ(fromFile.options.web.port, 9000) << "the command line wins";
  EXPECT_EQ(fromFile.options.web.bindAddress, "0.0.0.0");

  // The web port may not equal the message port, including the default 12345, nor the HTTPS port.
  const BadCase bad[] = {
      {{"--web-port", "65536"}, "invalid web port '65536': expected a number from 0 to 65535"},
      {{"--web-bind", "localhost"},
       "invalid web bind address 'localhost': expected a numeric IPv4 or IPv6 address such as "
       "127.0.0.1 or ::1"},
      {{"--web-token-file="}, "invalid web token file '': expected the name of a file"},
      {{"--web-port", "12345"},
       "the message port and the web view's port are both 12345: give --web-port another number"},
      {{"--web-port", "9", "--tls-cert", "c", "--tls-key", "k", "--tls-port", "9"},
       "the HTTPS port and the web view's port are both 9: give --web-port another number"},
  };
  for (const BadCase& c : bad) {
    SCOPED_TRACE(Joined(c.args));
    EXPECT_EQ(Parse(c.args).error, c.error);
  }
}

TEST(ParseCommandLine, HelpAndVersionStopParsing) {
  EXPECT_EQ(Parse({"--help"}).action, CommandAction::kShowHelp);
  EXPECT_EQ(Parse({"-h"}).action, CommandAction::kShowHelp);
  EXPECT_EQ(Parse({"--version"}).action, CommandAction::kShowVersion);
  // What comes after them is not looked at, as with most tools.
  EXPECT_EQ(Parse({"--help", "--port", "x"}).action, CommandAction::kShowHelp);
  // --version after another option still stops parsing, so the trailing "junk" is ignored.
  EXPECT_EQ(Parse({"--headless", "--version", "junk"}).action, CommandAction::kShowVersion);
  EXPECT_EQ(kVersionText, "Quillmere 1.0");
}

TEST(ParseCommandLine, MainArgumentsSkipTheProgramName) {
  const char* argv[] = {"quillmere", "--headless", "--port", "0"};
  // The count includes the program name, which the parser skips before reading options.
  const CommandLine result = ParseCommandLine(4, argv);
  EXPECT_EQ(result.action, CommandAction::kRun);
  EXPECT_TRUE(result.options.headless);
  EXPECT_EQ(result.options.port, 0);
}

// Each option, with its value placeholder, must appear somewhere in the usage text, and so must
// the history command line.
TEST(UsageText, NamesEveryOption) {
  const std::string usage = UsageText();
  for (std::string_view option :
       {"--headless", "--port N", "--bind ADDRESS", "--clock-url URL", "--log-dir DIR",
        "--tls-cert FILE", "--tls-key FILE", "--tls-port N", "--tls-key-password-file FILE",
        "--allow NETWORKS", "--token-file FILE", "--rate N", "--config FILE", "--history FILE",
        "--no-history", "--history-max-mb N", "--history-days N", "--web-port N",
        "--web-bind ADDRESS", "--web-token-file FILE", "quillmere history", "--help",
        "--version"}) {
    EXPECT_NE(usage.find(option), std::string::npos) << option;
  }
  // The text ends in a newline, so it can be printed as is.
  EXPECT_EQ(usage.back(), '\n');
}

}  // namespace
}  // namespace quillmere
