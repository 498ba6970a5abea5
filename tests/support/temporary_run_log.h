// A run log of a test's own: in a new temporary folder, stamped by the local clock at once
// (nothing listens on port 1), removed again at the end.
#ifndef QUILLMERE_TESTS_SUPPORT_TEMPORARY_RUN_LOG_H
#define QUILLMERE_TESTS_SUPPORT_TEMPORARY_RUN_LOG_H

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "runlog/run_log.h"

namespace quillmere {

/// Points the run log at a new folder named after `prefix` for its lifetime, then removes the
/// folder and puts the default run log back. Example, in a fixture:
/// `static void SetUpTestSuite() { runLog_ = new TemporaryRunLog("worker"); }`.
class TemporaryRunLog {
 public:
  explicit TemporaryRunLog(const std::string& prefix) {
    std::string pattern = ::testing::TempDir() + prefix + "_XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "cannot make " << pattern;
    directory_ = pattern;
    StartRunLog({.directory = directory_.string(), .clockUrl = "http://127.0.0.1:1/"});
  }
  ~TemporaryRunLog() {
    std::filesystem::remove_all(directory_);
    StartRunLog();
  }
  TemporaryRunLog(const TemporaryRunLog&) = delete;
  TemporaryRunLog& operator=(const TemporaryRunLog&) = delete;

 private:
  std::filesystem::path directory_;
};

}  // namespace quillmere

#endif  // QUILLMERE_TESTS_SUPPORT_TEMPORARY_RUN_LOG_H
