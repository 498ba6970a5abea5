// The program's command line: what to run and on which address and port.
#ifndef QUILLMERE_APP_OPTIONS_H
#define QUILLMERE_APP_OPTIONS_H

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "access/address_set.h"

namespace quillmere {

inline constexpr std::uint16_t kDefaultPort = 12345;
inline constexpr std::uint16_t kDefaultTlsPort = 12346;
inline constexpr std::string_view kDefaultBindAddress = "0.0.0.0";
/// What --version prints (followed by "\n").
inline constexpr std::string_view kVersionText = "Quillmere 1.0";
/// The exit code after a bad command line.
inline constexpr int kBadCommandLineExitCode = 2;

/// HTTPS served beside HTTP, on the same address: a PEM certificate chain and its key.
struct TlsOptions {
  std::string certificateFile;
  std::string keyFile;
  std::optional<std::string> keyPasswordFile;  ///< its first line is the key's password
  std::uint16_t port = kDefaultTlsPort;        ///< 0 lets the system choose a free port
};

/// The message history (history/history_store.h) the program keeps.
struct HistoryOptions {
  bool enabled = true;              ///< --no-history turns it off
  std::optional<std::string> file;  ///< --history FILE; unset: kHistoryFileName in the data folder
  std::uint64_t maxMb = 1024;       ///< --history-max-mb N: the file's size limit in MiB
  std::optional<int> days;          ///< --history-days N: messages older than N days go
};

/// The web view (webview/web_view.h): the messages in a browser, on a port of its own.
struct WebViewOptions {
  std::optional<std::uint16_t> port;      ///< --web-port N; unset: no web view
  std::string bindAddress = "127.0.0.1";  ///< --web-bind ADDRESS
  std::optional<std::string>
      tokenFile;  ///< --web-token-file; unset: web-token kept in the data folder
};

/// How the program runs.
struct Options {
  bool headless = false;                         ///< no window; lines go to standard output
  std::uint16_t port = kDefaultPort;             ///< 0 lets the system choose a free port
  std::string bindAddress{kDefaultBindAddress};  ///< numeric IPv4 or IPv6 address
  std::optional<std::string> clockUrl;           ///< unset: the built-in clock server
  std::optional<std::string> logDirectory;       ///< unset: chosen at start (app/log_dir.h)
  std::optional<TlsOptions> tls;                 ///< unset: HTTP only
  /// --allow: the networks whose addresses may connect to the message ports; empty: every one.
  std::vector<IpNetwork> allow;
  std::optional<std::string> tokenFile;   ///< its first line is the token messages must carry
  std::optional<std::uint32_t> rate;      ///< messages a second per sender address; unset: any
  std::optional<std::string> configFile;  ///< --config; unset: the user's own, if any
  HistoryOptions history;
  WebViewOptions web;
};

/// What main does after parsing.
enum class CommandAction {
  kRun,          ///< run with `options`
  kShowHelp,     ///< print UsageText() to standard output, exit 0
  kShowVersion,  ///< print kVersionText to standard output, exit 0
  kFail,         ///< print `error` and UsageText() to standard error, exit 2
  /// A configuration file is wrong: print `error` to standard error, also in a message box
  /// unless headless, exit 2
  kBadConfiguration,
};

struct CommandLine {
  CommandAction action = CommandAction::kRun;
  Options options;
  /// kFail and kBadConfiguration: one line without "\n", e.g. "unknown option '--prot'" or
  /// "/etc/quillmere/quillmere.conf:7: unknown key 'prot'"
  std::string error;
};

/// A configuration file's name (as the user gave it or it was found) and its bytes.
struct ConfigText {
  std::string path;
  std::string text;
};

/// Parses the arguments after the program name, left to right: the first --help, --version or
/// error decides. Options: --headless, --port N (0..65535), --bind ADDRESS, --clock-url URL
/// (http:// or https://), --log-dir DIR (not empty), --tls-cert FILE and --tls-key FILE (both or
/// neither; with them --tls-port N and --tls-key-password-file FILE), --history FILE (not
/// empty), --no-history (not with --history), --history-max-mb N (1 to 1048576),
/// --history-days N (1 to 36500), --allow NETWORKS (comma-separated, access/address_set.h;
/// repeats add up), --token-file FILE, --rate N (1..1000000), --web-port N (0..65535), --web-bind
/// ADDRESS,
/// --web-token-file FILE, --config FILE, --help or -h,
/// --version; a value may also follow "=" (--port=8080). The HTTP and HTTPS ports must differ
/// unless 0. A repeated option takes its last value. Example: {"--port", "8080"} gives kRun with
/// port 8080; {"--port", "x"} gives kFail with "invalid port 'x': expected a number from 0 to
/// 65535".
CommandLine ParseCommandLine(std::span<const std::string_view> args);

/// The same over the settings of a configuration file, `config`: lines "key = value", the key an
/// option's long name without "--" (every option but --config, --help and --version), blanks
/// around key and value dropped; a flag such as headless takes true, false, yes or no; empty
/// lines and lines starting with "#" are skipped. The file's settings come first and the command
/// line's after them, and an option the command line gives is taken from it alone (its lines in
/// the file are still checked). The command line's values are checked first (kFail as above);
/// then a bad line gives kBadConfiguration with "<path>:<line>: <reason>", e.g.
/// "/etc/quillmere/quillmere.conf:7: unknown key 'prot'"; then a conflict between options gives
/// kFail when the command line has it alone, else kBadConfiguration with "<path>: <reason>".
CommandLine ParseCommandLine(std::span<const std::string_view> args, const ConfigText& config);

/// The same for main's arguments (argv[0] is the program name and is skipped).
CommandLine ParseCommandLine(int argc, const char* const* argv);

/// The usage text, several lines each ending in "\n".
std::string UsageText();

}  // namespace quillmere

#endif  // QUILLMERE_APP_OPTIONS_H
