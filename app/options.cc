#include "app/options.h"

#include <arpa/inet.h>

#include <charconv>
#include <optional>
#include <string>
#include <vector>

#include "text/ascii.h"

namespace quillmere {
namespace {

std::string Quoted(std::string_view text) {
  return "'" + std::string(text) + "'";
}

bool IsNumericAddress(const std::string& address) {
  unsigned char buffer[16];
  return inet_pton(AF_INET, address.c_str(), buffer) == 1 ||
         inet_pton(AF_INET6, address.c_str(), buffer) == 1;
}

// "http://" or "https://" in any case, followed by at least a host.
bool IsWebUrl(std::string_view url) {
  auto startsWithNoCase = [&](std::string_view prefix) {
    return url.size() > prefix.size() && StartsWithIgnoreAsciiCase(url, prefix);
  };
  return startsWithNoCase("http://") || startsWithNoCase("https://");
}

// A port number, 0 to 65535, in plain decimal digits.
std::optional<std::uint16_t> ParsePort(std::string_view value) {
  unsigned port = 0;
  const char* const end = value.data() + value.size();
  const auto [stop, error] = std::from_chars(value.data(), end, port);
  if (value.empty() || error != std::errc() || stop != end || port > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(port);
}

// A whole number from `low` to `high` in plain decimal digits.
std::optional<std::uint64_t> ParseCount(std::string_view value, std::uint64_t low,
                                        std::uint64_t high) {
  std::uint64_t number = 0;
  const char* const end = value.data() + value.size();
  const auto [stop, error] = std::from_chars(value.data(), end, number);
  if (value.empty() || error != std::errc() || stop != end || number < low || number > high) {
    return std::nullopt;
  }
  return number;
}

// The history's options; "" when `value` is good for option `name`, else the error.
std::string ParseHistoryOption(std::string_view name, std::string_view value,
                               HistoryOptions& history) {
  if (name == "--history") {
    if (value.empty()) return "invalid history file '': expected the name of a file";
    history.file = std::string(value);
  } else if (name == "--history-max-mb") {
    const std::optional<std::uint64_t> mb = ParseCount(value, 1, std::uint64_t{1} << 20);
    if (!mb) return "invalid history size " + Quoted(value) + ": expected MiB from 1 to 1048576";
    history.maxMb = *mb;
  } else {
    const std::optional<std::uint64_t> days = ParseCount(value, 1, 36500);
    if (!days)
      return "invalid history days " + Quoted(value) + ": expected a number from 1 to 36500";
    history.days = static_cast<int>(*days);
  }
  return {};
}

CommandLine Fail(std::string error) {
  CommandLine result;
  result.action = CommandAction::kFail;
  result.error = std::move(error);
  return result;
}

}  // namespace

CommandLine ParseCommandLine(std::span<const std::string_view> args) {
  CommandLine result;
  Options& options = result.options;
  // The TLS options may come in any order; they are checked together at the end.
  std::optional<std::string> tlsCertificate;
  std::optional<std::string> tlsKey;
  std::optional<std::string> tlsKeyPasswordFile;
  std::optional<std::uint16_t> tlsPort;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view name = args[i];
    std::optional<std::string_view> inlineValue;  // from --name=value
    if (name.starts_with("--")) {
      if (const auto equals = name.find('='); equals != std::string_view::npos) {
        inlineValue = name.substr(equals + 1);
        name = name.substr(0, equals);
      }
    }
    const bool takesValue = name == "--port" || name == "--bind" || name == "--clock-url" ||
                            name == "--log-dir" || name == "--tls-cert" || name == "--tls-key" ||
                            name == "--tls-port" || name == "--tls-key-password-file" ||
                            name == "--history" || name == "--history-max-mb" ||
                            name == "--history-days";
    if (!takesValue) {
      if (inlineValue) return Fail("option " + Quoted(name) + " takes no value");
      if (name == "--help" || name == "-h") {
        result.action = CommandAction::kShowHelp;
        return result;
      }
      if (name == "--version") {
        result.action = CommandAction::kShowVersion;
        return result;
      }
      if (name == "--headless") {
        options.headless = true;
        continue;
      }
      if (name == "--no-history") {
        options.history.enabled = false;
        continue;
      }
      if (name.starts_with("-")) return Fail("unknown option " + Quoted(name));
      return Fail("unexpected argument " + Quoted(name));
    }

    std::string_view value;
    if (inlineValue) {
      value = *inlineValue;
    } else if (i + 1 < args.size()) {
      value = args[++i];
    } else {
      return Fail("option " + Quoted(name) + " needs a value");
    }

    if (name == "--port") {
      const std::optional<std::uint16_t> port = ParsePort(value);
      if (!port)
        return Fail("invalid port " + Quoted(value) + ": expected a number from 0 to 65535");
      options.port = *port;
    } else if (name == "--tls-port") {
      tlsPort = ParsePort(value);
      if (!tlsPort) {
        return Fail("invalid TLS port " + Quoted(value) + ": expected a number from 0 to 65535");
      }
    } else if (name == "--tls-cert" || name == "--tls-key" || name == "--tls-key-password-file") {
      const bool isCertificate = name == "--tls-cert";
      const bool isKey = name == "--tls-key";
      if (value.empty()) {
        const char* const what = isCertificate ? "TLS certificate file"
                                 : isKey       ? "TLS key file"
                                               : "key password file";
        return Fail(std::string("invalid ") + what + " '': expected the name of a file");
      }
      std::optional<std::string>& file = isCertificate ? tlsCertificate
                                         : isKey       ? tlsKey
                                                       : tlsKeyPasswordFile;
      file = std::string(value);
    } else if (name == "--bind") {
      std::string address(value);
      if (!IsNumericAddress(address)) {
        return Fail("invalid bind address " + Quoted(value) +
                    ": expected a numeric IPv4 or IPv6 address such as 0.0.0.0 or ::1");
      }
      options.bindAddress = std::move(address);
    } else if (name.starts_with("--history")) {
      if (std::string error = ParseHistoryOption(name, value, options.history); !error.empty()) {
        return Fail(std::move(error));
      }
    } else if (name == "--log-dir") {
      if (value.empty()) return Fail("invalid log folder '': expected the name of a folder");
      options.logDirectory = std::string(value);
    } else {
      if (!IsWebUrl(value)) {
        return Fail("invalid clock URL " + Quoted(value) +
                    ": expected an http:// or https:// URL such as http://example.com/");
      }
      options.clockUrl = std::string(value);
    }
  }

