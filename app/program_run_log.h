// The program's run log: its folder, its clock server and the warnings about lost lines.
#ifndef QUILLMERE_APP_PROGRAM_RUN_LOG_H
#define QUILLMERE_APP_PROGRAM_RUN_LOG_H

#include "app/log_dir.h"
#include "app/options.h"

namespace quillmere {

/// Starts the run log (StartRunLog) in `directory`, stamped by the clock server of `options`.
/// A line that cannot be written gives the warning RunLogWarning, at most once a minute, on
/// standard error and, with the window (not `options.headless`), in the output list; serving
/// goes on. Then says once where the run log is when LogDirectoryNotice has something to say, in
/// the same places. Main thread, at start-up; the output list, if any, is already installed.
void StartProgramRunLog(const Options& options, const LogDirectory& directory);

/// The same in the folder FindLogDirectory chooses for `options.logDirectory`.
void StartProgramRunLog(const Options& options);

}  // namespace quillmere

#endif  // QUILLMERE_APP_PROGRAM_RUN_LOG_H
