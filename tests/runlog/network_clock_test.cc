/*
 * Tests NetworkClock, which sends a HEAD request to a URL and reads the server's Date. A result of
 * eight hours past the header shows a readable date, and the local clock shifted by
 * kClockUtcOffsetHours stands in whenever no readable date arrives. Each test runs a
 * RecordingServer whose responder builds the answers and which records every request and counts
 * connections, so the tests can check connection reuse, reconnecting, the single resend, redirects
 * and the stop and resume switch.
 */
#include "runlog/network_clock.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "tests/web/recording_server_fixture.h"

namespace quillmere {
namespace {

using namespace ::quillmere::testing;  // the recording server

// A clock server whose every answer carries `headerLines`.
RecordingServer ClockServer(std::string headerLines) {
  // headerLines is captured by value, so the server does not depend on the caller's string staying
  // alive.
  return RecordingServer([headerLines](const RecordedRequest& request) {
    return HttpResponse(request, 200, headerLines);
  });
}

std::string Text(const DateTime& t) {
  SystemTime f = t.Fields();
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", f.year, f.month, f.day, f.hour,
                f.minute, f.second);
  return text;
}

TEST(NetworkClock, ServerDatePlusEightHours) {
  struct Case {
    std::string headerLines;
    std::string_view expected;
    const char* why;
  };
  // The header search is a byte match inside the answer's header block, not a match on header
  // names, so an earlier "X-Date:" is taken before the real Date.
  const Case cases[] = {
      {"Date: Sun, 22 Sep 2019 08:00:00 GMT\r\n", "2019-09-22 16:00:00", "GMT moved to UTC+8"},
      {"Date: Tue, 31 Dec 2019 20:30:00 GMT\r\n", "2020-01-01 04:30:00",
       "late in the GMT day is the next day"},
      {"Server: x\r\nDate: Sat, 29 Feb 2020 23:59:59 GMT\r\n", "2020-03-01 07:59:59",
       "a leap day rolls over; the Date need not come first"},
      {"X-Date: Tue, 31 Dec 2019 20:30:00 GMT\r\nDate: Sun, 22 Sep 2019 08:00:00 GMT\r\n",
       "2020-01-01 04:30:00", "the first \"Date:\" bytes win, here inside X-Date"},
  };
  for (const Case& c : cases) {
    RecordingServer server = ClockServer(c.headerLines);
    EXPECT_EQ(Text(NetworkClock(server.Url())), c.expected) << c.why;
  }
}

TEST(NetworkClock, EachCallIsAFreshHeadRequestOnTheKeptConnection) {
  RecordingServer server = ClockServer("Date: Sun, 22 Sep 2019 08:00:00 GMT\r\n");
  for (int call = 0; call < 3; ++call) {
    EXPECT_EQ(Text(NetworkClock(server.Url())), "2019-09-22 16:00:00");
  }
  std::vector<RecordedRequest> seen = server.Requests();
  ASSERT_EQ(seen.size(), 3u) << "nothing is cached: one request per call";
  EXPECT_EQ(server.Connections(), 1) << "only the connection is kept";
  for (const RecordedRequest& request : seen) {
    // Identical request heads show that every call builds the same request; the Referer carries
    // the URL itself.
    EXPECT_EQ(request.head, seen[0].head);
    EXPECT_EQ(request.method, "HEAD");
    EXPECT_EQ(request.target, "/");
    EXPECT_THAT(request.Header("Referer"), ::testing::Optional(server.Url()));
    EXPECT_TRUE(request.body.empty());
  }
}

// Each case ends with three connections for three calls. In the last case requests 2 and 4 are
// hung up on, so the second and third calls each send twice: 1 + 2 + 2 = 5 requests.
TEST(NetworkClock, ConnectionTheServerClosedIsOpenedAgainAndTheRequestSentOnce) {
  const std::string date = "Date: Sun, 22 Sep 2019 08:00:00 GMT\r\n";
  struct Case {
    const char* why;
    bool closeSaid;            // every answer says "Connection: close"
    bool hangUpAfterAnswers;   // every connection is closed after its answer, without a word
    bool hangUpOnEvenRequest;  // the 2nd, 4th, ... request is met by closing its connection
    int requests;              // for three calls
  };
  const Case cases[] = {
      {"the server says it closes: the next call opens a new connection", true, false, false, 3},
      {"the server closed while the connection was idle: it is found gone and opened again", false,
       true, false, 3},
      // The request went out on the kept connection just as the server closed it: it is sent
      // again, once, on a new connection.
      {"the server closes as the request arrives: sent again on a new connection", false, false,
       true, 5},
  };
  for (const Case& c : cases) {
    // The counter is held by a shared_ptr copied into the responder, so it lives as long as that
    // copy; c is captured by reference and only read.
    auto requests = std::make_shared<std::atomic<int>>(0);
    RecordingServer server(
        [&, requests](const RecordedRequest& request) -> std::optional<std::string> {
          const int number = ++*requests;
          // kHangUp makes the server close the connection instead of answering.
          if (c.hangUpOnEvenRequest && number % 2 == 0) return ::quillmere::testing::kHangUp;
          return HttpResponse(request, 200, date + (c.closeSaid ? "Connection: close\r\n" : ""));
        });
    server.SetHangUpAfterAnswers(c.hangUpAfterAnswers);
    for (int call = 0; call < 3; ++call) {
      EXPECT_EQ(Text(NetworkClock(server.Url())), "2019-09-22 16:00:00")
          << c.why << ", call " << call;
    }
    EXPECT_EQ(static_cast<int>(server.Requests().size()), c.requests) << c.why;
    EXPECT_EQ(server.Connections(), 3) << c.why;
  }
}

TEST(NetworkClock, RequestIsSentAgainOnlyOnce) {
  // The first request is answered; after it the server closes every connection as a request
  // arrives. The second call tries the kept connection and one new one, then gives up.
  std::atomic<int> requests{0};
  RecordingServer server([&](const RecordedRequest& request) -> std::optional<std::string> {
    if (++requests > 1) return ::quillmere::testing::kHangUp;
    return HttpResponse(request, 200, "Date: Sun, 22 Sep 2019 08:00:00 GMT\r\n");
  });
  EXPECT_EQ(Text(NetworkClock(server.Url())), "2019-09-22 16:00:00");
  const DateTime before = DateTime::CurrentUtcPlusHours(kClockUtcOffsetHours);
  const DateTime clock = NetworkClock(server.Url());
  EXPECT_GE(clock.SecondsSince(before), 0) << "the local clock stands in: " << Text(clock);
  EXPECT_EQ(requests.load(), 3);
  EXPECT_EQ(server.Connections(), 2);
}

// Stop takes no argument and affects every later call, so the test resumes before it ends. The
// wait loop makes sure the stop reaches a call that is already blocked on the server.
TEST(NetworkClock, StopCutsTheRequestShortAndAsksNoOneUntilResumed) {
  // Returning nullopt leaves the request unanswered.
  RecordingServer silent([](const RecordedRequest&) { return std::nullopt; });
  RecordingServer answering = ClockServer("Date: Sun, 22 Sep 2019 08:00:00 GMT\r\n");
  const DateTime before = DateTime::CurrentUtcPlusHours(kClockUtcOffsetHours);
  DateTime cutShort;
  std::thread caller([&] { cutShort = NetworkClock(silent.Url()); });
  while (silent.Requests().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const auto stopped = std::chrono::steady_clock::now();
  StopNetworkClock();
  caller.join();
  // A silent server holds a request for 15 seconds; the stop ends it at once.
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, std::chrono::seconds(5));
  EXPECT_GE(cutShort.SecondsSince(before), 0) << "the local clock: " << Text(cutShort);

  const DateTime whileStopped = NetworkClock(answering.Url());
  EXPECT_GE(whileStopped.SecondsSince(before), 0) << Text(whileStopped);
  EXPECT_EQ(answering.Connections(), 0) << "no one is asked while stopped";

  ResumeNetworkClock();
  EXPECT_EQ(Text(NetworkClock(answering.Url())), "2019-09-22 16:00:00");
}

TEST(NetworkClock, FollowsRedirectsToTheDate) {
  RecordingServer server([](const RecordedRequest& request) {
    // The relative Location is followed on the same server, and the date comes from the final
    // answer.
    if (request.target == "/") return HttpResponse(request, 302, "Location: /home\r\n");
    return HttpResponse(request, 200, "Date: Sun, 22 Sep 2019 08:00:00 GMT\r\n");
  });
  EXPECT_EQ(Text(NetworkClock(server.Url())), "2019-09-22 16:00:00");
}

TEST(NetworkClock, WithoutAReadableDateTheLocalClockStandsIn) {
  struct Case {
    std::string headerLines;
    const char* why;
  };
  const Case cases[] = {
      {"Server: x\r\n", "no Date header"},
      {"date: Sun, 22 Sep 2019 08:00:00 GMT\r\n", "the search is case-sensitive"},
      {"Date: tomorrow\r\n", "an unreadable date"},
      {"Date: \r\n", "an empty date"},
  };
  for (const Case& c : cases) {
    RecordingServer server = ClockServer(c.headerLines);
    DateTime before = DateTime::CurrentUtcPlusHours(kClockUtcOffsetHours);
    DateTime clock = NetworkClock(server.Url());
    DateTime after = DateTime::CurrentUtcPlusHours(kClockUtcOffsetHours);
    EXPECT_GE(clock.SecondsSince(before), 0) << c.why << ": " << Text(clock);
    EXPECT_GE(after.SecondsSince(clock), 0) << c.why << ": " << Text(clock);
  }
}

TEST(NetworkClock, UnreachableServerGivesTheLocalClock) {
  RefusingPort refusing;
  DateTime before = DateTime::CurrentUtcPlusHours(kClockUtcOffsetHours);
  DateTime clock = NetworkClock(refusing.Url());
  DateTime after = DateTime::CurrentUtcPlusHours(kClockUtcOffsetHours);
  EXPECT_GE(clock.SecondsSince(before), 0) << Text(clock);
  EXPECT_GE(after.SecondsSince(clock), 0) << Text(clock);
  // The empty URL is a given URL too, and fails the same way.
  EXPECT_GE(NetworkClock("").SecondsSince(before), 0);
}

}  // namespace
}  // namespace quillmere
