/*
 * Implements the "history" subcommand: it reads the kept messages and prints them as text, JSON
 * lines or CSV. ParseHistoryCommand turns the arguments into a MessageQuery, limit, format and
 * file settings, with times parsed by ParseHistoryTime against a given now, so parsing depends on
 * nothing outside its arguments but the local zone. RunHistoryCommand alone touches the
 * environment, the configuration, the reader and the streams: it resolves the history path, pages
 * through HistoryReader::Find and formats each row with FormatHistoryMessage. Exit status is 0
 * when something was printed, 1 when nothing matched and 2 for bad options or a history that
 * cannot be read.
 */
#include "app/history_command.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <ctime>
#include <vector>

#include "app/config_file.h"
#include "app/log_dir.h"
#include "text/ascii.h"

namespace quillmere {
namespace {

// A day is 86,400,000 ms, ignoring daylight saving; only the count-and-unit times use it.
constexpr std::int64_t kSecondMs = 1000;
constexpr std::int64_t kDayMs = 24 * 3600 * kSecondMs;
// Messages read at a time.
constexpr std::size_t kPage = 500;

std::string Quoted(std::string_view text) {
  return "'" + std::string(text) + "'";
}

// The number of exactly `width` digits at `position` of `text`, moving past it.
std::optional<int> Digits(std::string_view text, std::size_t& position, std::size_t width) {
  // Fails without moving `position` when fewer than `width` characters remain or one is not a
  // digit. For example, "2024-05" at 0 with width 4 gives 2024 and leaves position at 4.
  if (position + width > text.size()) return std::nullopt;
  int value = 0;
  for (std::size_t i = position; i < position + width; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + (text[i] - '0');
  }
  position += width;
  return value;
}

// Consumes `c` only when it is the next character; position is unchanged otherwise.
bool Take(std::string_view text, std::size_t& position, char c) {
  if (position >= text.size() || text[position] != c) return false;
  ++position;
  return true;
}

// A whole (optionally negative) number in plain decimal digits.
std::optional<std::int64_t> WholeNumber(std::string_view text) {
  std::int64_t value = 0;
  const char* const end = text.data() + text.size();
  // from_chars takes a leading '-' but no '+' or blanks, and reports an overflowing number as an
  // error; stop != end rejects any trailing text.
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  if (text.empty() || error != std::errc() || stop != end) return std::nullopt;
  return value;
}

int DaysInMonth(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Gregorian rule: 2024 and 2000 are leap years, 1900 is not. `month` must be 1 to 12, which the
  // caller checks before calling.
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// Local midnight of the day `daysBack` days before the day of `nowMs`.
std::int64_t LocalMidnight(std::int64_t nowMs, int daysBack) {
  const std::time_t now = static_cast<std::time_t>(nowMs / kSecondMs);
  std::tm fields{};
  localtime_r(&now, &fields);
  fields.tm_hour = fields.tm_min = fields.tm_sec = 0;
  // The day of the month may become 0 or negative; mktime carries it back into the previous month,
  // and tm_isdst -1 lets it pick daylight saving for that date. For example, one day back from 1
  // March gives day 0, the last day of February.
  fields.tm_mday -= daysBack;
  fields.tm_isdst = -1;
  return static_cast<std::int64_t>(std::mktime(&fields)) * kSecondMs;
}

// "YYYY-MM-DD HH:MM:SS.mmm" in the local zone (`utc` false) or "YYYY-MM-DDTHH:MM:SS.mmmZ".
std::string TimeText(std::int64_t ms, bool utc) {
  // Division rounding down for times before 1970: -1 ms gives seconds -1 and milliseconds 999,
  // printed as 23:59:59.999 of the day before.
  const std::int64_t seconds = ms >= 0 ? ms / kSecondMs : (ms - kSecondMs + 1) / kSecondMs;
  const auto milliseconds = static_cast<int>(ms - seconds * kSecondMs);
  const auto time = static_cast<std::time_t>(seconds);
  std::tm fields{};
  if (utc) {
    gmtime_r(&time, &fields);
  } else {
    localtime_r(&time, &fields);
  }
  char text[64];
  // snprintf never writes past the 64 bytes; the longest field set here is 24 characters.
  std::snprintf(text, sizeof text, "%04d-%02d-%02d%c%02d:%02d:%02d.%03d%s", fields.tm_year + 1900,
                fields.tm_mon + 1, fields.tm_mday, utc ? 'T' : ' ', fields.tm_hour, fields.tm_min,
                fields.tm_sec, milliseconds, utc ? "Z" : "");
  return text;
}

// Control characters (C0 but tab, DEL, C1) as "?": one message, one line.
std::string OneLine(std::string_view text) {
  std::string line;
  line.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    // Each C0 byte but tab, and DEL, becomes one "?", so a newline in a message cannot start a new
    // output line.
    if ((byte < 0x20 && byte != '\t') || byte == 0x7F) {
      line += '?';
    } else if (byte == 0xC2 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      line += '?';  // U+0080 to U+009F
      ++i;
    } else {
      line += text[i];
    }
  }
  return line;
}

std::string Json(std::string_view text) {
  std::string json = "\"";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        json += "\\\"";
        break;
      case '\\':
        json += "\\\\";
        break;
      case '\n':
        json += "\\n";
        break;
      case '\r':
        json += "\\r";
        break;
      case '\t':
        json += "\\t";
        break;
      default:
        if (byte < 0x20) {
          char escape[8];
          std::snprintf(escape, sizeof escape, "\\u%04x", byte);
          json += escape;
        } else {
          json += c;
        }
    }
  }
  return json + "\"";
}

