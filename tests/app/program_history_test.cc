// The program's history as the user meets it: in the --log-dir folder or the data folder, off
// with --no-history, and a file it may not write told on standard error and in the list.
#include "app/program_history.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tests/app/program_fixture.h"
#include "text/codepage.h"

namespace quillmere {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Checks ProgramHistory built from Options in the fixture's folder: where path() points, whether
// store() exists, and what reaches the output list. Records are read back through
// OpenHistoryReader only after the history's scope has ended.
class ProgramHistoryTest : public ProgramFixture {
 protected:
  ProgramHistoryTest() : ProgramFixture("quillmere-program-history-") {}
};

TEST_F(ProgramHistoryTest, KeepsThePublishedRecordsInTheLogFolder) {
  options_.logDirectory = (directory_ / "logs").string();  // made by the history when missing
  const std::string path = (directory_ / "logs" / "history.sqlite3").string();
  {
    ProgramHistory history(options_);
    ASSERT_NE(history.store(), nullptr);
    EXPECT_EQ(history.path(), path);
    ReceivedMessage message;
    message.method = "POST";
    message.text = "kept";
    // One published POST message; the reader below expects exactly one row carrying its text.
    PublishMessage(message);
  }
  // The braces above end `history` before the reader opens its file.
  std::string error;
  auto reader = OpenHistoryReader(path, error);
  ASSERT_NE(reader, nullptr) << error;
  std::vector<StoredMessage> rows;
  ASSERT_TRUE(reader->Find({}, rows, error)) << error;
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].text, "kept");
  // Keeping a record puts nothing in the output list.
  EXPECT_THAT(list_.Lines(), IsEmpty());
}

TEST_F(ProgramHistoryTest, DataFolderByDefaultAndNothingWithNoHistory) {
  const char* saved = std::getenv("XDG_DATA_HOME");
  // The value is copied now, because a later setenv may invalidate the pointer getenv returned.
  const std::string savedValue = saved != nullptr ? saved : "";
  setenv("XDG_DATA_HOME", directory_.c_str(), 1);
  {
    ProgramHistory history(options_);
    EXPECT_EQ(history.path(), (directory_ / "quillmere" / "history.sqlite3").string());
    EXPECT_NE(history.store(), nullptr);
  }
  // With history.enabled false and the same options otherwise, no store is opened.
  options_.history.enabled = false;
  ProgramHistory off(options_);
  EXPECT_EQ(off.store(), nullptr);
  // A variable that was unset before is removed again, not left set to an empty string.
  if (saved != nullptr) {
    setenv("XDG_DATA_HOME", savedValue.c_str(), 1);
  } else {
    unsetenv("XDG_DATA_HOME");
  }
}

TEST_F(ProgramHistoryTest, AFileItMayNotWriteIsToldOnceAndNothingIsKept) {
  const std::string path = (directory_ / "notes.txt").string();
  // Text, not a database, padded past 200 bytes.
  std::ofstream(path) << "not a database, and long enough to say so" << std::string(200, '.');
  options_.history.file = path;
  ::testing::internal::CaptureStderr();
  ProgramHistory history(options_);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(history.store(), nullptr);
  EXPECT_THAT(err, HasSubstr("quillmere: the history " + path + " cannot be used"));
  // The list line is compared after GbkToUtf8, as the list holds GBK text.
  ASSERT_EQ(list_.Lines().size(), 1u) << "with the window, in the list too";
  EXPECT_THAT(GbkToUtf8(list_.Lines()[0]), HasSubstr("messages are not kept"));
}

}  // namespace
}  // namespace quillmere
