/*
 * Checks how the run log's folder is chosen and prepared. DataHomeDirectory and ChooseLogDirectory
 * work on strings alone. ChooseLogDirectory takes its writability probe as a callback, so the
 * tests give it a fake that records each folder it is asked about. RunLogWritable and CreateFolder
 * work on a real temporary folder held by a fixture, which gives back the owner's permissions
 * after each test. LogDirectoryNotice and RunLogWarning turn the chosen folder, its source and any
 * error number into the text the user sees.
 */
#include "app/log_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "tests/support/temporary_folder.h"

namespace quillmere {
namespace {

namespace fs = std::filesystem;

// An empty string means an unset variable or an unknown home. Only absolute values count, so
// "data" falls back to the home and a home of "home" yields an empty result.
TEST(DataHomeDirectory, FollowsTheXdgRules) {
  struct {
    const char* xdgDataHome;
    const char* home;
    const char* expected;
    const char* why;
  } cases[] = {
      {"/data", "/home/li", "/data/quillmere", "XDG_DATA_HOME wins"},
      {"/data/", "/home/li", "/data/quillmere", "its trailing separator is dropped"},
      {"", "/home/li", "/home/li/.local/share/quillmere", "unset: the default under the home"},
      {"data", "/home/li", "/home/li/.local/share/quillmere", "a relative value is ignored"},
      {"", "/", "/.local/share/quillmere", "a home of / gives no doubled separator"},
      {"", "", "", "no home and no XDG_DATA_HOME: none"},
      {"", "home", "", "a relative home is no home"},
  };
  for (const auto& c : cases) {
    // Each row's reason is printed after the check, so a failure names the rule that broke. For
    // example, "/data/" loses its separator and gains "/quillmere", giving "/data/quillmere".
    EXPECT_EQ(DataHomeDirectory(c.xdgDataHome, c.home), c.expected) << c.why;
  }
}

// The order of preference is the --log-dir option, then the program's folder if the probe calls it
// writable, then the XDG data folder.
TEST(ChooseLogDirectory, OptionThenWritableProgramFolderThenDataHome) {
  // This is read at run time because a relative option is resolved against the current folder, so
  // its expected path cannot be a literal.
  const std::string cwd = fs::current_path().string();
  struct Case {
    std::optional<std::string> option;
    std::string programDirectory;
    // These are the folders the fake probe reports as writable; every other folder counts as
    // unwritable.
    std::set<std::string> writable;
    std::string xdgDataHome;
    std::string expected;
    LogDirectorySource source;
    const char* why;
  } cases[] = {
      {{},
       "/opt/q",
       {"/opt/q"},
       "",
       "/opt/q",
       LogDirectorySource::kProgramFolder,
       "a writable program folder keeps the run log, as before"},
      {{},
       "/usr/bin",
       {},
       "",
       "/home/li/.local/share/quillmere",
       LogDirectorySource::kDataHome,
       "installed in /usr/bin: the user's data folder"},
      {{},
       "/usr/bin",
       {},
       "/xdg",
       "/xdg/quillmere",
       LogDirectorySource::kDataHome,
       "XDG_DATA_HOME decides the data folder"},
      {{"/var/lib/quillmere"},
       "/usr/bin",
       {},
       "",
       "/var/lib/quillmere",
       LogDirectorySource::kOption,
       "--log-dir wins over everything"},
      {{"/srv/log/"},
       "/opt/q",
       {"/opt/q"},
       "",
       "/srv/log",
       LogDirectorySource::kOption,
       "--log-dir wins over a writable program folder too; its trailing / goes"},
      {{"logs"},
       "/opt/q",
       {},
       "",
       cwd + "/logs",
       LogDirectorySource::kOption,
       "a relative --log-dir is taken from the current folder"},
      {{},
       "",
       {""},
       "",
       "/home/li/.local/share/quillmere",
       LogDirectorySource::kDataHome,
       "an unknown program folder is not writable"},
  };
  for (const Case& c : cases) {
    // Collects each folder the probe is asked about, so the rows with an option can show that the
    // probe was never called.
    std::vector<std::string> asked;
    // The home is the same for every row, so each data-home row expects the default folder under
    // it unless XDG_DATA_HOME is given.
    const LogDirectory chosen = ChooseLogDirectory({
        .option = c.option,
        .programDirectory = c.programDirectory,
        .xdgDataHome = c.xdgDataHome,
        .home = "/home/li",
        .writable =
            [&](const std::string& folder) {
              asked.push_back(folder);
              return c.writable.contains(folder);
            },
    });
    EXPECT_EQ(chosen.path, c.expected) << c.why;
    EXPECT_EQ(chosen.source, c.source) << c.why;
    // None of these choices reports a problem string.
    EXPECT_EQ(chosen.problem, "") << c.why;
    if (c.option) {
      // An option settles the choice before any writability check.
      EXPECT_THAT(asked, ::testing::IsEmpty()) << c.why;
    }
  }
  // Without a home, an unwritable program folder is all there is: its lost lines get reported.
  const LogDirectory stuck = ChooseLogDirectory(
      {.programDirectory = "/usr/bin", .writable = [](const std::string&) { return false; }});
  // With no home and no XDG_DATA_HOME there is no data folder, so the unwritable program folder is
  // returned rather than an empty path.
  EXPECT_EQ(stuck.path, "/usr/bin");
  EXPECT_EQ(stuck.source, LogDirectorySource::kProgramFolder);
}

class LogDirFolderTest : public ::testing::Test {
 protected:
  // The read-only test takes away the write bit; this gives the owner full permissions again
  // before the fixture's members are destroyed.
  void TearDown() override { fs::permissions(directory_, fs::perms::owner_all); }

