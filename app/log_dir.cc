/*
 * Works out the folder for the run log and the path of the history file. A folder given as an
 * option wins; otherwise the program's own folder is used when the run log can be written there,
 * and the user's XDG data folder is used after that. ChooseLogDirectory decides from the inputs it
 * is given, and FindLogDirectory fills those inputs from the environment, the password database
 * and /proc. FindLogDirectory then creates the chosen folder unless it is the program's own. The
 * remaining functions format the notices and warnings about that choice and print them.
 */
#include "app/log_dir.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <vector>

#include "history/history_store.h"
#include "output/output.h"
#include "text/codepage.h"

namespace quillmere {
namespace {

std::string WithoutTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

std::string ErrorText(int error) {
  return std::generic_category().message(error);
}

// The folder of the running program, or "" when it cannot be read.
std::string ProgramDirectory() {
  std::error_code error;
  const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::string() : program.parent_path().string();
}

}  // namespace

std::string HomeDirectory() {
  // The password database is read only when HOME is unset or empty. A buffer too small for the
  // entry makes getpwuid_r fail, which gives an empty result.
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
      found->pw_dir == nullptr) {
    return {};
  }
  return found->pw_dir;
}

std::string DataHomeDirectory(std::string_view xdgDataHome, std::string_view home) {
  // Relative values are ignored. XDG_DATA_HOME "/x/" gives "/x/quillmere"; if it is relative, HOME
  // "/home/u" gives "/home/u/.local/share/quillmere".
  if (xdgDataHome.starts_with('/')) {
    return WithoutTrailingSlashes(std::string(xdgDataHome)) + "/quillmere";
  }
  if (home.starts_with('/')) {
    std::string base = WithoutTrailingSlashes(std::string(home));
    if (base == "/") base.clear();  // the root's home: no doubled separator
    return base + "/.local/share/quillmere";
  }
  return {};
}

std::string UserDataDirectory() {
  const char* xdgDataHome = std::getenv("XDG_DATA_HOME");
  return DataHomeDirectory(xdgDataHome != nullptr ? xdgDataHome : "", HomeDirectory());
}

std::string HistoryFilePath(const std::optional<std::string>& file,
                            const std::optional<std::string>& logDirectory) {
  std::error_code ignored;  // only a missing current folder fails; the name stays as given
  if (file && IsDatabaseUri(*file)) return *file;
  if (file) {
    const std::filesystem::path path = std::filesystem::absolute(*file, ignored);
    return path.empty() ? *file : path.string();
  }
  std::string folder;
  if (logDirectory) {
    const std::filesystem::path path = std::filesystem::absolute(*logDirectory, ignored);
    folder = WithoutTrailingSlashes(path.empty() ? *logDirectory : path.string());
  } else {
    folder = UserDataDirectory();
  }
  if (folder.empty()) return {};
  // Emptying "/" gives "/" plus the file name rather than a doubled slash.
  if (folder == "/") folder.clear();
  return folder + "/" + std::string(kHistoryFileName);
}

LogDirectory ChooseLogDirectory(const LogDirectoryInputs& inputs) {
  LogDirectory chosen;
  if (inputs.option) {
    std::error_code ignored;  // only a missing current folder fails; the value stays as given
    std::filesystem::path path = std::filesystem::absolute(*inputs.option, ignored);
    chosen.path = WithoutTrailingSlashes(path.empty() ? *inputs.option : path.string());
    chosen.source = LogDirectorySource::kOption;
    return chosen;
  }
  chosen.path = WithoutTrailingSlashes(inputs.programDirectory);
  chosen.source = LogDirectorySource::kProgramFolder;
  // The program folder is kept only when the writable check passes; when no check is set, the
  // folder counts as not writable.
  if (!chosen.path.empty() && inputs.writable && inputs.writable(chosen.path)) return chosen;
  std::string dataHome = DataHomeDirectory(inputs.xdgDataHome, inputs.home);
  if (dataHome.empty()) return chosen;  // nowhere else to go; its lost lines are reported
  chosen.path = std::move(dataHome);
  chosen.source = LogDirectorySource::kDataHome;
  return chosen;
}

bool RunLogWritable(const std::string& folder, std::string_view fileName) {
  const std::string file = folder + "/" + std::string(fileName);
  struct stat status;
  // An existing run log must be a regular file the user may write. A stat error other than a
  // missing file refuses the folder. A missing file needs a folder the user may write into and
  // enter.
  if (stat(file.c_str(), &status) == 0) {
    return S_ISREG(status.st_mode) && access(file.c_str(), W_OK) == 0;
  }
  if (errno != ENOENT) return false;
  struct stat folderStatus;
  return stat(folder.c_str(), &folderStatus) == 0 && S_ISDIR(folderStatus.st_mode) &&
         access(folder.c_str(), W_OK | X_OK) == 0;
}

std::string CreateFolder(const std::string& path) {
  std::error_code error;
  if (std::filesystem::is_directory(path, error)) return {};
  // Each missing part is made with 0700 (less the umask), the rights the XDG rules give the data
  // folder; a folder named on the command line gets the same, as it holds the user's messages.
  std::string made;
  // Each pass takes the path up to the next slash: "/a/b" makes "/a", then "/a/b" once next is
  // npos. Parts that already exist give EEXIST and are passed over.
  for (std::size_t next = 0; next != std::string::npos;) {
    next = path.find('/', next + 1);
    made = path.substr(0, next);
    if (made.empty() || made == "/") continue;
    if (mkdir(made.c_str(), 0700) != 0 && errno != EEXIST) {
      return "cannot create " + made + ": " + ErrorText(errno);
    }
  }
  // EEXIST also covers a plain file with the same name, so the end result is checked and such a
  // file gives a not-a-directory message.
  if (!std::filesystem::is_directory(path, error)) {
    return "cannot create " + path + ": " + ErrorText(ENOTDIR);
  }
  return {};
}

LogDirectory FindLogDirectory(const std::optional<std::string>& option, std::string_view fileName) {
  const char* const xdgDataHome = std::getenv("XDG_DATA_HOME");
  LogDirectory chosen = ChooseLogDirectory({
      .option = option,
      .programDirectory = ProgramDirectory(),
      .xdgDataHome = xdgDataHome != nullptr ? xdgDataHome : "",
      .home = HomeDirectory(),
      .writable =
          [fileName](const std::string& folder) { return RunLogWritable(folder, fileName); },
  });
  // The program folder already passed the writable check. A failure to create the other folders is
  // stored in problem; the run does not stop.
  if (chosen.source != LogDirectorySource::kProgramFolder)
    chosen.problem = CreateFolder(chosen.path);
  return chosen;
}

std::string LogDirectoryNotice(const LogDirectory& directory, std::string_view path) {
  if (directory.source != LogDirectorySource::kDataHome && directory.problem.empty()) return {};
  std::string notice = "run log: " + std::string(path);
  if (!directory.problem.empty()) notice += " (" + directory.problem + ")";
  return notice;
}

std::string RunLogWarning(std::string_view path, int error) {
  return "cannot write to the run log " + std::string(path) + ": " + ErrorText(error);
}

void TellUser(std::string_view line, bool toList) {
  // %.*s prints exactly the view's characters, since a string_view need not end in a NUL.
  std::fprintf(stderr, "quillmere: %.*s\n", static_cast<int>(line.size()), line.data());
  std::fflush(stderr);
  if (toList) AppendOutput(Utf8ToGbk(line));
}

}  // namespace quillmere