std::string Csv(std::string_view text) {
  // Quoted only when the field holds a comma, quote, CR or LF; inside, each quote is doubled, so
  // a"b becomes "a""b".
  if (text.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(text);
  std::string field = "\"";
  for (const char c : text) {
    if (c == '"') field += '"';
    field += c;
  }
  return field + "\"";
}

std::string Peer(const StoredMessage& message) {
  // An address holding ':' is IPv6 and is bracketed before the port: "::1" with port 80 gives
  // "[::1]:80".
  const bool v6 = message.peerAddress.find(':') != std::string::npos;
  return (v6 ? "[" + message.peerAddress + "]" : message.peerAddress) + ":" +
         std::to_string(message.peerPort);
}

// A numeric address written the one way inet_ntop writes it ("::0001" becomes "::1").
std::optional<std::string> CanonicalAddress(std::string_view text) {
  // Copied into a std::string because inet_pton needs a NUL-terminated string; IPv4 is tried
  // before IPv6.
  const std::string address(text);
  unsigned char bytes[16];
  char canonical[INET6_ADDRSTRLEN];
  for (const int family : {AF_INET, AF_INET6}) {
    if (inet_pton(family, address.c_str(), bytes) == 1 &&
        inet_ntop(family, bytes, canonical, sizeof canonical) != nullptr) {
      return std::string(canonical);
    }
  }
  return std::nullopt;
}

HistoryCommandLine Fail(std::string error) {
  HistoryCommandLine result;
  result.action = HistoryCommandLine::Action::kFail;
  result.error = std::move(error);
  return result;
}

std::int64_t NowMs() {
  // Wall-clock milliseconds since the Unix epoch, the now that relative times count back from.
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

std::optional<std::int64_t> ParseHistoryTime(std::string_view text, std::int64_t nowMs) {
  // The forms are tried in order: the three words, "@" with Unix seconds, a count with a unit, and
  // last a date with an optional time and zone. The result is milliseconds since the epoch.
  if (text == "now") return nowMs;
  if (text == "today") return LocalMidnight(nowMs, 0);
  if (text == "yesterday") return LocalMidnight(nowMs, 1);
  if (text.starts_with('@')) {
    const std::optional<std::int64_t> seconds = WholeNumber(text.substr(1));
    // Seconds are bounded so that multiplying by 1000 cannot overflow int64.
    if (!seconds || *seconds > INT64_MAX / kSecondMs || *seconds < INT64_MIN / kSecondMs) {
      return std::nullopt;
    }
    return *seconds * kSecondMs;
  }
  // Taken only when every character but the last is a digit: "90m" gives now minus 90 × 60,000 ms,
  // while "m" alone or "-5m" fall through to the date form and fail there. The cap of
  // 1,000,000,000 keeps even that many weeks (about 6.0e17 ms) within int64.
  if (text.size() >= 2 && text.find_first_not_of("0123456789") == text.size() - 1) {
    static constexpr std::string_view kUnits = "smhdw";
    static constexpr std::int64_t kUnitMs[] = {kSecondMs, 60 * kSecondMs, 3600 * kSecondMs, kDayMs,
                                               7 * kDayMs};
    const std::size_t unit = kUnits.find(text.back());
    const std::optional<std::int64_t> count = WholeNumber(text.substr(0, text.size() - 1));
    if (unit == std::string_view::npos || !count || *count > 1'000'000'000) return std::nullopt;
    return nowMs - *count * kUnitMs[unit];
  }

  std::size_t at = 0;
  const std::optional<int> year = Digits(text, at, 4);
  if (!year || !Take(text, at, '-')) return std::nullopt;
  const std::optional<int> month = Digits(text, at, 2);
  if (!month || !Take(text, at, '-')) return std::nullopt;
  const std::optional<int> day = Digits(text, at, 2);
  // The day is checked against the month's length, so 2023-02-29 fails while 2024-02-29 is
  // accepted; the month tests come first, so DaysInMonth only sees 1 to 12.
  if (!day || *month < 1 || *month > 12 || *day < 1 || *day > DaysInMonth(*year, *month)) {
    return std::nullopt;
  }
  std::tm fields{};
  fields.tm_year = *year - 1900;
  fields.tm_mon = *month - 1;
  fields.tm_mday = *day;
  int milliseconds = 0;
  // The time is optional after a blank or 'T'; seconds are optional after the minutes, and a
  // fraction must be exactly three digits and only follows seconds.
  if (at < text.size() && (text[at] == ' ' || text[at] == 'T')) {
    ++at;
    const std::optional<int> hour = Digits(text, at, 2);
    if (!hour || !Take(text, at, ':')) return std::nullopt;
    const std::optional<int> minute = Digits(text, at, 2);
    if (!minute || *hour > 23 || *minute > 59) return std::nullopt;
    fields.tm_hour = *hour;
    fields.tm_min = *minute;
    if (Take(text, at, ':')) {
      const std::optional<int> second = Digits(text, at, 2);
      if (!second || *second > 59) return std::nullopt;
      fields.tm_sec = *second;
      if (Take(text, at, '.')) {
        const std::optional<int> fraction = Digits(text, at, 3);
        if (!fraction) return std::nullopt;
        milliseconds = *fraction;
      }
    }
  }
  std::optional<std::int64_t> seconds;
  if (at == text.size()) {
    fields.tm_isdst = -1;  // the local zone, with daylight saving as it was on that day
    seconds = std::mktime(&fields);
  } else if (text.substr(at) == "Z") {
    seconds = timegm(&fields);
  } else if (text[at] == '+' || text[at] == '-') {
    // An offset of +HH:MM, -HH:MM or the same without the colon. For example,
    // 2024-05-01T13:30+08:00 is read as 13:30 UTC and moved back 8 hours to 05:30 UTC.
    const int sign = text[at++] == '+' ? 1 : -1;
    const std::optional<int> hours = Digits(text, at, 2);
    // The result is ignored: the colon between hours and minutes may be left out.
    Take(text, at, ':');
    const std::optional<int> minutes = Digits(text, at, 2);
    if (!hours || !minutes || at != text.size() || *hours > 23 || *minutes > 59) {
      return std::nullopt;
    }
    seconds = static_cast<std::int64_t>(timegm(&fields)) - sign * (*hours * 3600 + *minutes * 60);
  } else {
    // Any other text after the date or time makes the whole time invalid.
    return std::nullopt;
  }
  return *seconds * kSecondMs + milliseconds;
}

// Arguments are read left to right; a repeated option overwrites the earlier value, and the first
// bad argument ends parsing with kFail. --help returns at once, but only if no earlier argument
// failed.
HistoryCommandLine ParseHistoryCommand(std::span<const std::string_view> args, std::int64_t nowMs) {
  HistoryCommandLine result;
  MessageQuery& query = result.query;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view name = args[i];
    std::optional<std::string_view> inlineValue;
    if (name.starts_with("--")) {
      // Only names starting with "--" are split at '='; "-h=x" stays whole and is rejected as an
      // unknown option.
      if (const auto equals = name.find('='); equals != std::string_view::npos) {
        inlineValue = name.substr(equals + 1);
        name = name.substr(0, equals);
      }
    }
    if (name == "--help" || name == "-h") {
      if (inlineValue) return Fail("option " + Quoted(name) + " takes no value");
      result.action = HistoryCommandLine::Action::kShowHelp;
      return result;
    }
    static constexpr std::string_view kValued[] = {"--grep",   "--since",   "--until",
                                                   "--from",   "--method",  "--limit",
                                                   "--format", "--history", "--log-dir",
                                                   "--config"};
    // A name outside the list is an unknown option when it starts with '-'; otherwise a bare
    // argument, which the command does not take.
    if (std::find(std::begin(kValued), std::end(kValued), name) == std::end(kValued)) {
      if (name.starts_with("-")) return Fail("unknown option " + Quoted(name));
      return Fail("unexpected argument " + Quoted(name));
    }
    std::string_view value;
    if (inlineValue) {
      value = *inlineValue;
    } else if (i + 1 < args.size()) {
      // The next argument is always the value, even one starting with '-': "--grep -x" searches
      // for "-x".
      value = args[++i];
    } else {
      return Fail("option " + Quoted(name) + " needs a value");
    }

    if (name == "--grep") {
      // An empty text is accepted here; only --history, --config and --log-dir reject an empty
      // value.
      query.search = std::string(value);
    } else if (name == "--since" || name == "--until") {
      const std::optional<std::int64_t> time = ParseHistoryTime(value, nowMs);
      if (!time) {
        return Fail("invalid time " + Quoted(value) +
                    ": expected e.g. 2024-05-01, '2024-05-01 13:30', 2024-05-01T13:30:00Z, "
                    "@1714570200, today, yesterday, 90m or 2d");
      }
      (name == "--since" ? query.sinceMs : query.untilMs) = *time;
    } else if (name == "--from") {
      // The query gets the address in inet_ntop's spelling, so "::0001" and "::1" ask for the same
      // peer.
      std::optional<std::string> address = CanonicalAddress(value);
      if (!address) {
        return Fail("invalid address " + Quoted(value) +
                    ": expected a numeric IPv4 or IPv6 address such as 192.168.1.7 or ::1");
      }
      query.peer = std::move(address);
    } else if (name == "--method") {
      // Matched in either case and kept in upper case: "post" becomes "POST".
      if (!EqualsIgnoreAsciiCase(value, "GET") && !EqualsIgnoreAsciiCase(value, "POST")) {
        return Fail("invalid method " + Quoted(value) + ": expected GET or POST");
      }
      std::string method(value);
      for (char& c : method) c = AsciiUpper(c);
      query.method = std::move(method);
    } else if (name == "--limit") {
      std::size_t limit = 0;
      const char* const end = value.data() + value.size();
      // from_chars for an unsigned type takes no sign, so "-5" fails; 0 and anything above
      // 1,000,000,000 are rejected too.
      const auto [stop, error] = std::from_chars(value.data(), end, limit);
      if (value.empty() || error != std::errc() || stop != end || limit == 0 ||
          limit > 1'000'000'000) {
        return Fail("invalid limit " + Quoted(value) + ": expected a number from 1 up");
      }
      result.limit = limit;
    } else if (name == "--format") {
      if (value == "text") {
        result.format = HistoryFormat::kText;
      } else if (value == "jsonl") {
        result.format = HistoryFormat::kJsonl;
      } else if (value == "csv") {
        result.format = HistoryFormat::kCsv;
      } else {
        return Fail("invalid format " + Quoted(value) + ": expected text, jsonl or csv");
      }
    } else if (value.empty()) {
      return Fail("option " + Quoted(name) + " needs a non-empty value");
    } else if (name == "--history") {
      result.file = std::string(value);
    } else if (name == "--config") {
      result.configFile = std::string(value);
    } else {
      result.logDirectory = std::string(value);
    }
  }
  return result;
}

std::string HistoryUsageText() {
  return "Usage: quillmere history [OPTION]...\n"
         "Prints the messages Quillmere keeps in its history, oldest first, as UTF-8. Reads the\n"
         "file only, also while Quillmere runs. Exit status: 0 when a message was printed, 1\n"
         "when none matched, 2 for a bad option or a history that cannot be read.\n"
         "显示 Quillmere 历史记录中的消息（UTF-8，旧的在前）。只读取文件，Quillmere "
         "运行时也可使用。\n"
         "退出码：有消息输出为 0，没有匹配为 1，选项错误或无法读取历史记录为 2。\n"
         "\n"
         "  --grep TEXT       messages that hold TEXT; ASCII letters match in either case\n"
         "                    包含 TEXT 的消息，ASCII 字母不区分大小写\n"
         "  --since TIME      received at or after TIME / 在 TIME 及之后收到\n"
         "  --until TIME      received before TIME / 在 TIME 之前收到\n"
         "  --from ADDRESS    sent from this numeric IPv4 or IPv6 address / 来自这个地址\n"
         "  --method METHOD   GET or POST / GET 或 POST\n"
         "  --limit N         only the newest N matches / 只显示最新的 N 条\n"
         "  --format FORMAT   text (default), jsonl or csv / 输出格式\n"
         "  --history FILE    the history file, or the postgresql:// URI of its database\n"
         "                    (default: as quillmere finds it)\n"
         "                    历史记录文件或其 PostgreSQL 数据库的 URI（默认与 quillmere 相同）\n"
         "  --log-dir DIR     the folder quillmere was given with --log-dir / 同 quillmere 的 "
         "--log-dir\n"
         "  --config FILE     take the history and log-dir settings of this configuration file\n"
         "                    (default: the user's quillmere.conf) when neither option above\n"
         "                    is given / 未给出以上两项时，使用此配置文件中的设置\n"
         "  -h, --help        show this help and exit / 显示本帮助\n"
         "\n"
         "TIME: 2024-05-01, '2024-05-01 13:30[:00[.000]]' (local time; a T may stand for the\n"
         "blank), the same followed by Z or +08:00 for another zone, @1714570200 (Unix seconds),\n"
         "now, today, yesterday, or a count and a unit back from now: 30s, 90m, 12h, 2d, 1w.\n"
         "TIME：本地时间 2024-05-01 或 '2024-05-01 13:30'，加 Z 或 +08:00 指定时区，@Unix 秒数，\n"
         "now、today、yesterday，或多久以前：30s、90m、12h、2d、1w。\n";
}

std::string HistoryCsvHeader() {
  // The columns in the order FormatHistoryMessage writes them in CSV, each row ending in CRLF.
  return "id,time,method,scheme,peer,port,run_log_stamp,stamp_from_network,truncated,size,text\r\n";
}

std::string FormatHistoryMessage(const StoredMessage& m, HistoryFormat format) {
  // Empty when the message has no stamp: an empty CSV field, and null in JSON.
  const std::string stamp = m.runLogStamp ? std::to_string(*m.runLogStamp) : std::string();
  switch (format) {
    case HistoryFormat::kText: {
      std::string line = TimeText(m.receivedMs, false) + " " + m.method + " " + m.scheme + " " +
                         Peer(m) + " " + OneLine(m.text);
      // A UTF-8 "…" and the message's whole size show that only part of the text was kept.
      if (m.truncated) line += " \xE2\x80\xA6(" + std::to_string(m.size) + " bytes in all)";
      return line + "\n";
    }
    case HistoryFormat::kJsonl:
      // The time as UTC text next to the raw received_ms, so a reader need not parse it.
      return "{\"id\":" + std::to_string(m.id) + ",\"time\":\"" + TimeText(m.receivedMs, true) +
             "\",\"received_ms\":" + std::to_string(m.receivedMs) +
             ",\"method\":" + Json(m.method) + ",\"scheme\":" + Json(m.scheme) +
             ",\"peer\":" + Json(m.peerAddress) + ",\"port\":" + std::to_string(m.peerPort) +
             ",\"run_log_stamp\":" + (m.runLogStamp ? stamp : "null") +
             ",\"stamp_from_network\":" + (m.stampFromNetwork ? "true" : "false") +
             ",\"truncated\":" + (m.truncated ? "true" : "false") +
             ",\"size\":" + std::to_string(m.size) + ",\"text\":" + Json(m.text) + "}\n";
    case HistoryFormat::kCsv:
      return std::to_string(m.id) + "," + TimeText(m.receivedMs, true) + "," + Csv(m.method) + "," +
             Csv(m.scheme) + "," + Csv(m.peerAddress) + "," + std::to_string(m.peerPort) + "," +
             stamp + "," + (m.stampFromNetwork ? "1" : "0") + "," + (m.truncated ? "1" : "0") +
             "," + std::to_string(m.size) + "," + Csv(m.text) + "\r\n";
  }
  // Reached only for a value outside the three formats, giving an empty line.
  return {};
}

int RunHistoryCommand(std::span<const std::string_view> args, std::FILE* out, std::FILE* err) {
  const HistoryCommandLine command = ParseHistoryCommand(args, NowMs());
  if (command.action == HistoryCommandLine::Action::kShowHelp) {
    std::fputs(HistoryUsageText().c_str(), out);
    return 0;
  }
  if (command.action == HistoryCommandLine::Action::kFail) {
    // The error comes first, then the whole usage text, all on the error stream.
    std::fprintf(err, "quillmere history: %s\n%s", command.error.c_str(),
                 HistoryUsageText().c_str());
    return 2;
  }
  std::optional<std::string> file = command.file;
  std::optional<std::string> logDirectory = command.logDirectory;
  // The configuration is read only when neither --history nor --log-dir was given, and then both
  // settings come from it. Without --config the argument list is empty; the views point into
  // command.configFile, which outlives the call.
  if (!file && !logDirectory) {
    // As the program would find it: the settings of its configuration file.
    std::vector<std::string_view> configArgs;
    if (command.configFile) configArgs = {"--config", *command.configFile};
    // An unset variable is passed as an empty string.
    const char* const xdg = std::getenv("XDG_CONFIG_HOME");
    const char* const home = std::getenv("HOME");
    const CommandLine settings = LoadOptions(configArgs, xdg ? xdg : "", home ? home : "");
    if (settings.action == CommandAction::kBadConfiguration) {
      std::fprintf(err, "quillmere history: %s\n", settings.error.c_str());
      return 2;
    }
    file = settings.options.history.file;
    logDirectory = settings.options.logDirectory;
  }
  const std::string path = HistoryFilePath(file, logDirectory);
  std::string error;
  std::unique_ptr<HistoryReader> reader = path.empty() ? nullptr : OpenHistoryReader(path, error);
  if (reader == nullptr) {
    // An empty path means no place for the history could be found, and gets its own message.
    if (path.empty()) error = "no folder for the history: give --history FILE or --log-dir DIR";
    std::fprintf(err, "quillmere history: %s\n", error.c_str());
    return 2;
  }

  bool printed = false;
  auto print = [&](const StoredMessage& message) {
    // The CSV header is written before the first row only, so a query without matches prints
    // nothing at all.
    if (!printed && command.format == HistoryFormat::kCsv) {
      std::fputs(HistoryCsvHeader().c_str(), out);
    }
    printed = true;
    const std::string line = FormatHistoryMessage(message, command.format);
    std::fwrite(line.data(), 1, line.size(), out);
  };
  MessageQuery query = command.query;
  std::vector<StoredMessage> rows;
  bool ok = true;
  if (command.limit) {
    // The newest N, read newest first a page at a time, printed oldest first.
    std::vector<StoredMessage> newest;
    while (ok && newest.size() < *command.limit) {
      // Each page asks for at most what is still missing, beforeId continuing below the oldest id
      // read so far: a limit of 1200 reads pages of 500, 500 and 200.
      query.limit = std::min(kPage, *command.limit - newest.size());
      ok = reader->Find(query, rows, error);
      // An empty page ends the loop early when fewer messages match than the limit; a failed Find
      // ends it through ok.
      if (rows.empty()) break;
      query.beforeId = rows.back().id;
      std::move(rows.begin(), rows.end(), std::back_inserter(newest));
    }
    // Walked backwards, so the newest-first rows print oldest first.
    std::for_each(newest.rbegin(), newest.rend(), print);
  } else {
    query.order = MessageQuery::Order::kOldestFirst;
    query.limit = kPage;
    // Ends on the first failed Find or empty page; afterId moves past the last row printed.
    while ((ok = reader->Find(query, rows, error)) && !rows.empty()) {
      std::for_each(rows.begin(), rows.end(), print);
      query.afterId = rows.back().id;
    }
  }
  // Rows printed before a failing page stay written, and the command still exits with 2.
  std::fflush(out);
  if (!ok) {
    std::fprintf(err, "quillmere history: %s\n", error.c_str());
    return 2;
  }
  return printed ? 0 : 1;
}

}  // namespace quillmere
