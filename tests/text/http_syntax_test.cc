/*
 * Tests the HTTP grammar helpers: which bytes may make up a header name (a token), which may
 * appear in a field value, and how a separated list is cut into trimmed elements one at a time
 * from the front.
 */
#include "text/http_syntax.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace quillmere {
namespace {

TEST(IsHttpToken, EveryByteAlone) {
  const std::string_view marks = "!#$%&'*+-.^_`|~";
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    const bool alphanumeric =
        (b >= '0' && b <= '9') || (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z');
    const bool expected = alphanumeric || marks.find(c) != std::string_view::npos;
    EXPECT_EQ(IsHttpToken(std::string(1, c)), expected) << "byte " << b;
    // Placing the byte between token characters checks that it is refused in the middle of a name
    // too, not only when it stands alone.
    EXPECT_EQ(IsHttpToken("X-" + std::string(1, c) + "-Y"), expected) << "byte " << b << " inside";
  }
}

TEST(IsHttpToken, Names) {
  const struct {
    std::string_view name;
    bool token;
    const char* why;
  } cases[] = {
      {"Content-Length", true, "an ordinary name"},
      {"", false, "a token has at least one byte"},
      {"Content-Length ", false, "a trailing blank would make a second Content-Length"},
      {"Set-Cookie:", false, "the colon ends a name"},
      {std::string_view("X\0Y", 3), false, "a zero byte would cut the name short"},
  };
  for (const auto& c : cases) EXPECT_EQ(IsHttpToken(c.name), c.token) << c.why;
}

TEST(IsHttpFieldText, EveryByteAlone) {
  for (int b = 0; b < 256; ++b) {
    // A field value accepts blank, tab and every byte from 0x21 up, high bytes included. Every
    // other control byte and DEL (0x7F) is refused.
    const bool expected = b == ' ' || b == '\t' || (b >= 0x21 && b != 0x7F);
    EXPECT_EQ(IsHttpFieldText("a" + std::string(1, static_cast<char>(b)) + "b"), expected)
        << "byte " << b;
  }
  EXPECT_TRUE(IsHttpFieldText("")) << "an empty value is allowed";
  EXPECT_TRUE(IsHttpFieldText("\xC4\xE3\xBA\xC3")) << "GBK text as it is";
}

TEST(CutListElement, TakesTheElementsInOrderTrimmedOfBlanksAndTabs) {
  struct Case {
    std::string_view list;
    char separator;
    std::vector<std::string_view> elements;
  };
  const Case cases[] = {
      {"a=1; b=2", ';', {"a=1", "b=2"}},
      {" \tgzip ,\tchunked\t", ',', {"gzip", "chunked"}},
      {"a,,b,", ',', {"a", "", "b"}},  // an empty element, and none after a last separator
      {"x; y=\"a,b\"", ',', {"x; y=\"a", "b\""}},  // quotes are the caller's business
      {"", ',', {}},
  };
  for (const Case& c : cases) {
    // CutListElement takes the first element off the front of rest and shortens rest. For "a,,b,"
    // the cuts give a, an empty element and b. Rest is empty after the last comma, so no fourth
    // element appears.
    std::string_view rest = c.list;
    std::vector<std::string_view> elements;
    while (!rest.empty()) elements.push_back(CutListElement(rest, c.separator));
    EXPECT_EQ(elements, c.elements) << c.list;
  }
  static_assert(TrimOws(" \t a b \t ") == "a b");
  // TrimOws runs at compile time. It strips only blanks and tabs, so a carriage return stays.
  static_assert(TrimOws(" \r") == "\r", "only blanks and tabs are white space here");
}

}  // namespace
}  // namespace quillmere
