// Who may send and how much, end to end through the headless program: --allow over IPv4 and
// IPv6, --token-file in the header and the query, --rate with its 429 and refill, and the
// configuration file that sets them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/e2e_test_support.h"
#include "tests/e2e/quillmere_process.h"

namespace quillmere::e2e {
namespace {

// A file of the test's own, removed at the end.
class TemporaryFile {
 public:
  explicit TemporaryFile(std::string_view text) {
    static int count = 0;
    path_ = (std::filesystem::temp_directory_path() /
             ("quillmere_access_" + std::to_string(getpid()) + "_" + std::to_string(++count)))
                .string();
    std::ofstream(path_) << text;
  }
  ~TemporaryFile() { std::filesystem::remove(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A connection from an address --allow does not name is closed before anything is read: no
// answer, no line, no run-log line; standard error tells of it. One that it names is served.
TEST(Allow, OnlyTheNamedNetworksAreServed) {
  struct Case {
    std::string bind;
    std::string allow;
    std::string from;
    bool served;
    const char* why;
  };
  const Case cases[] = {
      {"127.0.0.1", "127.0.0.1", "127.0.0.1", true, "IPv4 in the list"},
      {"127.0.0.1", "::1", "127.0.0.1", false, "IPv4 not in it"},
      {"::1", "10.0.0.0/8,::1", "::1", true, "IPv6 in the list"},
      {"::1", "127.0.0.1", "::1", false, "IPv6 not in it"},
      {"::", "127.0.0.0/8", "127.0.0.1", true,
       "IPv4 through a dual-stack socket, seen as ::ffff:127.0.0.1"},
  };
  ClockServer clock;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bind + " --allow " + c.allow + " from " + c.from + ": " + c.why);
    QuillmereProcess program({"--headless", "--bind", c.bind, "--port", "0", "--clock-url",
                              clock.Url(), "--allow", c.allow});
    const std::uint16_t port = program.WaitUntilListening();
    ASSERT_NE(port, 0) << program.Stderr();
    Connection connection(port, c.from);
    ASSERT_TRUE(connection.connected());
    connection.Send(Get("/ok"));  // may fail: a refused connection may be gone already
    if (c.served) {
      const std::optional<Response> response = connection.ReadResponse();
      ASSERT_TRUE(response.has_value());
      EXPECT_EQ(response->StatusLine(), "HTTP/1.1 200 OK");
      EXPECT_TRUE(program.WaitForLine("ok"));
    } else {
      std::string rest;
      EXPECT_TRUE(connection.WaitForClose(&rest));
      EXPECT_EQ(rest, "") << "not a byte of an answer";
      EXPECT_TRUE(program.WaitForStderr(
          "quillmere: refused 1 connection from addresses not allowed (last: " + c.from + ")\n"));
    }
    EXPECT_EQ(program.Stop(SIGTERM), 0) << program.Stderr();
    if (c.served) {
      EXPECT_THAT(program.Lines(), ElementsAre("ok"));
      EXPECT_EQ(program.RunLog(), LogLine("ok"));
    } else {
      EXPECT_THAT(program.Lines(), IsEmpty());
      EXPECT_EQ(program.RunLog(), "");
    }
  }
}

// Messages must carry the token, in the header or the query; the rest get 401 and leave no
// trace, and the connection goes on. HEAD needs the token too; an upgrade without it is closed.
TEST(TokenFile, OnlyMessagesWithTheTokenAreTaken) {
  const TemporaryFile token("s3cret\n");
  ClockServer clock;
  QuillmereProcess program({"--headless", "--bind", "127.0.0.1", "--port", "0", "--clock-url",
                            clock.Url(), "--token-file", token.path()});
  const std::uint16_t port = program.WaitUntilListening();
  ASSERT_NE(port, 0) << program.Stderr();

  struct Case {
    std::string request;
    std::string_view status;
    std::string_view body;  // the answer's body when 200
    const char* why;
  };
  const Case cases[] = {
      {Get("/a", "Authorization: Bearer s3cret\r\n"), "200 OK", "a", "the header"},
      {Get("/dir/b?x=1&token=s3cret"), "200 OK", "b", "the query; the path's end is the message"},
      {Get("/c?token=s3cre"), "401 Unauthorized", "", "a wrong token in the query"},
      {Get("/d"), "401 Unauthorized", "", "no token"},
      {Get("/e", "Authorization: Bearer S3CRET\r\n"), "401 Unauthorized", "", "a wrong one"},
      {Post("f"), "401 Unauthorized", "", "a POST without it"},
      {Post("g", "Authorization: bearer s3cret\r\n"), "200 OK", "g", "a POST with it"},
      {"HEAD /h HTTP/1.1\r\nHost: q\r\n\r\n", "401 Unauthorized", "", "HEAD without it"},
      {"HEAD /i?token=s3cret HTTP/1.1\r\nHost: q\r\n\r\n", "200 OK", "", "HEAD with it"},
  };
  Connection connection(port);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    ASSERT_TRUE(connection.Send(c.request));
    const std::optional<Response> response =
        connection.ReadResponse(/*toHead=*/c.request.starts_with("HEAD"));
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->StatusLine(), "HTTP/1.1 " + std::string(c.status));
    if (c.status.starts_with("401")) {
      EXPECT_THAT(response->head, HasSubstr("\r\nWWW-Authenticate: Bearer\r\n"));
      EXPECT_THAT(response->head, HasSubstr("\r\nConnection: keep-alive\r\n"));
    } else {
      EXPECT_EQ(response->body, c.body);
    }
  }
  // An upgrade without the token never turns into a raw echo.
  Connection upgrade(port);
  upgrade.Send("GET /u HTTP/1.1\r\nHost: q\r\nConnection: Upgrade\r\nUpgrade: x\r\n\r\nraw");
  std::string rest;
  EXPECT_TRUE(upgrade.WaitForClose(&rest));
  EXPECT_EQ(rest, "");

