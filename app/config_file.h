// The configuration file: where Quillmere finds it, and the options of a run, read from the
// command line over it (app/options.h says what a file holds).
#ifndef QUILLMERE_APP_CONFIG_FILE_H
#define QUILLMERE_APP_CONFIG_FILE_H

#include <span>
#include <string>
#include <string_view>

#include "app/options.h"

namespace quillmere {

/// The most bytes a configuration file may hold: 1 MiB.
inline constexpr std::size_t kMaxConfigBytes = std::size_t{1} << 20;

/// The user's configuration file: `xdgConfigHome` + "/quillmere/quillmere.conf" when it is an
/// absolute path, else `home` + "/.config/quillmere/quillmere.conf"; "" when neither is
/// absolute (relative values are ignored, as the XDG base directory rules ask). Pure.
std::string UserConfigPath(std::string_view xdgConfigHome, std::string_view home);

/// The bytes of the file `path`. False with `error` ("No such file or directory", "the file is
/// larger than 1 MiB") and `missing` telling whether it does not exist.
bool ReadConfigFile(const std::string& path, std::string& text, std::string& error, bool& missing);

/// The options of a run: the command line (ParseCommandLine) over the configuration file that
/// --config names or, without it, UserConfigPath's file when there is one. A file --config
/// names that cannot be read, or a user's file that exists and cannot be read, gives
/// kBadConfiguration with "cannot read the configuration file <path>: <reason>".
CommandLine LoadOptions(std::span<const std::string_view> args, std::string_view xdgConfigHome,
                        std::string_view home);

/// The same for main's arguments (argv[0] is the program name and is skipped), with
/// $XDG_CONFIG_HOME and the user's home folder.
CommandLine LoadOptions(int argc, const char* const* argv);

}  // namespace quillmere

#endif  // QUILLMERE_APP_CONFIG_FILE_H