  // Declared before directory_ so that it is constructed first. directory_ reads its path while
  // being constructed, so swapping the two would read a folder that does not exist yet.
  test_support::TemporaryFolder folder_{"quillmere-logdir-"};
  const fs::path directory_ = folder_.path();
};

constexpr std::string_view kFile = "log.txt";

// The file must be absent or an existing regular file, and its folder must exist. A directory or a
// link to a device in the file's place is refused.
TEST_F(LogDirFolderTest, RunLogWritableLooksAtTheFileAndItsFolder) {
  EXPECT_TRUE(RunLogWritable(directory_, kFile)) << "a folder of ours without the file";
  std::ofstream(directory_ / kFile) << "x";
  EXPECT_TRUE(RunLogWritable(directory_, kFile)) << "the file already there";
  EXPECT_FALSE(RunLogWritable(directory_ / "missing", kFile)) << "no such folder";
  fs::remove(directory_ / kFile);
  fs::create_directory(directory_ / kFile);
  EXPECT_FALSE(RunLogWritable(directory_, kFile)) << "a directory in the file's place";
  fs::remove(directory_ / kFile);
  fs::create_symlink("/dev/null", directory_ / kFile);
  EXPECT_FALSE(RunLogWritable(directory_, kFile)) << "a device in the file's place";
}

TEST_F(LogDirFolderTest, ReadOnlyProgramFolderIsNotWritable) {
  // Root ignores permission bits, so the check would pass and the test would prove nothing.
  if (geteuid() == 0) GTEST_SKIP() << "root writes into any folder";
  // With read and search only, the folder can be entered and listed but not written.
  fs::permissions(directory_, fs::perms::owner_read | fs::perms::owner_exec);
  EXPECT_FALSE(RunLogWritable(directory_, kFile));
}

TEST_F(LogDirFolderTest, CreateFolderMakesTheMissingParentsPrivate) {
  // Only the temporary folder exists, so all four levels below it must be made.
  const fs::path nested = directory_ / "home" / ".local" / "share" / "quillmere";
  EXPECT_EQ(CreateFolder(nested.string()), "");
  EXPECT_TRUE(fs::is_directory(nested));
  struct stat status;
  ASSERT_EQ(stat(nested.c_str(), &status), 0);
  // There must be no group or other permission bits on the last level.
  EXPECT_EQ(status.st_mode & 077, 0u) << "nobody else reads the user's messages";
  EXPECT_EQ(CreateFolder(nested.string()), "") << "an existing folder is fine";

  std::ofstream(directory_ / "file") << "x";
  // The error text is "cannot create", then the path, then the system's message for the error
  // number.
  EXPECT_EQ(CreateFolder((directory_ / "file").string()),
            "cannot create " + (directory_ / "file").string() + ": Not a directory");
  // A regular file standing as a parent gives the same error as the file itself.
  EXPECT_EQ(CreateFolder((directory_ / "file" / "sub").string()),
            "cannot create " + (directory_ / "file" / "sub").string() + ": Not a directory");
}

TEST(LogDirectoryNotice, SaysWhereOnlyWhenTheUserWouldNotLook) {
  // The file name carries bytes outside ASCII, and the notice must keep them as they are.
  const std::string path = "/home/li/.local/share/quillmere/\xE8\xBF\x90.txt";
  // A program folder, or an option without a problem, is where the user already looks, so nothing
  // is said.
  EXPECT_EQ(LogDirectoryNotice({"/p", LogDirectorySource::kProgramFolder, ""}, "/p/x"), "");
  EXPECT_EQ(LogDirectoryNotice({"/v", LogDirectorySource::kOption, ""}, "/v/x"), "");
  EXPECT_EQ(LogDirectoryNotice({"/h", LogDirectorySource::kDataHome, ""}, path),
            "run log: " + path);
  // A problem forces a notice even for an option, and the problem follows the file's path in
  // parentheses.
  EXPECT_EQ(LogDirectoryNotice({"/v", LogDirectorySource::kOption,
                                "cannot create /v: Read-only "
                                "file system"},
                               "/v/x"),
            "run log: /v/x (cannot create /v: Read-only file system)");
}

TEST(RunLogWarning, NamesTheFileAndTheReason) {
  // The reason is the standard message text for the error number.
  EXPECT_EQ(RunLogWarning("/l/log.txt", ENOSPC),
            "cannot write to the run log /l/log.txt: No space left on device");
  EXPECT_EQ(RunLogWarning("/gone/log.txt", ENOENT),
            "cannot write to the run log /gone/log.txt: No such file or directory");
}

}  // namespace
}  // namespace quillmere
