// A folder of a test's own under the system's temporary directory, removed with everything in it
// at the end. Header only.
#ifndef QUILLMERE_TESTS_SUPPORT_TEMPORARY_FOLDER_H
#define QUILLMERE_TESTS_SUPPORT_TEMPORARY_FOLDER_H

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace quillmere::test_support {

/// Makes a new folder named `prefix` and six random characters in the temporary directory, and
/// removes it when destroyed. A folder that cannot be made fails the test fatally: as a member
/// of a fixture, the test's body does not run then.
class TemporaryFolder {
 public:
  explicit TemporaryFolder(std::string_view prefix) { Make(prefix); }
  ~TemporaryFolder() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  TemporaryFolder(const TemporaryFolder&) = delete;
  TemporaryFolder& operator=(const TemporaryFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  void Make(std::string_view prefix) {  // apart from the constructor, which cannot FAIL()
    std::string pattern =
        (std::filesystem::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
    if (mkdtemp(pattern.data()) == nullptr) FAIL() << "cannot make " << pattern;
    path_ = pattern;
  }

  std::filesystem::path path_;
};

}  // namespace quillmere::test_support

#endif  // QUILLMERE_TESTS_SUPPORT_TEMPORARY_FOLDER_H
