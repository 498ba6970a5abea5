/*
 * Tests AccessToken: how Admits takes the token from an Authorization header or a "token" query
 * parameter, how QueryToken picks that parameter out of a query, and how AccessToken::Read takes
 * the token from the first line of a file. The TokenFile fixture writes each case's bytes to one
 * temporary file per process and removes it after each test, so the cases in a loop overwrite the
 * same file. Every Read error is expected to name the file's path.
 */
#include "access/access_token.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace quillmere {
namespace {

// The cases show that the token is compared exactly, with case and length both counting, that the
// scheme and the blanks around the token are loose, and that a good query admits even when the
// header holds a wrong token.
TEST(AccessToken, AdmitsTheTokenInTheHeaderOrTheQuery) {
  const AccessToken token("s3cret-Token_1");
  struct Case {
    std::string_view authorization;
    std::string_view query;
    bool admitted;
    const char* why;
  };
  const Case cases[] = {
      {"Bearer s3cret-Token_1", "", true, "the header"},
      {"bearer   s3cret-Token_1 ", "", true, "the scheme in any case, blanks around"},
      {"", "token=s3cret-Token_1", true, "the query"},
      {"", "a=1&token=s3cret%2DToken_1&b=2", true, "among other parameters, percent-encoded"},
      {"Bearer wrong", "token=s3cret-Token_1", true, "either one is enough"},
      {"", "", false, "missing"},
      {"Bearer s3cret-token_1", "", false, "case matters in the token"},
      {"Bearer s3cret-Token_", "", false, "a prefix"},
      {"Bearer s3cret-Token_12", "", false, "longer"},
      {"Basic s3cret-Token_1", "", false, "another scheme"},
      {"Bearers3cret-Token_1", "", false, "no blank after the scheme"},
      {"s3cret-Token_1", "", false, "no scheme"},
      {"", "xtoken=s3cret-Token_1", false, "another parameter's name"},
      {"", "token=s3cret-Token_1x", false, "a wrong query token"},
      {"", "token=", false, "an empty query token"},
  };
  // A failing case names itself through its `why` text.
  for (const Case& c : cases) {
    EXPECT_EQ(token.Admits(c.authorization, c.query), c.admitted) << c.why;
  }
}

// Only the first "token" parameter counts. Its value is percent-decoded but a plus sign stays a
// plus, and a name that merely begins with "token" does not match.
TEST(QueryToken, TakesTheFirstTokenParameter) {
  EXPECT_EQ(QueryToken("token=a&token=b"), "a");
  EXPECT_EQ(QueryToken("token=%41+b"), "A+b") << "percent-decoded, + left as it is";
  EXPECT_EQ(QueryToken("tokens=a"), std::nullopt);
  EXPECT_EQ(QueryToken(""), std::nullopt);
}

class TokenFile : public ::testing::Test {
 protected:
  void TearDown() override { std::filesystem::remove(path_); }
  std::string Write(std::string_view bytes) {
    std::ofstream(path_, std::ios::binary) << bytes;
    return path_;
  }
  // The process id in the name keeps test runs in separate processes from writing the same file.
  std::string path_ = (std::filesystem::temp_directory_path() /
                       ("quillmere_token_test_" + std::to_string(getpid())))
                          .string();
};

TEST_F(TokenFile, TheFirstLineIsTheToken) {
  std::optional<AccessToken> token;
  std::string error;
  // Leading blanks and the CR LF are dropped, so "  abc123\r\n" reads as abc123 and the second
  // line is never looked at.
  ASSERT_TRUE(AccessToken::Read(Write("  abc123\r\nsecond line\n"), token, error)) << error;
  EXPECT_TRUE(token->Matches("abc123"));
  EXPECT_FALSE(token->Matches("second line"));
}

TEST_F(TokenFile, WhatIsNotATokenIsRefused) {
  struct Case {
    std::string_view bytes;
    std::string_view error;  // after the path
  };
  const std::string tooLong(5000, 'a');
  const Case cases[] = {
      {"", " holds no token on its first line"},
      {"\nabc\n", " holds no token on its first line"},
      {"two words\n", " must be one word of printable ASCII characters"},
      {"\xE4\xBD\xA0\n", " must be one word of printable ASCII characters"},
      {tooLong, " must be one word of printable ASCII characters"},
  };
  for (const Case& c : cases) {
    std::optional<AccessToken> token;
    std::string error;
    EXPECT_FALSE(AccessToken::Read(Write(c.bytes), token, error));
    // The error is searched for the path followed by the case's text, so words before the path are
    // allowed.
    EXPECT_NE(error.find(path_ + std::string(c.error)), std::string::npos) << error;
    EXPECT_FALSE(token.has_value());
  }
  std::optional<AccessToken> token;
  std::string error;
  // A file that cannot be opened fails with the system's message after the path.
  EXPECT_FALSE(AccessToken::Read(path_ + ".missing", token, error));
  EXPECT_EQ(error, "cannot read the token file " + path_ + ".missing: No such file or directory");
}

}  // namespace
}  // namespace quillmere
