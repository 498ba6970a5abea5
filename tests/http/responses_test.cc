// Status phrases, and the response methods against the recording fake of the engine.
#include "http/responses.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "http/server_component.h"
#include "tests/support/fake_engine.h"

namespace quillmere {
namespace {

using namespace test_support;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// 4 MiB, 4,194,304 bytes. The SendFile tests show that a file of at least this size is streamed
// rather than handed to the engine's file sending. The same value is the pending-data limit passed
// to each wait between chunks.
constexpr std::int64_t kChunk = 4 * 1024 * 1024;

// Walks all 65,536 16-bit codes. Each phrase must be non-empty and must end with a zero byte, and
// the count of codes that get something other than the three asterisks must match the size of the
// table.
TEST(StatusPhrase, KnowsExactlyTheTableAndGivesStarsOtherwise) {
  int known = 0;
  for (int code = 0; code <= 0xFFFF; ++code) {
    const std::string_view phrase = StatusPhrase(static_cast<std::uint16_t>(code));
    ASSERT_FALSE(phrase.empty()) << code;
    // Reads the byte just past the view. This relies on every phrase ending with a terminating
    // zero, because its data pointer goes to the engine as a C string with no copy made.
    ASSERT_EQ(phrase.data()[phrase.size()], '\0') << code << ": handed to the engine as is";
    if (phrase != "***") ++known;
  }
  // Adding or removing a table row changes this count, so the row spot checks below and this total
  // must move together.
  EXPECT_EQ(known, 64);
}

TEST(StatusPhrase, Rows) {
  struct Case {
    std::uint16_t code;
    std::string_view phrase;
    const char* why;
  };
  const Case cases[] = {
      {200, "OK", "what every answer of the program carries"},
      {404, "Not Found", "SendFile's answer for a missing file"},
      {100, "Continue", "first row"},
      {600, "Unparseable Response Headers", "last row"},
      {302, "Move temporarily", "kept in lower case"},
      {306, "Switch Proxy", "an unassigned code the table still names"},
      {425, "Unordered Collection", "an old name for 425"},
      {449, "Retry With", "a vendor code"},
      {509, "Bandwidth Limit Exceeded", "a vendor code"},
      {226, "IM Used", "the one 22x code"},
      {511, "Network Authentication Required", "last 5xx"},
      {418, "***", "not in the table"},
      {103, "***", "not in the table"},
      {0, "***", "not a status code"},
      {65535, "***", "largest 16-bit code"},
  };
  // Each row carries its reason in `why`, so a failure message says which table property broke and
  // not only which code failed.
  for (const Case& c : cases) EXPECT_EQ(StatusPhrase(c.code), c.phrase) << c.code << ": " << c.why;
}

// Each test gets a fresh temporary directory for the files it builds, and that directory is
// removed in TearDown after the engine fake's own teardown.
class ResponsesTest : public FakeEngineTest {
 protected:
  void SetUp() override {
    FakeEngineTest::SetUp();
    // mkdtemp rewrites the trailing XXXXXX in place, so the pattern must be a writable array and
    // not a string literal.
    char pattern[] = "/tmp/quillmere-http-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    directory = pattern;
  }
  void TearDown() override {
    FakeEngineTest::TearDown();
    // remove_all deletes the directory together with every file MakeFile put in it, so no test
    // sees another's files.
    std::filesystem::remove_all(directory);
  }
  // A file of `size` bytes cycling through the lower-case letters.
  std::string MakeFile(const std::string& name, std::int64_t size) {
    const std::string path = directory + "/" + name;
    std::ofstream out(path, std::ios::binary);
    // The 64 KiB block restarts at 'a' on every write. 65,536 is not a multiple of 26, so the
    // letters do not run on across blocks. The first 10 bytes of any file are always "abcdefghij",
    // which the streaming tests compare against.
    std::string block(64 * 1024, '\0');
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>('a' + i % 26);
    // Each round writes min(left, 65,536) bytes. A size of 0 writes nothing, but the ofstream has
    // already created the empty file.
    for (std::int64_t left = size; left > 0;) {
      const auto n = static_cast<std::streamsize>(std::min<std::int64_t>(left, block.size()));
      out.write(block.data(), n);
      left -= n;
    }
    return path;
  }

