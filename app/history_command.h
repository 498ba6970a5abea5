// `quillmere history`: prints the messages the history keeps, read-only, also while a running
// Quillmere writes the file. Qt-free.
#ifndef QUILLMERE_APP_HISTORY_COMMAND_H
#define QUILLMERE_APP_HISTORY_COMMAND_H

#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "history/history_store.h"

namespace quillmere {

/// What `quillmere history` prints.
enum class HistoryFormat {
  kText,   ///< one line a message: local time, method, scheme, sender, text
  kJsonl,  ///< one JSON object a line, every field
  kCsv,    ///< RFC 4180 with a header line, every field
};

/// The parsed arguments of `quillmere history`.
struct HistoryCommandLine {
  enum class Action { kRun, kShowHelp, kFail };
  Action action = Action::kRun;
  MessageQuery query;                ///< limit unused: see `limit`
  std::optional<std::size_t> limit;  ///< --limit N: the newest N; unset: every match
  HistoryFormat format = HistoryFormat::kText;
  std::optional<std::string> file;          ///< --history FILE
  std::optional<std::string> logDirectory;  ///< --log-dir DIR
  /// --config FILE: where the program's settings are; unset: the user's own file, if any. Read
  /// only when neither --history nor --log-dir is given, for the history and log-dir settings.
  std::optional<std::string> configFile;
  std::string error;                        ///< kFail: one line, e.g. "invalid limit 'x': ..."
};

/// Reads a TIME of --since and --until as milliseconds since the Unix epoch, `nowMs` being the
/// current time. Forms: "YYYY-MM-DD", "YYYY-MM-DD HH:MM[:SS[.mmm]]" (a "T" may stand for the
/// blank) in the local time zone, or followed by "Z" or "+HH:MM" / "-HHMM" for another;
/// "@SECONDS" since the epoch; "now", "today", "yesterday" (local midnight); "N" and a unit
/// "s", "m", "h", "d" or "w" for that long ago ("90m", "2d"). Nothing for anything else.
std::optional<std::int64_t> ParseHistoryTime(std::string_view text, std::int64_t nowMs);

/// Parses the arguments after "history". `nowMs`: the time relative TIMEs count back from.
HistoryCommandLine ParseHistoryCommand(std::span<const std::string_view> args, std::int64_t nowMs);

/// The usage of `quillmere history`, several lines each ending in "\n".
std::string HistoryUsageText();

/// One message as a line of `format`, "\n" included (CR LF for CSV). Text: control characters
/// (C0 but tab, DEL, C1) shown as "?", so a message stays on its line; a cut message ends in
/// " …(N bytes in all)". Times in the local zone for text, UTC ISO 8601 otherwise.
std::string FormatHistoryMessage(const StoredMessage& message, HistoryFormat format);

/// The header line of CSV output, CR LF included.
std::string HistoryCsvHeader();

/// Runs `quillmere history` with the arguments after "history": prints to `out`, errors (with
/// "quillmere history: ") to `err`. 0 when a message was printed, 1 when none matched, 2 for a
/// bad command line or a history that cannot be read.
/// Without --history and --log-dir, the history file and folder come from the configuration
/// file (--config, else the user's quillmere.conf: app/config_file.h), as the program finds them.
int RunHistoryCommand(std::span<const std::string_view> args, std::FILE* out, std::FILE* err);

}  // namespace quillmere

#endif  // QUILLMERE_APP_HISTORY_COMMAND_H
