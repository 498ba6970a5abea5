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

// A whole number from `low` to `high`, in plain decimal digits.
std::optional<std::uint32_t> ParseCount(std::string_view value, std::uint32_t low,
                                        std::uint32_t high) {
  std::uint32_t number = 0;
  const char* const end = value.data() + value.size();
  const auto [stop, error] = std::from_chars(value.data(), end, number);
  if (value.empty() || error != std::errc() || stop != end || number < low || number > high) {
    return std::nullopt;
  }
  return number;
}

// "" when `value` names a file, else the error for the option that calls it `what`.
std::string NeedFileName(std::string_view value, std::string_view what) {
  if (!value.empty()) return {};
  return "invalid " + std::string(what) + " '': expected the name of a file";
}

// Where an option may be given.
enum class Scope { kAnywhere, kCommandLineOnly };

// One option: how it is spelled, what its value is called in the usage, what it does. An entry
// here is all an option needs, in the configuration file too.
struct OptionEntry {
  std::string_view name;       // the long name without "--", also its key in the file
  char shortName;              // '\0' for none
  std::string_view valueName;  // e.g. "N"; empty for a flag, which takes no value
  std::string_view help;       // the usage's description, lines separated by '\n'
  // Stores `value` in the draft; "" or the error. A flag is given "true" or "false".
  std::string (*apply)(Draft& draft, std::string_view value);
  Scope scope = Scope::kAnywhere;
};

// Every option, in the order the usage lists them. Each entry is all an option needs.
constexpr OptionEntry kOptions[] = {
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
       if (value.empty())
         return std::string("invalid log folder '': expected the name of a folder");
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
    {"history", '\0', "FILE",
     "keep every GET and POST message in this SQLite file (default:\n"
     "history.sqlite3 in the --log-dir folder when given, else in\n"
     "$XDG_DATA_HOME/quillmere or ~/.local/share/quillmere), or in the\n"
     "PostgreSQL database of a postgresql://USER:PASSWORD@HOST/DB URI\n"
     "把每条 GET 和 POST 消息保存到这个 SQLite 文件（历史记录），\n"
     "或 postgresql:// URI 所指的 PostgreSQL 数据库",
     [](Draft& d, std::string_view value) {
       std::string error = NeedFileName(value, "history file");
       if (error.empty()) d.options.history.file = std::string(value);
       return error;
     }},
    {"no-history", '\0', "", "keep no history / 不保存历史记录",
     [](Draft& d, std::string_view value) {
       d.options.history.enabled = value != "true";
       return std::string();
     }},
    {"history-max-mb", '\0', "N",
     "keep the history file within N MiB, the oldest messages going\n"
     "first (default 1024) / 历史记录文件最多 N MiB，先删最旧的消息",
     [](Draft& d, std::string_view value) {
       const std::optional<std::uint32_t> mb = ParseCount(value, 1, std::uint32_t{1} << 20);
       if (!mb) return "invalid history size " + Quoted(value) + ": expected MiB from 1 to 1048576";
       d.options.history.maxMb = *mb;
       return std::string();
     }},
    {"history-days", '\0', "N", "also remove messages older than N days / 删除 N 天前的消息",
     [](Draft& d, std::string_view value) {
       const std::optional<std::uint32_t> days = ParseCount(value, 1, 36500);
       if (!days) {
         return "invalid history days " + Quoted(value) + ": expected a number from 1 to 36500";
       }
       d.options.history.days = static_cast<int>(*days);
       return std::string();
     }},
    {"allow", '\0', "NETWORKS",
     "take messages only from these networks, on the HTTP and HTTPS\n"
     "ports: comma-separated, such as 192.168.1.0/24,fd00::/8 or\n"
     "127.0.0.1; may be repeated; other connections are closed at once\n"
     "只接受这些网络发来的消息，其他连接立即关闭",
     [](Draft& d, std::string_view value) { return ParseNetworks(value, d.options.allow); }},
    {"token-file", '\0', "FILE",
     "take only messages that carry the token on this file's first\n"
     "line, as \"Authorization: Bearer TOKEN\" or \"?token=TOKEN\"\n"
     "只接受带有此文件第一行令牌的消息",
     [](Draft& d, std::string_view value) {
       std::string error = NeedFileName(value, "token file");
       if (error.empty()) d.options.tokenFile = std::string(value);
       return error;
     }},
    {"rate", '\0', "N",
     "take at most N messages a second from each sender address\n"
     "(bursts of up to 2N), 1 to 1000000; answer the rest 429\n"
     "每个发送地址每秒最多 N 条消息，其余回答 429",
     [](Draft& d, std::string_view value) {
       d.options.rate = ParseCount(value, 1, 1000000);
       if (d.options.rate) return std::string();
       return "invalid rate " + Quoted(value) + ": expected a number from 1 to 1000000";
     }},
    {"web-port", '\0', "N",
     "serve the web view (the messages in a browser, live, with\n"
     "search) on this port, 0 to 65535; 0 lets the system choose\n"
     "在此端口提供网页查看（浏览器中实时查看和搜索消息）",
     [](Draft& d, std::string_view value) {
       d.options.web.port = ParsePort(value);
       if (d.options.web.port) return std::string();
       return "invalid web port " + Quoted(value) + ": expected a number from 0 to 65535";
     }},
    {"web-bind", '\0', "ADDRESS",
     "numeric address of the web view (default 127.0.0.1)\n"
     "网页查看监听的地址（默认 127.0.0.1）",
     [](Draft& d, std::string_view value) {
       std::string address(value);
       if (!IsNumericAddress(address)) {
         return "invalid web bind address " + Quoted(value) +
                ": expected a numeric IPv4 or IPv6 address such as 127.0.0.1 or ::1";
       }
       d.options.web.bindAddress = std::move(address);
       return std::string();
     }},
    {"web-token-file", '\0', "FILE",
     "the web view's token is this file's first line (default: made\n"
     "at first start and kept in web-token beside the history)\n"
     "网页查看的令牌取自此文件第一行（默认首次启动时生成）",
     [](Draft& d, std::string_view value) {
       std::string error = NeedFileName(value, "web token file");
       if (error.empty()) d.options.web.tokenFile = std::string(value);
       return error;
     }},
    {"config", '\0', "FILE",
     "read settings from this file instead of\n"
     "$XDG_CONFIG_HOME/quillmere/quillmere.conf or\n"
     "~/.config/quillmere/quillmere.conf; the command line wins\n"
     "从此配置文件读取设置，命令行优先",
     [](Draft& d, std::string_view value) {
       std::string error = NeedFileName(value, "configuration file");
       if (error.empty()) d.options.configFile = std::string(value);
       return error;
     },
     Scope::kCommandLineOnly},
    {"help", 'h', "", "show this help and exit",
     [](Draft& d, std::string_view) {
       d.action = CommandAction::kShowHelp;
       return std::string();
     },
     Scope::kCommandLineOnly},
    {"version", '\0', "", "show the version and exit",
     [](Draft& d, std::string_view) {
       d.action = CommandAction::kShowVersion;
       return std::string();
     },
     Scope::kCommandLineOnly},
};

