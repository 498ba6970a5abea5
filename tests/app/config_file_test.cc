/*
 * Checks how the user's configuration path is built from XDG_CONFIG_HOME and the home folder, and
 * how LoadOptions reads that file or the file --config names. The fixture uses a fresh temporary
 * folder as XDG_CONFIG_HOME, so the user file is folder/quillmere/quillmere.conf and each test
 * starts without it.
 */
#include "app/config_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/temporary_folder.h"

namespace quillmere {
namespace {

// An absolute XDG_CONFIG_HOME wins, with its trailing slashes dropped; an empty or relative one
// falls back to home/.config; with both empty there is no path.
TEST(UserConfigPath, XdgConfigHomeElseHome) {
  EXPECT_EQ(UserConfigPath("/x/conf", "/home/li"), "/x/conf/quillmere/quillmere.conf");
  EXPECT_EQ(UserConfigPath("/x/conf//", "/home/li"), "/x/conf/quillmere/quillmere.conf");
  EXPECT_EQ(UserConfigPath("", "/home/li"), "/home/li/.config/quillmere/quillmere.conf");
  EXPECT_EQ(UserConfigPath("conf", "/home/li/"), "/home/li/.config/quillmere/quillmere.conf")
      << "a relative XDG_CONFIG_HOME is ignored";
  EXPECT_EQ(UserConfigPath("", "/"), "/.config/quillmere/quillmere.conf");
  EXPECT_EQ(UserConfigPath("/etc", ""), "/etc/quillmere/quillmere.conf") << "the systemd unit's";
  EXPECT_EQ(UserConfigPath("", ""), "");
}

class LoadOptionsTest : public ::testing::Test {
 protected:
  std::string Write(const std::string& relative, std::string_view text) {
    const std::filesystem::path path = folder_ / relative;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << text;
    return path.string();
  }
  CommandLine Load(std::initializer_list<std::string_view> args) {
    const std::vector<std::string_view> list(args);
    // folder_ is absolute, so it serves as XDG_CONFIG_HOME and the home argument never comes into
    // play.
    return LoadOptions(list, folder_.string(), "/nonexistent-home");
  }

  test_support::TemporaryFolder temporary_{"quillmere_conf_"};
  // Declared after temporary_, so the folder exists before its path is read here.
  const std::filesystem::path folder_ = temporary_.path();
};

TEST_F(LoadOptionsTest, TheUserFileWhenThereIsOne) {
  // A missing user file is no error, unlike a missing file named by --config below.
  EXPECT_EQ(Load({}).action, CommandAction::kRun) << "no file: nothing to read";
  Write("quillmere/quillmere.conf", "port = 8080\n");
  const CommandLine result = Load({});
  ASSERT_EQ(result.action, CommandAction::kRun) << result.error;
  EXPECT_EQ(result.options.port, 8080);
  EXPECT_EQ(Load({"--port", "1"}).options.port, 1);
}

TEST_F(LoadOptionsTest, ConfigNamesAnotherFileInstead) {
  Write("quillmere/quillmere.conf", "port = 8080\n");
  const std::string other = Write("other.conf", "rate = 3\n");
  const CommandLine result = Load({"--config", other});
  ASSERT_EQ(result.action, CommandAction::kRun) << result.error;
  // 12345 rather than the user file's 8080 shows that file was skipped.
  EXPECT_EQ(result.options.port, 12345) << "the user's file is not read";
  EXPECT_EQ(result.options.rate, 3u);
}

TEST_F(LoadOptionsTest, AFileThatCannotBeReadStopsTheStart) {
  const std::string missing = (folder_ / "missing.conf").string();
  CommandLine result = Load({"--headless", "--config", missing});
  EXPECT_EQ(result.action, CommandAction::kBadConfiguration);
  EXPECT_EQ(result.error,
            "cannot read the configuration file " + missing + ": No such file or directory");
  // The command line is still parsed when the file fails.
  EXPECT_TRUE(result.options.headless);

  // A directory at the user file's path counts as present, so reading it fails instead of being
  // skipped.
  std::filesystem::create_directories(folder_ / "quillmere/quillmere.conf");
  result = Load({});
  EXPECT_EQ(result.action, CommandAction::kBadConfiguration) << "a user's file that is there";
  EXPECT_EQ(result.error, "cannot read the configuration file " + folder_.string() +
                              "/quillmere/quillmere.conf: Is a directory");

  // One byte over kMaxConfigBytes is refused.
  const std::string big = Write("big.conf", std::string(kMaxConfigBytes + 1, '#'));
  result = Load({"--config", big});
  EXPECT_EQ(result.error,
            "cannot read the configuration file " + big + ": the file is larger than 1 MiB");
}

}  // namespace
}  // namespace quillmere
