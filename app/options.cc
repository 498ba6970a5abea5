#include "app/options.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <optional>
#include <string>
#include <vector>

#include "text/ascii.h"

namespace quillmere {
namespace {

// The options being read, before the checks that look at several of them together.
struct Draft {
  CommandAction action = CommandAction::kRun;
  Options options;
  // The TLS options may come in any order; they are checked together at the end.
  std::optional<std::string> tlsCertificate;
  std::optional<std::string> tlsKey;
  std::optional<std::string> tlsKeyPasswordFile;
  std::optional<std::uint16_t> tlsPort;
};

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

// "" when `value` names a file, else the error for the option that calls it `what`.
std::string NeedFileName(std::string_view value, std::string_view what) {
  if (!value.empty()) return {};
  return "invalid " + std::string(what) + " '': expected the name of a file";
}

// One option: how it is spelled, what its value is called in the usage, what it does.
struct OptionSpec {
  std::string_view name;       // the long name without "--"
  char shortName;              // '\0' for none
  std::string_view valueName;  // e.g. "N"; empty for a flag, which takes no value
  std::string_view help;       // the usage's description, lines separated by '\n'
  // Stores `value` in the draft; "" or the error. A flag is given "true".
  std::string (*apply)(Draft& draft, std::string_view value);
};

// Every option, in the order the usage lists them. Each entry is all an option needs.
constexpr OptionSpec kOptions[] = {
    {"headless", '\0', "",
     "run without a window and serve at once; each message line goes\n"
     "to standard output as UTF-8",
     [](Draft& d, std::string_view value) {
       d.options.headless = value == "true";
       return std::string();
     }},
    {"port", '\0', "N",
     "TCP port to listen on, 0 to 65535 (default 12345);\n"
     "0 lets the system choose a free port",
     [](Draft& d, std::string_view value) {
       const std::optional<std::uint16_t> port = ParsePort(value);
       if (!port) return "invalid port " + Quoted(value) + ": expected a number from 0 to 65535";
       d.options.port = *port;
       return std::string();
     }},
    {"bind", '\0', "ADDRESS", "numeric IPv4 or IPv6 address to listen on (default 0.0.0.0)",
     [](Draft& d, std::string_view value) {
       std::string address(value);
       if (!IsNumericAddress(address)) {
         return "invalid bind address " + Quoted(value) +
                ": expected a numeric IPv4 or IPv6 address such as 0.0.0.0 or ::1";
       }
       d.options.bindAddress = std::move(address);
       return std::string();
     }},
    {"clock-url", '\0', "URL",
     "http:// or https:// URL whose Date header stamps the run log\n"
     "(default: the built-in clock server)",
     [](Draft& d, std::string_view value) {
       if (!IsWebUrl(value)) {
         return "invalid clock URL " + Quoted(value) +
                ": expected an http:// or https:// URL such as http://example.com/";
       }
       d.options.clockUrl = std::string(value);
       return std::string();
     }},
    {"log-dir", '\0', "DIR",
     "folder of the run log, created when missing (default: the\n"
     "program's folder; when that is not writable,\n"
     "$XDG_DATA_HOME/quillmere or ~/.local/share/quillmere)",
     [](Draft& d, std::string_view value) {
       if (value.empty()) return std::string("invalid log folder '': expected the name of a folder");
       d.options.logDirectory = std::string(value);
       return std::string();
     }},
    {"tls-cert", '\0', "FILE",
     "also serve HTTPS on the same address, with this PEM\n"
     "certificate (chain); needs --tls-key",
     [](Draft& d, std::string_view value) {
       std::string error = NeedFileName(value, "TLS certificate file");
       if (error.empty()) d.tlsCertificate = std::string(value);
       return error;
     }},
    {"tls-key", '\0', "FILE", "the PEM private key of that certificate",
     [](Draft& d, std::string_view value) {
       std::string error = NeedFileName(value, "TLS key file");
       if (error.empty()) d.tlsKey = std::string(value);
       return error;
     }},
    {"tls-port", '\0', "N", "HTTPS port, 0 to 65535 (default 12346)",
     [](Draft& d, std::string_view value) {
       d.tlsPort = ParsePort(value);
       if (d.tlsPort) return std::string();
       return "invalid TLS port " + Quoted(value) + ": expected a number from 0 to 65535";
     }},
    {"tls-key-password-file", '\0', "FILE",
     "file whose first line is the password of an encrypted key",
     [](Draft& d, std::string_view value) {
       std::string error = NeedFileName(value, "key password file");
       if (error.empty()) d.tlsKeyPasswordFile = std::string(value);
       return error;
     }},
    {"help", 'h', "", "show this help and exit",
     [](Draft& d, std::string_view) {
       d.action = CommandAction::kShowHelp;
       return std::string();
     }},
    {"version", '\0', "", "show the version and exit",
     [](Draft& d, std::string_view) {
       d.action = CommandAction::kShowVersion;
       return std::string();
     }},
};

// The option spelled `argument` ("--port" or "-h"); null for none.
const OptionSpec* FindOption(std::string_view argument) {
  for (const OptionSpec& spec : kOptions) {
    if (argument.starts_with("--") && argument.substr(2) == spec.name) return &spec;
    if (spec.shortName != '\0' && argument.size() == 2 && argument[0] == '-' &&
        argument[1] == spec.shortName) {
      return &spec;
    }
  }
  return nullptr;
}

CommandLine Fail(std::string error) {
  CommandLine result;
  result.action = CommandAction::kFail;
  result.error = std::move(error);
  return result;
}

// The checks that look at several options together, then the result.
CommandLine Finish(Draft& draft) {
  CommandLine result;
  result.options = std::move(draft.options);
  Options& options = result.options;
  if (!draft.tlsCertificate && !draft.tlsKey) {
    if (draft.tlsPort) return Fail("option '--tls-port' needs '--tls-cert' and '--tls-key'");
    if (draft.tlsKeyPasswordFile) {
      return Fail("option '--tls-key-password-file' needs '--tls-cert' and '--tls-key'");
    }
    return result;
  }
  if (!draft.tlsKey) return Fail("option '--tls-cert' needs '--tls-key'");
  if (!draft.tlsCertificate) return Fail("option '--tls-key' needs '--tls-cert'");
  TlsOptions& tls = options.tls.emplace();
  tls.certificateFile = std::move(*draft.tlsCertificate);
  tls.keyFile = std::move(*draft.tlsKey);
  tls.keyPasswordFile = std::move(draft.tlsKeyPasswordFile);
  tls.port = draft.tlsPort.value_or(kDefaultTlsPort);
  if (tls.port != 0 && tls.port == options.port) {
    return Fail("the HTTP and HTTPS ports are both " + std::to_string(tls.port) +
                ": give --port and --tls-port different numbers");
  }
  return result;
}

}  // namespace

CommandLine ParseCommandLine(std::span<const std::string_view> args) {
  Draft draft;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view name = args[i];
    std::optional<std::string_view> inlineValue;  // from --name=value
    if (name.starts_with("--")) {
      if (const auto equals = name.find('='); equals != std::string_view::npos) {
        inlineValue = name.substr(equals + 1);
        name = name.substr(0, equals);
      }
    }
    const OptionSpec* const spec = FindOption(name);
    if (spec == nullptr) {
      if (inlineValue) return Fail("option " + Quoted(name) + " takes no value");
      if (name.starts_with("-")) return Fail("unknown option " + Quoted(name));
      return Fail("unexpected argument " + Quoted(name));
    }
    std::string_view value = "true";
    if (spec->valueName.empty()) {
      if (inlineValue) return Fail("option " + Quoted(name) + " takes no value");
    } else if (inlineValue) {
      value = *inlineValue;
    } else if (i + 1 < args.size()) {
      value = args[++i];
    } else {
      return Fail("option " + Quoted(name) + " needs a value");
    }
    if (std::string error = spec->apply(draft, value); !error.empty()) {
      return Fail(std::move(error));
    }
    if (draft.action != CommandAction::kRun) {
      CommandLine result;
      result.action = draft.action;
      return result;
    }
  }
  return Finish(draft);
}

CommandLine ParseCommandLine(int argc, const char* const* argv) {
  std::vector<std::string_view> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return ParseCommandLine(args);
}

std::string UsageText() {
  // The descriptions start in this column; a longer option name has a line of its own.
  constexpr std::size_t kColumn = 20;
  std::string text =
      "Usage: quillmere [OPTION]...\n"
      "Receives text messages over HTTP, shows them and writes GET messages to the run log.\n"
      "\n";
  for (const OptionSpec& spec : kOptions) {
    std::string left = "  ";
    if (spec.shortName != '\0') left += std::string{'-', spec.shortName} + ", ";
    left += "--" + std::string(spec.name);
    if (!spec.valueName.empty()) left += " " + std::string(spec.valueName);
    left += left.size() + 2 > kColumn ? "\n" + std::string(kColumn, ' ')
                                      : std::string(kColumn - left.size(), ' ');
    text += left;
    for (std::string_view help = spec.help; !help.empty();) {
      const std::size_t end = std::min(help.find('\n'), help.size());
      if (text.back() == '\n') text.append(kColumn, ' ');
      text += std::string(help.substr(0, end)) + "\n";
      help.remove_prefix(std::min(end + 1, help.size()));
    }
  }
  return text;
}

}  // namespace quillmere