  // Path that mkdtemp returned; MakeFile puts its files here and TearDown removes it.
  std::string directory;
  // A default-built component per test. Every handle the tests pass to it comes from the fake
  // engine.
  HttpServerComponent component;
};

using SendResponse = ResponsesTest;
using SendLocalFile = ResponsesTest;
using SendFile = ResponsesTest;
using SendWSMessage = ResponsesTest;

// Each row resets the fake and expects exactly one engine call, rendered by the fake. The
// description is quoted, or null when empty. Headers appear as a bracketed list with their count.
// The body appears as quoted text and its length, or null and 0.
TEST_F(SendResponse, PreparesDescriptionHeadersAndBody) {
  struct Case {
    USHORT code;
    std::optional<std::string_view> description;
    std::vector<HeaderRecord> headers;
    std::optional<std::string_view> body;  // omitted: the argument is left out
    Call reaches;
    const char* why;
  };
  const Case cases[] = {
      {200,
       std::nullopt,
       {},
       std::nullopt,
       {"HP_HttpServer_SendResponse", {kServerArg, "7", "200", "\"OK\"", "null", "0", "null", "0"}},
       "omitted description, headers and body"},
      {418,
       std::nullopt,
       {},
       std::nullopt,
       {"HP_HttpServer_SendResponse",
        {kServerArg, "7", "418", "\"***\"", "null", "0", "null", "0"}},
       "a code outside the table gets three asterisks"},
      {200,
       "",
       {},
       "",
       {"HP_HttpServer_SendResponse", {kServerArg, "7", "200", "null", "null", "0", "null", "0"}},
       "an empty description and an empty body are handed over as null"},
      {201,
       "Made",
       {{"Accept", "text/plain, text/html"}},
       "hello",
       {"HP_HttpServer_SendResponse",
        {kServerArg, "7", "201", "\"Made\"", R"(["Accept": "text/plain, text/html"])", "1",
         "\"hello\"", "5"}},
       "a given description, one header as name then value, a body as pointer and length"},
      {200,
       std::nullopt,
       {{"A", "1"}, {"B", ""}},
       std::nullopt,
       {"HP_HttpServer_SendResponse",
        {kServerArg, "7", "200", "\"OK\"", R"(["A": "1", "B": ""])", "2", "null", "0"}},
       "headers in list order"},
  };
  // Resetting per row keeps only this row's call in Calls(), so ElementsAre checks one call and
  // nothing left over from earlier rows.
  for (const Case& c : cases) {
    fake_hpsocket::Reset();
    // The two call forms test the defaulted body argument apart from an explicitly passed empty
    // body. Both must hand the engine null and 0.
    const bool ok =
        c.body ? component.SendResponse(kServer, kConn, c.code, c.description, c.headers, *c.body)
               : component.SendResponse(kServer, kConn, c.code, c.description, c.headers);
    EXPECT_TRUE(ok) << c.why;
    EXPECT_THAT(Calls(), ElementsAre(c.reaches)) << c.why;
  }
}

TEST_F(SendResponse, ReturnsTheEnginesResult) {
  // The fake is scripted to answer FALSE once, so a false result here can only come from passing
  // the engine's answer through.
  Returns(HP_HttpServer_SendResponse, {FALSE});
  EXPECT_FALSE(component.SendResponse(kServer, kConn, 200));
}

// The rendered argument order is server, connection, final as 1 or 0, RSV bits, opcode, mask,
// body, body length and total length. Each row omits arguments from the end to exercise the
// defaults.
TEST_F(SendWSMessage, PassesMaskBodyAndTotalLength) {
  struct Case {
    bool final;
    BYTE opcode;
    std::optional<std::array<BYTE, 4>> mask;
    std::optional<std::string_view> body;  // omitted: the argument is left out
    ULONGLONG total;                       // 0: the argument is left out
    Call reaches;
    const char* why;
  };
  // The fake renders the four mask bytes as the text "mask". This shows they are passed as a
  // pointer to exactly those four bytes.
  const std::array<BYTE, 4> mask = {'m', 'a', 's', 'k'};
  const Case cases[] = {
      {true,
       0x9,
       std::nullopt,
       std::nullopt,
       0,
       {"HP_HttpServer_SendWSMessage", {kServerArg, "7", "1", "0", "9", "null", "null", "0", "0"}},
       "omitted mask, body and total length"},
      {false,
       0x1,
       mask,
       "hello",
       0,
       {"HP_HttpServer_SendWSMessage",
        {kServerArg, "7", "0", "0", "1", "\"mask\"", "\"hello\"", "5", "0"}},
       "a mask as its four bytes, the body as pointer and length"},
      {true,
       0x2,
       std::nullopt,
       "",
       0,
       {"HP_HttpServer_SendWSMessage", {kServerArg, "7", "1", "0", "2", "null", "null", "0", "0"}},
       "an empty body is handed over as null"},
      {true,
       0x2,
       std::nullopt,
       "abc",
       5'000'000'000,
       {"HP_HttpServer_SendWSMessage",
        {kServerArg, "7", "1", "0", "2", "null", "\"abc\"", "3", "5000000000"}},
       "a 64-bit total length passed unchanged"},
  };
  for (const Case& c : cases) {
    fake_hpsocket::Reset();
    bool ok;
    // A total of 0 marks a row that leaves out the total-length argument, so only the
    // 5,000,000,000 row takes the full form. Its body is present, so dereferencing it is valid.
    if (c.total != 0) {
      ok = component.SendWSMessage(kServer, kConn, c.final, 0, c.opcode, c.mask, *c.body, c.total);
    } else if (c.body) {
      ok = component.SendWSMessage(kServer, kConn, c.final, 0, c.opcode, c.mask, *c.body);
    } else {
      ok = component.SendWSMessage(kServer, kConn, c.final, 0, c.opcode);
    }
    EXPECT_TRUE(ok) << c.why;
    EXPECT_THAT(Calls(), ElementsAre(c.reaches)) << c.why;
  }
  // A separate call, because every table row passes 0 for the RSV bits. Argument index 3 is the
  // RSV slot in the rendered order above.
  fake_hpsocket::Reset();
  EXPECT_TRUE(component.SendWSMessage(kServer, kConn, true, 5, 0x2, std::nullopt, "x"));
  EXPECT_EQ(CallsTo("HP_HttpServer_SendWSMessage")[0].args[3], "5") << "the RSV bits";
}

TEST_F(SendWSMessage, ReturnsTheEnginesResultAndRefusesAnOversizedBody) {
  Returns(HP_HttpServer_SendWSMessage, {FALSE});
  EXPECT_FALSE(component.SendWSMessage(kServer, kConn, true, 0, 0x1, std::nullopt, "hi"));
  fake_hpsocket::Reset();
  // The size, INT_MAX + 1 = 2,147,483,648, is one more than an int can hold. The refusal must come
  // from the length check alone, with no engine call and no byte of the view read.
  const std::string_view huge(reinterpret_cast<const char*>(&kConn),
                              std::size_t{INT_MAX} + 1);  // never read
  EXPECT_FALSE(component.SendWSMessage(kServer, kConn, true, 0, 0x2, std::nullopt, huge));
  // Nothing reaches the engine for the oversized body, which shows the length is checked before
  // any call is made.
  EXPECT_THAT(Calls(), IsEmpty());
}

// Every row must make all three senders return false with no engine call. The errno check is made
// only after SendResponse. SendFile gets a real 3-byte file, so its refusal cannot be confused
// with the 404 answer for a missing file.
TEST_F(SendResponse, RefusesWhatWouldNotGoOutAsGiven) {
  using namespace std::literals;
  struct Case {
    std::optional<std::string_view> description;
    std::vector<HeaderRecord> headers;
    const char* why;
  };
  const Case cases[] = {
      {std::nullopt, {{"Content-Length ", "7"}}, "a trailing blank: a second Content-Length"},
      {std::nullopt, {{"A", "1"}, {"X Y", "1"}}, "a blank inside a later name"},
      {std::nullopt, {{"", "1"}}, "an empty name"},
      {std::nullopt, {{"X:", "1"}}, "a colon in a name"},
      {std::nullopt, {{"\xC4\xE3", "1"}}, "a GBK name"},
      {std::nullopt, {{"Content-Length\0x"s, "7"}}, "a zero byte would cut the name short"},
      {std::nullopt, {{"X", "a\0b"s}}, "a zero byte would cut the value short"},
      {std::nullopt, {{"X", "a\r\nInjected: 1"}}, "a line break in a value"},
      {std::nullopt, {{"X", "a\x7F"}}, "DEL in a value"},
      {"OK\0x"sv, {}, "a zero byte would cut the description short"},
      {"OK\n", {}, "a line break in the description"},
  };
  // The file exists, so SendLocalFile and SendFile fail only because of the description or
  // headers.
  const std::string file = MakeFile("small.txt", 3);
  for (const Case& c : cases) {
    fake_hpsocket::Reset();
    // errno is cleared first so an EINVAL left by an earlier row or call cannot make the check
    // pass.
    errno = 0;
    EXPECT_FALSE(component.SendResponse(kServer, kConn, 200, c.description, c.headers, "x"))
        << c.why;
    EXPECT_EQ(errno, EINVAL) << c.why;
    EXPECT_FALSE(component.SendLocalFile(kServer, kConn, file, 200, c.description, c.headers))
        << c.why;
    EXPECT_FALSE(component.SendFile(kServer, kConn, file, 200, c.description, c.headers)) << c.why;
    EXPECT_THAT(Calls(), IsEmpty()) << c.why << ": nothing reaches the engine";
  }
  // What passes: every token mark in a name, GBK, blanks and tabs in a value and description.
  const std::vector<HeaderRecord> fine = {{"!#$%&'*+-.^_`|~09azAZ", "\xC4\xE3 a\tb"}};
  // The description holds bytes above 0x7F and a blank, and the header name uses every allowed
  // token mark. The checks refuse control bytes, zero bytes and separators, not high bytes.
  EXPECT_TRUE(component.SendResponse(kServer, kConn, 200, "\xB3\xC9 \xB9\xA6", fine, "x"));
}

// The engine's local-file call takes the same rendering as SendResponse, with the path quoted
// before the status code. A 404 with no description gets the table phrase. An empty path and an
// empty description both go over as null.
TEST_F(SendLocalFile, PreparesLikeSendResponse) {
  const std::vector<HeaderRecord> headers = {{"Content-Type", "text/plain"}};
  EXPECT_TRUE(component.SendLocalFile(kServer, kConn, "/srv/a.txt", 404, std::nullopt, headers));
  EXPECT_TRUE(component.SendLocalFile(kServer, kConn, "", 200, ""));
  EXPECT_THAT(Calls(), ElementsAre(Call{"HP_HttpServer_SendLocalFile",
                                        {kServerArg, "7", "\"/srv/a.txt\"", "404", "\"Not Found\"",
                                         R"(["Content-Type": "text/plain"])", "1"}},
                                   Call{"HP_HttpServer_SendLocalFile",
                                        {kServerArg, "7", "null", "200", "null", "null", "0"}}));
}

// For each name that does not open as a regular file, SendFile returns false and sends a 404 with
// the caller's headers. It drops the caller's status 200 and description "Fine" and sends no body.
// Without headers the 404 carries null and 0.
TEST_F(SendFile, MissingFileIsAnsweredNotFoundWithTheCallersHeaders) {
  const std::vector<HeaderRecord> headers = {{"X-Trace", "1"}};
  for (const std::string& name : {directory + "/missing.txt", directory, std::string(),
                                  directory + std::string("/a\0b", 4)}) {
    fake_hpsocket::Reset();
    EXPECT_FALSE(component.SendFile(kServer, kConn, name, 200, "Fine", headers))
        << "\"" << name << "\"";
    EXPECT_THAT(Calls(), ElementsAre(Call{"HP_HttpServer_SendResponse",
                                          {kServerArg, "7", "404", "\"Not Found\"",
                                           R"(["X-Trace": "1"])", "1", "null", "0"}}))
        << "\"" << name << "\": a directory, an empty name or one with a zero byte is missing";
  }
  fake_hpsocket::Reset();
  EXPECT_FALSE(component.SendFile(kServer, kConn, directory + "/missing.txt", 200));
  EXPECT_THAT(Calls(), ElementsAre(Call{
                           "HP_HttpServer_SendResponse",
                           {kServerArg, "7", "404", "\"Not Found\"", "null", "0", "null", "0"}}));
}

TEST_F(SendFile, SmallFileGoesToTheEngineWithItsLength) {
  const std::string path = MakeFile("ten.txt", 10);
  const std::vector<HeaderRecord> headers = {{"X-Trace", "1"}};
  EXPECT_TRUE(component.SendFile(kServer, kConn, path, 200, std::nullopt, headers));
  EXPECT_THAT(Calls(), ElementsAre(Call{"HP_HttpServer_SendLocalFile",
                                        {kServerArg, "7", "\"" + path + "\"", "200", "\"OK\"",
                                         R"(["X-Trace": "1", "Content-Length": "10"])", "2"}}));
  EXPECT_THAT(headers, ElementsAre(HeaderRecord{"X-Trace", "1"}));
}

TEST_F(SendFile, EngineFailureOfASmallFileIsReturned) {
  Returns(HP_HttpServer_SendLocalFile, {FALSE});
  // The engine's FALSE for the file send is the result; the test expects no fallback that would
  // report success.
  EXPECT_FALSE(component.SendFile(kServer, kConn, MakeFile("ten.txt", 10), 200, "Fine"));
}

// At kChunk - 1 = 4,194,303 bytes the file still goes through local-file sending. At exactly
// 4,194,304 it is streamed: a head with Content-Length and no body, one Send of the whole chunk, a
// wait down to one chunk pending, and a final drain wait.
TEST_F(SendFile, ChunkSizeIsTheBoundary) {
  const std::string below = MakeFile("below", kChunk - 1);
  EXPECT_TRUE(component.SendFile(kServer, kConn, below, 200));
  EXPECT_THAT(Functions(), ElementsAre("HP_HttpServer_SendLocalFile"));
  // In the local-file call the headers are argument 5: server, connection, path, code,
  // description, headers.
  EXPECT_EQ(Calls()[0].args[5], R"(["Content-Length": "4194303"])");

  fake_hpsocket::Reset();
  const std::string exact = MakeFile("exact", kChunk);
  EXPECT_TRUE(component.SendFile(kServer, kConn, exact, 200));
  EXPECT_THAT(Functions(),
              ElementsAre("HP_HttpServer_SendResponse", "HP_Server_Send",
                          "HP_Server_WaitForPendingData", "HP_Server_WaitForPendingData"));
  // In SendResponse the headers are argument 4. The body is null and 0, because the bytes follow
  // through HP_Server_Send.
  EXPECT_EQ(Calls()[0], (Call{"HP_HttpServer_SendResponse",
                              {kServerArg, "7", "200", "\"OK\"", R"(["Content-Length": "4194304"])",
                               "1", "null", "0"}}));
  // The fake renders a large buffer as "bytes" instead of its text, so only the length, one full
  // chunk, is compared here.
  EXPECT_EQ(Calls()[1], (Call{"HP_Server_Send", {kServerArg, "7", "bytes", "4194304"}}));
}

TEST_F(SendFile, EmptyFileSendsTheHeadAlone) {
  const std::string empty = MakeFile("empty", 0);
  for (FileStreaming streaming : {FileStreaming::kAlways, FileStreaming::kWhenLarge}) {
    fake_hpsocket::Reset();
    EXPECT_TRUE(component.SendFile(kServer, kConn, empty, 200, std::nullopt, {}, streaming));
    // The engine's file sending refuses empty files, so even without the stream flag the head
    // goes out alone.
    EXPECT_THAT(Functions(),
                ElementsAre("HP_HttpServer_SendResponse", "HP_Server_WaitForPendingData"));
    // The head still promises a length of zero, and no HP_Server_Send follows, only the drain
    // wait.
    EXPECT_EQ(Calls()[0].args[4], R"(["Content-Length": "0"])");
  }
}

TEST_F(SendFile, StreamFlagStreamsASmallFile) {
  // kAlways streams even a 10-byte file. The single Send carries the file's bytes, as MakeFile
  // wrote them, and their length.
  EXPECT_TRUE(component.SendFile(kServer, kConn, MakeFile("ten", 10), 200, std::nullopt, {},
                                 FileStreaming::kAlways));
  EXPECT_EQ(CallsTo("HP_Server_Send"),
            (std::vector<Call>{{"HP_Server_Send", {kServerArg, "7", "\"abcdefghij\"", "10"}}}));
}

// Between chunks the file waits, woken by the engine, until at most one chunk is pending, and at
// the end until nothing is; it never polls.
TEST_F(SendFile, WaitsUntilAtMostAChunkIsPendingAndThenForTheDrain) {
  // 2 × kChunk = 8,388,608 bytes gives two Sends. Each is followed by a wait down to kChunk
  // pending, and a last wait down to 0 ends the stream.
  EXPECT_TRUE(component.SendFile(kServer, kConn, MakeFile("two", 2 * kChunk), 200));
  const std::string chunk = std::to_string(kChunk);
  // INFINITE is the engine's no-timeout value, rendered by the fake as a number. It shows that
  // every wait blocks until the engine wakes it, not until a deadline.
  const std::string noLimit = std::to_string(INFINITE);
  EXPECT_THAT(Functions(),
              ElementsAre("HP_HttpServer_SendResponse", "HP_Server_Send",
                          "HP_Server_WaitForPendingData", "HP_Server_Send",
                          "HP_Server_WaitForPendingData", "HP_Server_WaitForPendingData"));
  EXPECT_EQ(CallsTo("HP_Server_WaitForPendingData"),
            (std::vector<Call>{{"HP_Server_WaitForPendingData", {kServerArg, "7", chunk, noLimit}},
                               {"HP_Server_WaitForPendingData", {kServerArg, "7", chunk, noLimit}},
                               {"HP_Server_WaitForPendingData", {kServerArg, "7", "0", noLimit}}}));
}

// A connection that closes while the last bytes drain (the engine's wait fails) is a failure.
TEST_F(SendFile, AConnectionLostWhileDrainingIsAFailure) {
  // The first wait, after the only chunk, succeeds. The second, the drain to zero, fails, and that
  // failure alone must turn the whole send into false.
  Returns(HP_Server_WaitForPendingData, {TRUE, FALSE});
  EXPECT_FALSE(component.SendFile(kServer, kConn, MakeFile("ten", 10), 200, std::nullopt, {},
                                  FileStreaming::kAlways));
  EXPECT_THAT(Functions(),
              ElementsAre("HP_HttpServer_SendResponse", "HP_Server_Send",
                          "HP_Server_WaitForPendingData", "HP_Server_WaitForPendingData"));
}

TEST_F(SendFile, FailedHeadSendsNothingMore) {
  Returns(HP_HttpServer_SendResponse, {FALSE});
  // A file of exactly kChunk takes the streaming path. Its head fails, so no Send, wait or Release
  // follows.
  EXPECT_FALSE(component.SendFile(kServer, kConn, MakeFile("big", kChunk), 200));
  EXPECT_THAT(Functions(), ElementsAre("HP_HttpServer_SendResponse"));
}

// Each case cuts the stream at a different point. Each must give false, exactly the listed number
// of Sends, and exactly one Release of connection 7 on that server.
TEST_F(SendFile, StreamCutShortReleasesTheConnectionAndFails) {
  struct Case {
    const char* why;
    std::function<void(const std::string& path)> script;
    int sends;
  };
  const Case cases[] = {
      {"the connection closes after the first chunk",
       [](const std::string&) { Returns(HP_Server_WaitForPendingData, {FALSE}); }, 1},
      {"the engine refuses a chunk", [](const std::string&) { Returns(HP_Server_Send, {FALSE}); },
       1},
      {"the file shrinks after its length was promised",
       [](const std::string& path) {
         // The hook runs while the head is being sent. That is after SendFile has measured the
         // file and promised its length, but before any body bytes are read.
         OnCall(HP_HttpServer_SendResponse,
                [path](HP_HttpServer, HP_CONNID, USHORT, LPCSTR, const HP_THeader*, int,
                       const BYTE*, int) -> BOOL {
                  // kChunk + 10 = 4,194,314 bytes remain of the 8,388,608 promised. The first
                  // chunk still reads in full, and the second comes up short.
                  EXPECT_EQ(::truncate(path.c_str(), kChunk + 10), 0);
                  return TRUE;
                });
       },
       2},
  };
  for (const Case& c : cases) {
    fake_hpsocket::Reset();
    // The file is rebuilt for each case because the third case truncates it. MakeFile reopens the
    // path and writes it back at full size.
    const std::string path = MakeFile("cut", 2 * kChunk);
    // The script is run after Reset, which cleared the previous case's Returns and OnCall
    // settings, so each case's script is the only one in force.
    c.script(path);
    EXPECT_FALSE(component.SendFile(kServer, kConn, path, 200)) << c.why;
    EXPECT_EQ(CallsTo("HP_Server_Send").size(), static_cast<std::size_t>(c.sends)) << c.why;
    EXPECT_THAT(CallsTo("HP_HttpServer_Release"),
                ElementsAre(Call{"HP_HttpServer_Release", {kServerArg, "7"}}))
        << c.why;
  }
}

TEST_F(SendFile, SendsNoMoreThanPromisedWhenTheFileGrows) {
  const std::string path = MakeFile("grows", 10);
  // During the head send the file grows from 10 to 20 bytes. SendFile must still send only the 10
  // bytes it promised, and it releases nothing because the count matched.
  OnCall(HP_HttpServer_SendResponse,
         [path](HP_HttpServer, HP_CONNID, USHORT, LPCSTR, const HP_THeader*, int, const BYTE*,
                int) -> BOOL {
           // The temporary ofstream opens in append mode and closes at the end of the statement,
           // so the new bytes are on disk before the head call returns.
           std::ofstream(path, std::ios::app) << "0123456789";
           return TRUE;
         });
  EXPECT_TRUE(
      component.SendFile(kServer, kConn, path, 200, std::nullopt, {}, FileStreaming::kAlways));
  EXPECT_EQ(CallsTo("HP_Server_Send"),
            (std::vector<Call>{{"HP_Server_Send", {kServerArg, "7", "\"abcdefghij\"", "10"}}}));
  EXPECT_THAT(CallsTo("HP_HttpServer_Release"), IsEmpty());
}

}  // namespace
}  // namespace quillmere
