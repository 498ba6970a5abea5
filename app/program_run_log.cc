/*
 * Starts the run log in the chosen folder with the options' clock server, sending write failures
 * and the one-time folder notice through TellUser.
 */
#include "app/program_run_log.h"

#include "runlog/run_log.h"

namespace quillmere {

void StartProgramRunLog(const Options& options, const LogDirectory& directory) {
  const bool toList = !options.headless;  // headless, standard output carries only messages
  RunLogSettings settings{
      .directory = directory.path,
      .onFailure = [toList](const std::string& path,
                            int error) { TellUser(RunLogWarning(path, error), toList); },
  };
  // Without a clock URL, the settings keep their own clock.
  if (options.clockUrl) settings.clockUrl = *options.clockUrl;
  StartRunLog(settings);
  // Asked once, after the log has started; an empty notice tells nothing.
  if (const std::string notice = LogDirectoryNotice(directory, RunLogPath()); !notice.empty()) {
    TellUser(notice, toList);
  }
}

void StartProgramRunLog(const Options& options) {
  StartProgramRunLog(options, FindLogDirectory(options.logDirectory, kRunLogFileName));
}

}  // namespace quillmere
