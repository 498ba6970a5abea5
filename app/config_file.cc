#include "app/config_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <system_error>
#include <vector>

#include "app/log_dir.h"

namespace quillmere {

std::string UserConfigPath(std::string_view xdgConfigHome, std::string_view home) {
  // The folder without trailing "/"; the root as "", so no separator is doubled.
  auto base = [](std::string_view folder) {
    while (!folder.empty() && folder.ends_with('/')) folder.remove_suffix(1);
    return std::string(folder);
  };
  if (xdgConfigHome.starts_with('/')) return base(xdgConfigHome) + "/quillmere/quillmere.conf";
  if (home.starts_with('/')) return base(home) + "/.config/quillmere/quillmere.conf";
  return {};
}

bool ReadConfigFile(const std::string& path, std::string& text, std::string& error, bool& missing) {
  missing = false;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    missing = errno == ENOENT || errno == ENOTDIR;  // no such file, or no such folder
    error = std::generic_category().message(errno);
    return false;
  }
  text.clear();
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = std::generic_category().message(errno);
      break;
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    if (text.size() > kMaxConfigBytes) {
      error = "the file is larger than 1 MiB";
      break;
    }
  }
  ::close(fd);
  return error.empty();
}

CommandLine LoadOptions(std::span<const std::string_view> args, std::string_view xdgConfigHome,
                        std::string_view home) {
  CommandLine commandLine = ParseCommandLine(args);
  if (commandLine.action != CommandAction::kRun) return commandLine;
  const std::optional<std::string>& named = commandLine.options.configFile;
  ConfigText config{named.value_or(UserConfigPath(xdgConfigHome, home)), {}};
  if (config.path.empty()) return commandLine;
  std::string error;
  bool missing = false;
  if (!ReadConfigFile(config.path, config.text, error, missing)) {
    if (missing && !named) return commandLine;  // no file of one's own: nothing to read
    CommandLine result;
    result.action = CommandAction::kBadConfiguration;
    result.error = "cannot read the configuration file " + config.path + ": " + error;
    result.options.headless = commandLine.options.headless;
    return result;
  }
  return ParseCommandLine(args, config);
}

CommandLine LoadOptions(int argc, const char* const* argv) {
  std::vector<std::string_view> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  const char* const xdgConfigHome = std::getenv("XDG_CONFIG_HOME");
  return LoadOptions(args, xdgConfigHome != nullptr ? xdgConfigHome : "", HomeDirectory());
}

}  // namespace quillmere