  // The first refusal is told at once, with those that came before the telling.
  EXPECT_TRUE(program.WaitForStderr(" without the right token (last: 127.0.0.1)\n"));
  EXPECT_THAT(program.Stderr(), HasSubstr("\nquillmere: refused "));
  EXPECT_EQ(program.Stop(SIGTERM), 0) << program.Stderr();
  EXPECT_THAT(program.Lines(), ElementsAre("a", "b", "g"));
  EXPECT_EQ(program.RunLog(), LogLine("a") + LogLine("b"));
}

// The whole set-up from a configuration file, the port from the command line: --rate 1 lets a
// burst of two through, answers the third 429 with Retry-After, and takes one more a second
// later; refused messages are neither shown nor answered with their text.
TEST(ConfigurationFile, SetsTheRateUnderTheCommandLine) {
  ClockServer clock;
  const TemporaryFile config(
      "# a LAN with a rate limit\n"
      "headless = yes\n"
      "bind = 127.0.0.1\n"
      "port = 1\n"
      "clock-url = " +
      clock.Url() +
      "\n"
      "allow = 127.0.0.0/8, ::1\n"
      "rate = 1\n");
  QuillmereProcess program({"--config", config.path(), "--port", "0"});
  const std::uint16_t port = program.WaitUntilListening();
  ASSERT_NE(port, 0) << program.Stderr();

  Connection connection(port);
  for (std::string_view message : {"1", "2", "3"}) {
    ASSERT_TRUE(connection.Send(Post(message)));
    const std::optional<Response> response = connection.ReadResponse();
    ASSERT_TRUE(response.has_value()) << message;
    if (message != "3") {
      EXPECT_EQ(response->StatusLine(), "HTTP/1.1 200 OK");
      continue;
    }
    EXPECT_EQ(response->StatusLine(), "HTTP/1.1 429 Too Many Requests");
    EXPECT_THAT(response->head, HasSubstr("\r\nRetry-After: 1\r\n"));
    EXPECT_THAT(response->body, Not(HasSubstr("3")));
  }
  std::this_thread::sleep_for(1100ms);  // a token again
  ASSERT_TRUE(connection.Send(Post("4")));
  const std::optional<Response> refilled = connection.ReadResponse();
  ASSERT_TRUE(refilled.has_value());
  EXPECT_EQ(refilled->StatusLine(), "HTTP/1.1 200 OK");

  EXPECT_TRUE(program.WaitForStderr(
      "quillmere: refused 1 request beyond the rate limit (last: 127.0.0.1)\n"));
  EXPECT_EQ(program.Stop(SIGTERM), 0) << program.Stderr();
  EXPECT_THAT(program.Lines(), ElementsAre("1", "2", "4"));
}

// What stops the start: a bad line of the configuration file, by its number (exit 2), and a
// token file that cannot be read (exit 1); nothing listens.
TEST(ConfigurationFile, ProblemsStopTheStart) {
  const TemporaryFile config("port = 8080\n# fine so far\nprot = 1\n");
  QuillmereProcess badLine({"--headless", "--config", config.path()});
  EXPECT_EQ(badLine.Wait(), 2);
  EXPECT_EQ(badLine.Stderr(), "quillmere: " + config.path() + ":3: unknown key 'prot'\n");

  const TemporaryFile setting("headless = true\ntoken-file = /nonexistent/token\n");
  QuillmereProcess noToken({"--config", setting.path(), "--port", "0"});
  EXPECT_EQ(noToken.Wait(), 1);
  EXPECT_EQ(noToken.Stderr(),
            "quillmere: cannot read the token file /nonexistent/token: No such file or "
            "directory\n");
}

}  // namespace
}  // namespace quillmere::e2e
