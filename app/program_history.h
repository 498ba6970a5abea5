// The history the program keeps while it runs: the store (history/history_store.h) in the file
// the options name, subscribed to the received-message records, and the problems it tells.
#ifndef QUILLMERE_APP_PROGRAM_HISTORY_H
#define QUILLMERE_APP_PROGRAM_HISTORY_H

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "app/options.h"
#include "history/history_store.h"
#include "output/received_message.h"

namespace quillmere {

/// How long the program's teardown gives the history to commit what is queued.
inline constexpr std::chrono::milliseconds kHistoryCloseDeadline{1000};

/// Owned by the Program; made and destroyed on the main thread.
class ProgramHistory {
 public:
  /// Keeps nothing when `options.history` is off. Else opens HistoryFilePath(options), creating
  /// its folder when it is the data folder or the --log-dir folder, and subscribes it to the
  /// records. A file that cannot be kept is told once (TellUser: standard error and, with the
  /// window, the output list) and the program runs without history; problems while it runs are
  /// told the same way, each kind at most once a minute.
  explicit ProgramHistory(const Options& options);
  /// Unsubscribes, then commits what is queued within kHistoryCloseDeadline and closes.
  ~ProgramHistory();
  ProgramHistory(const ProgramHistory&) = delete;
  ProgramHistory& operator=(const ProgramHistory&) = delete;

  /// The store, null when none is kept. For the views that read it.
  HistoryStore* store() const { return store_.get(); }
  /// The file, "" when none is kept.
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::unique_ptr<HistoryStore> store_;
  std::optional<ScopedMessageSubscription> subscription_;
};

}  // namespace quillmere

#endif  // QUILLMERE_APP_PROGRAM_HISTORY_H