// The option spelled `argument` ("--port" or "-h"); null for none.
const OptionEntry* FindOption(std::string_view argument) {
  for (const OptionEntry& entry : kOptions) {
    if (argument.starts_with("--") && argument.substr(2) == entry.name) return &entry;
    if (entry.shortName != '\0' && argument.size() == 2 && argument[0] == '-' &&
        argument[1] == entry.shortName) {
      return &entry;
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
  if (options.web.port && *options.web.port != 0 && *options.web.port == options.port) {
    return Fail("the message port and the web view's port are both " +
                std::to_string(options.port) + ": give --web-port another number");
  }
  if (!options.history.enabled && options.history.file) {
    return Fail("options '--history' and '--no-history' exclude each other");
  }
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
  if (options.web.port && tls.port != 0 && tls.port == *options.web.port) {
    return Fail("the HTTPS port and the web view's port are both " + std::to_string(tls.port) +
                ": give --web-port another number");
  }
  if (tls.port != 0 && tls.port == options.port) {
    return Fail("the HTTP and HTTPS ports are both " + std::to_string(tls.port) +
                ": give --port and --tls-port different numbers");
  }
  return result;
}

// One option as the command line gave it.
struct Setting {
  const OptionEntry* entry;
  std::string_view value;
};

// Reads the command line into `draft`, left to right, keeping each option in `given`. The
// result to return at once (help, version, an error), or nothing to go on.
std::optional<CommandLine> ReadArguments(std::span<const std::string_view> args, Draft& draft,
                                         std::vector<Setting>& given) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view name = args[i];
    std::optional<std::string_view> inlineValue;  // from --name=value
    if (name.starts_with("--")) {
      if (const auto equals = name.find('='); equals != std::string_view::npos) {
        inlineValue = name.substr(equals + 1);
        name = name.substr(0, equals);
      }
    }
    const OptionEntry* const entry = FindOption(name);
    if (entry == nullptr) {
      if (inlineValue) return Fail("option " + Quoted(name) + " takes no value");
      if (name.starts_with("-")) return Fail("unknown option " + Quoted(name));
      return Fail("unexpected argument " + Quoted(name));
    }
    std::string_view value = "true";
    if (entry->valueName.empty()) {
      if (inlineValue) return Fail("option " + Quoted(name) + " takes no value");
    } else if (inlineValue) {
      value = *inlineValue;
    } else if (i + 1 < args.size()) {
      value = args[++i];
    } else {
      return Fail("option " + Quoted(name) + " needs a value");
    }
    if (std::string error = entry->apply(draft, value); !error.empty()) {
      return Fail(std::move(error));
    }
    if (draft.action != CommandAction::kRun) {
      CommandLine result;
      result.action = draft.action;
      return result;
    }
    given.push_back({entry, value});
  }
  return std::nullopt;
}

