/*
 * Opens the history store the options ask for and subscribes it to the received-message records,
 * telling the user each reason none is kept. The destructor undoes this in reverse order: the
 * subscription goes first, then a close bounded by kHistoryCloseDeadline.
 */
#include "app/program_history.h"

#include <filesystem>

#include "app/log_dir.h"

namespace quillmere {

ProgramHistory::ProgramHistory(const Options& options) {
  if (!options.history.enabled) return;
  const bool toList = !options.headless;  // headless, standard output carries only messages
  std::string path = HistoryFilePath(options.history.file, options.logDirectory);
  if (path.empty()) {
    TellUser(
        "no folder for the history: set HOME, XDG_DATA_HOME, --log-dir or --history; "
        "messages are not kept / 没有保存历史记录的文件夹，消息不会被保存",
        toList);
    return;
  }
  // Only a default location that is not a database URI gets its parent folder created; a file
  // named by --history must already have its folder.
  if (!options.history.file && !IsDatabaseUri(path)) {
    if (std::string problem = CreateFolder(std::filesystem::path(path).parent_path().string());
        !problem.empty()) {
      TellUser(problem + "; messages are not kept / 无法创建历史记录的文件夹，消息不会被保存",
               toList);
      return;
    }
  }
  HistorySettings settings;
  settings.path = path;
  // Mebibytes to bytes: 64 becomes 67108864.
  settings.maxBytes = options.history.maxMb << 20;
  settings.maxDays = options.history.days;
  settings.onProblem = [toList](const std::string& line) { TellUser(line, toList); };
  std::string problem;
  store_ = OpenHistoryStore(settings, problem);
  // A PostgreSQL database that cannot be reached yet still gives a store, which says so.
  if (!problem.empty()) TellUser(problem, toList);
  if (store_ == nullptr) return;
  // path_ is set only once a store exists, so path() stays "" when none is kept.
  path_ = std::move(path);
  subscription_.emplace(*store_);
}

ProgramHistory::~ProgramHistory() {
  // Unsubscribing first stops new records from being queued while Close commits the queue.
  subscription_.reset();
  if (store_) store_->Close(kHistoryCloseDeadline);
}

}  // namespace quillmere
