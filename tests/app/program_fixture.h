// A fixture for the program's parts as it runs them, without a window: a folder of the test's
// own, the options the program would be given, and the output list recorded as the window's list
// would show it. Header only.
#ifndef QUILLMERE_TESTS_APP_PROGRAM_FIXTURE_H
#define QUILLMERE_TESTS_APP_PROGRAM_FIXTURE_H

#include <gtest/gtest.h>

#include <filesystem>
#include <string_view>

#include "app/options.h"
#include "output/output.h"
#include "output/output_recorder.h"
#include "tests/support/temporary_folder.h"

namespace quillmere {

class ProgramFixture : public ::testing::Test {
 protected:
  /// The folder is named `folderPrefix` and six random characters.
  explicit ProgramFixture(std::string_view folderPrefix) : folder_(folderPrefix) {}

  test_support::TemporaryFolder folder_;
  const std::filesystem::path directory_ = folder_.path();
  Options options_;
  OutputRecorder list_;
  ScopedOutputConsumer listInstalled_{list_};
};

}  // namespace quillmere

#endif  // QUILLMERE_TESTS_APP_PROGRAM_FIXTURE_H