std::string_view Trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// A flag's value in the file as "true" or "false"; nothing for anything else.
std::optional<std::string_view> FlagValue(std::string_view value) {
  for (std::string_view yes : {"true", "yes"}) {
    if (EqualsIgnoreAsciiCase(value, yes)) return "true";
  }
  for (std::string_view no : {"false", "no"}) {
    if (EqualsIgnoreAsciiCase(value, no)) return "false";
  }
  return std::nullopt;
}

// One line of a configuration file: "" when it is good (or blank, or a comment), else why not.
// Applied to `draft`, or only checked (applied to a draft thrown away) when the command line
// gives the same option.
std::string ApplyConfigLine(std::string_view line, const std::vector<Setting>& given,
                            Draft& draft) {
  if (line.ends_with('\r')) line.remove_suffix(1);
  line = Trimmed(line);
  if (line.empty() || line.starts_with('#')) return {};
  const auto equals = line.find('=');
  if (equals == std::string_view::npos) {
    return "expected 'key = value', such as 'port = 8080', not " + Quoted(line);
  }
  const std::string_view key = Trimmed(line.substr(0, equals));
  std::string_view value = Trimmed(line.substr(equals + 1));
  const OptionEntry* entry = nullptr;
  for (const OptionEntry& candidate : kOptions) {
    if (candidate.name == key) entry = &candidate;
  }
  if (entry == nullptr) return "unknown key " + Quoted(key);
  if (entry->scope == Scope::kCommandLineOnly) {
    return "key " + Quoted(key) + " belongs on the command line (--" + std::string(key) + ")";
  }
  if (entry->valueName.empty()) {
    const std::optional<std::string_view> flag = FlagValue(value);
    if (!flag) {
      return "invalid value " + Quoted(value) + " for " + Quoted(key) +
             ": expected true, false, yes or no";
    }
    value = *flag;
  }
  const bool overridden =
      std::any_of(given.begin(), given.end(), [&](const Setting& s) { return s.entry == entry; });
  Draft unused;
  return entry->apply(overridden ? unused : draft, value);
}

}  // namespace

CommandLine ParseCommandLine(std::span<const std::string_view> args) {
  Draft draft;
  std::vector<Setting> given;
  if (std::optional<CommandLine> early = ReadArguments(args, draft, given)) return *early;
  return Finish(draft);
}

CommandLine ParseCommandLine(std::span<const std::string_view> args, const ConfigText& config) {
  Draft commandLine;
  std::vector<Setting> given;
  if (std::optional<CommandLine> early = ReadArguments(args, commandLine, given)) return *early;
  const bool headlessGiven = commandLine.options.headless;

  Draft draft;
  std::string_view text = config.text;
  for (int number = 1; !text.empty(); ++number) {
    const std::size_t end = std::min(text.find('\n'), text.size());
    if (std::string error = ApplyConfigLine(text.substr(0, end), given, draft); !error.empty()) {
      CommandLine result = Fail(config.path + ":" + std::to_string(number) + ": " + error);
      result.action = CommandAction::kBadConfiguration;
      result.options.headless = draft.options.headless || headlessGiven;
      return result;
    }
    text.remove_prefix(std::min(end + 1, text.size()));
  }
  for (const Setting& setting : given) setting.entry->apply(draft, setting.value);
  const bool headless = draft.options.headless;
  CommandLine result = Finish(draft);
  if (result.action == CommandAction::kFail) {
    // A conflict the command line has without the file is the command line's.
    if (CommandLine alone = Finish(commandLine); alone.error == result.error) return alone;
    result.action = CommandAction::kBadConfiguration;
    result.error = config.path + ": " + result.error;
    result.options.headless = headless;
  }
  return result;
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
  for (const OptionEntry& entry : kOptions) {
    std::string left = "  ";
    if (entry.shortName != '\0') left += std::string{'-', entry.shortName} + ", ";
    left += "--" + std::string(entry.name);
    if (!entry.valueName.empty()) left += " " + std::string(entry.valueName);
    left += left.size() + 2 > kColumn ? "\n" + std::string(kColumn, ' ')
                                      : std::string(kColumn - left.size(), ' ');
    text += left;
    for (std::string_view help = entry.help; !help.empty();) {
      const std::size_t end = std::min(help.find('\n'), help.size());
      if (text.back() == '\n') text.append(kColumn, ' ');
      text += std::string(help.substr(0, end)) + "\n";
      help.remove_prefix(std::min(end + 1, help.size()));
    }
  }
  return text +
         "\n"
         "Every option but --config, --help and --version can also be set in the\n"
         "configuration file, one \"name = value\" line each (port = 8080, headless = true).\n"
         "Given together, --allow, --token-file and --rate must each let a message pass.\n"
         "除 --config、--help 和 --version 外，每个选项都可以写在配置文件中（每行 \"名称 = "
         "值\"）。\n"
         "\n"
         "  quillmere history [OPTION]...\n"
         "                    print the kept messages; see quillmere history --help\n"
         "                    显示历史记录中的消息，详见 quillmere history --help\n";
}

}  // namespace quillmere
