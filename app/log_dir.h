// The folder of the run log: --log-dir when given, else the program's own folder as long as the
// run log can be written there, else the user's data folder ($XDG_DATA_HOME/quillmere). An
// installed program lives in /usr/bin, where a user cannot write; without the fallback every line
// would be lost.
#ifndef QUILLMERE_APP_LOG_DIR_H
#define QUILLMERE_APP_LOG_DIR_H

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quillmere {

/// Why the run log is in its folder.
enum class LogDirectorySource {
  kOption,         ///< --log-dir named it
  kProgramFolder,  ///< the folder of the program file, as without an installation
  kDataHome,       ///< the program's folder is not writable: the user's data folder
};

/// The chosen folder.
struct LogDirectory {
  std::string path;  ///< e.g. "/home/li/.local/share/quillmere"; no trailing "/"
  LogDirectorySource source = LogDirectorySource::kProgramFolder;
  std::string problem;  ///< empty, or why the folder could not be made, e.g.
                        ///< "cannot create /x/quillmere: Permission denied"
};

/// What the choice looks at.
struct LogDirectoryInputs {
  std::optional<std::string> option = {};  ///< the --log-dir value
  std::string programDirectory = {};       ///< the folder of the program file
  std::string xdgDataHome = {};            ///< $XDG_DATA_HOME; "" when unset
  std::string home = {};                   ///< the user's home folder; "" when unknown
  /// Whether the run log can be written in a folder (RunLogWritable in the program).
  std::function<bool(const std::string& folder)> writable = {};
};

/// The user's data folder for Quillmere: `xdgDataHome` + "/quillmere" when it is an absolute
/// path, else `home` + "/.local/share/quillmere" (relative values are ignored, as the XDG base
/// directory rules ask); "" when neither is absolute. Pure.
std::string DataHomeDirectory(std::string_view xdgDataHome, std::string_view home);

/// DataHomeDirectory for this process: $XDG_DATA_HOME, and $HOME or the password database.
/// Safe from any thread.
std::string UserDataDirectory();

/// The history file (history/history_store.h): `file` when given (a PostgreSQL URI as it is);
/// else kHistoryFileName in
/// `logDirectory` when given, else in UserDataDirectory() (relative names made absolute against
/// the current folder); "" when no folder is known. Touches nothing. Safe from any thread.
std::string HistoryFilePath(const std::optional<std::string>& file,
                            const std::optional<std::string>& logDirectory);

/// The choice, without touching the file system beyond `inputs.writable`: the option (made
/// absolute against the current folder); else the program's folder when it is known and
/// writable, or when no data folder is known; else DataHomeDirectory. Trailing "/" are dropped
/// ("/" stays).
LogDirectory ChooseLogDirectory(const LogDirectoryInputs& inputs);

/// True when `fileName` in `folder` can be appended to: an existing regular file this process may
/// write, or no entry of that name in a folder where it may create files. Safe from any thread.
bool RunLogWritable(const std::string& folder, std::string_view fileName);

/// Creates `path` and its missing parents (mode 0700, as the XDG rules ask for the data folder).
/// "" when it exists as a folder afterwards, else the problem, e.g.
/// "cannot create /x: Permission denied".
std::string CreateFolder(const std::string& path);

/// $HOME, else the home folder of the password database; "" when neither gives one.
std::string HomeDirectory();

/// The choice for this process: the folder of /proc/self/exe, $XDG_DATA_HOME and $HOME (or the
/// password database) and RunLogWritable for `fileName`; the folder it names is created when it
/// is missing, unless it is the program's own. Call once at start-up.
LogDirectory FindLogDirectory(const std::optional<std::string>& option, std::string_view fileName);

/// What the program says at start about where its run log is, for a run log at `path` (UTF-8):
/// "run log: <path>" when it is in the data folder, which a user would not look in, followed by
/// " (<problem>)" when the folder could not be made; "" when there is nothing to say.
std::string LogDirectoryNotice(const LogDirectory& directory, std::string_view path);

/// The warning for a lost run-log line: "cannot write to the run log <path>: <reason>", e.g.
/// "... 运行日志.txt: No space left on device".
std::string RunLogWarning(std::string_view path, int error);

/// Tells the user `line` (UTF-8): "quillmere: " + line on standard error and, when `toList`, the
/// line in GBK through AppendOutput (the window's output list). Safe from any thread.
void TellUser(std::string_view line, bool toList);

}  // namespace quillmere

#endif  // QUILLMERE_APP_LOG_DIR_H