  if (!options.history.enabled && options.history.file) {
    return Fail("options '--history' and '--no-history' exclude each other");
  }
  if (!tlsCertificate && !tlsKey) {
    if (tlsPort) return Fail("option '--tls-port' needs '--tls-cert' and '--tls-key'");
    if (tlsKeyPasswordFile) {
      return Fail("option '--tls-key-password-file' needs '--tls-cert' and '--tls-key'");
    }
    return result;
  }
  if (!tlsKey) return Fail("option '--tls-cert' needs '--tls-key'");
  if (!tlsCertificate) return Fail("option '--tls-key' needs '--tls-cert'");
  TlsOptions& tls = options.tls.emplace();
  tls.certificateFile = std::move(*tlsCertificate);
  tls.keyFile = std::move(*tlsKey);
  tls.keyPasswordFile = std::move(tlsKeyPasswordFile);
  tls.port = tlsPort.value_or(kDefaultTlsPort);
  if (tls.port != 0 && tls.port == options.port) {
    return Fail("the HTTP and HTTPS ports are both " + std::to_string(tls.port) +
                ": give --port and --tls-port different numbers");
  }
  return result;
}

CommandLine ParseCommandLine(int argc, const char* const* argv) {
  std::vector<std::string_view> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return ParseCommandLine(args);
}

std::string UsageText() {
  return "Usage: quillmere [OPTION]...\n"
         "Receives text messages over HTTP, shows them and writes GET messages to the run log.\n"
         "\n"
         "  --headless        run without a window and serve at once; each message line goes\n"
         "                    to standard output as UTF-8\n"
         "  --port N          TCP port to listen on, 0 to 65535 (default 12345);\n"
         "                    0 lets the system choose a free port\n"
         "  --bind ADDRESS    numeric IPv4 or IPv6 address to listen on (default 0.0.0.0)\n"
         "  --clock-url URL   http:// or https:// URL whose Date header stamps the run log\n"
         "                    (default: the built-in clock server)\n"
         "  --log-dir DIR     folder of the run log, created when missing (default: the\n"
         "                    program's folder; when that is not writable,\n"
         "                    $XDG_DATA_HOME/quillmere or ~/.local/share/quillmere)\n"
         "  --tls-cert FILE   also serve HTTPS on the same address, with this PEM\n"
         "                    certificate (chain); needs --tls-key\n"
         "  --tls-key FILE    the PEM private key of that certificate\n"
         "  --tls-port N      HTTPS port, 0 to 65535 (default 12346)\n"
         "  --tls-key-password-file FILE\n"
         "                    file whose first line is the password of an encrypted key\n"
         "  --history FILE    keep every GET and POST message in this SQLite file (default:\n"
         "                    history.sqlite3 in the --log-dir folder when given, else in\n"
         "                    $XDG_DATA_HOME/quillmere or ~/.local/share/quillmere)\n"
         "                    把每条 GET 和 POST 消息保存到这个 SQLite 文件（历史记录）\n"
         "  --no-history      keep no history / 不保存历史记录\n"
         "  --history-max-mb N\n"
         "                    keep the history file within N MiB, the oldest messages going\n"
         "                    first (default 1024) / 历史记录文件最多 N MiB，先删最旧的消息\n"
         "  --history-days N  also remove messages older than N days / 删除 N 天前的消息\n"
         "  -h, --help        show this help and exit\n"
         "      --version     show the version and exit\n"
         "\n"
         "  quillmere history [OPTION]...\n"
         "                    print the kept messages; see quillmere history --help\n"
         "                    显示历史记录中的消息，详见 quillmere history --help\n";
}

}  // namespace quillmere
