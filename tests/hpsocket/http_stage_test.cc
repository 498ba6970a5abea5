// The HTTP stage's resume protocol without a socket: a host that logs what the stage asks of
// it, driven by scripts of received bytes, answers, drains and the peer's end.
#include "hpsocket/http_stage.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillmere {
namespace {

std::string Get(const std::string& path) {
  return "GET " + path + " HTTP/1.1\r\nHost: h\r\n\r\n";
}

// Records what the stage asks of its host as one space-separated log. The stage is built with
// *this, so its calls come straight back to these overrides.
class LoggingHost final : public HttpHost {
 public:
  LoggingHost() : stage(*this) {}

  HttpStage stage;
  std::string log;
  bool peer_gone = false;
  bool stopped = false;
  bool answer_inside = false;  // answer each request from inside OnMessageComplete
  bool defer_posts = false;    // a posted resume waits for RunPosted
  // Counts resumes held back while defer_posts is set; the "run" step calls Resume once for each.
  int posted = 0;

  // Puts a single space between entries, so a whole run compares equal to one expected string.
  void Note(const std::string& what) {
    if (!log.empty()) log += ' ';
    log += what;
  }
  // An answer with `queued` bytes waiting; a post to the strand runs Resume at once.
  void Answer(size_t queued) {
    stage.AnswerBegins();
    // Answered is true only when the strand has parked on this request and needs a resume. The
    // answer-inside case logs no "post" because the answer comes before it parks.
    if (stage.Answered(queued)) {
      Note("post");
      // A deferred resume stands for a strand post that lands later, leaving room for bytes to
      // arrive in between.
      if (defer_posts) {
        ++posted;
      } else {
        stage.Resume();
      }
    }
  }

  // Every call is treated as already on the strand, so the stage runs its work here in the caller.
  bool OnStrand() const override { return true; }
  bool HttpClosed() override { return stopped; }
  bool HttpStopped() override { return stopped; }
  bool ReleaseRequested() override { return false; }
  bool PeerGone() override { return peer_gone; }
  size_t MaxBodySize() override { return 0; }
  void ParsingResumed() override { Note("resumed"); }
  void ReadOn() override { Note("read"); }
  // Setting stopped makes HttpClosed and HttpStopped report true from now on, which ends any
  // further parsing.
  void CloseAfterAnswers() override {
    Note("close");
    stopped = true;
  }
  // Parse failure also sets stopped, so bytes received afterwards produce nothing; the bad-request
  // case logs nothing after its second recv.
  void ParseFailed(int, const char*, Refusal) override {
    Note("failed");
    stopped = true;
  }
  void Upgraded(char*, size_t size) override { Note("upgraded+" + std::to_string(size)); }

  // Each message start is reported to the stage; the early-answer test shows that this is what
  // clears answered_early.
  int OnMessageBegin() override {
    stage.RequestBegins();
    return HPR_OK;
  }
  int OnRequestLine(const char*, const char* url) override {
    Note(url);
    return HPR_OK;
  }
  int OnHeader(const char*, const char*) override { return HPR_OK; }
  int OnHeadersComplete() override { return HPR_OK; }
  int OnBody(const char*, size_t) override { return HPR_OK; }
  int OnChunkHeader(int) override { return HPR_OK; }
  int OnChunkComplete() override { return HPR_OK; }
  int OnMessageComplete() override {
    // The request is marked complete before any answer, so an answer given inside this callback
    // finds it already done.
    stage.RequestComplete();
    Note("complete");
    if (answer_inside) Answer(10);
    return HPR_OK;
  }
};

// Steps: "recv:BYTES" (BYTES: a path list "/a,/b" of whole requests, or "raw:TEXT"),
// "answer", "answer-large" (more than the drain limit stays queued), "drained", "eof", and
// "defer" (from then on a posted resume waits) with "run" (the strand runs what was posted).
std::string RunScript(const std::vector<std::string>& steps, bool answer_inside = false) {
  LoggingHost host;
  host.answer_inside = answer_inside;
  for (const std::string& step : steps) {
    host.Note("|" + step + "|");
    // rfind with position 0 is a prefix test.
    if (step.rfind("recv:", 0) == 0) {
      std::string bytes;
      const std::string what = step.substr(5);
      if (what.rfind("raw:", 0) == 0) {
        bytes = what.substr(4);
      } else {
        size_t start = 0;
        // Using <= lets the piece after the last comma be handled. For "/a,/b": the comma at 2
        // gives Get("/a") and start becomes 3; no comma follows, so end is 5, giving Get("/b") and
        // start 6, which ends the loop.
        while (start <= what.size()) {
          const size_t comma = what.find(',', start);
          const size_t end = comma == std::string::npos ? what.size() : comma;
          bytes += Get(what.substr(start, end - start));
          start = end + 1;
        }
      }
      host.stage.Receive(bytes.data(), bytes.size());
    } else if (step == "answer" || step == "answer-large") {
      // kDrainLimit + 1 queued bytes keep the gate shut after the answer; only a "drained" step
      // resumes parsing.
      host.Answer(step == "answer" ? 10 : RequestGate::kDrainLimit + 1);
    } else if (step == "defer") {
      host.defer_posts = true;
    } else if (step == "run") {
      for (; host.posted > 0; --host.posted) host.stage.Resume();
    } else if (step == "drained") {
      host.stage.Drained();
    } else if (step == "eof") {
      // peer_gone is set first so the stage's PeerGone query sees it. PeerEnded is true when
      // nothing is held or unanswered, and then the host closes at once.
      host.peer_gone = true;
      if (host.stage.PeerEnded()) host.CloseAfterAnswers();
    }
  }
  return host.log;
}

struct Case {
  const char* name;
  std::vector<std::string> steps;
  bool answer_inside;
  const char* log;
};

// Trace of the first case: /b stays held after /a completes. Answering /a posts a resume; Resume
// logs "resumed", parses /b, then asks to read again.
TEST(HttpStage, ParsesTheNextRequestOnlyOnceTheOneBeforeIsAnswered) {
  const std::vector<Case> cases = {
      {"pipelined requests wait for each answer",
       {"recv:/a,/b", "answer", "answer"},
       false,
       "|recv:/a,/b| /a complete |answer| post resumed /b complete read |answer|"},
      {"answered inside OnMessageComplete: parsing goes straight on",
       {"recv:/a,/b"},
       true,
       "|recv:/a,/b| /a complete /b complete"},
      {"bytes arriving while some are held join them, in order",
       {"recv:/a", "recv:/b", "recv:/c", "answer", "answer", "answer"},
       false,
       "|recv:/a| /a complete |recv:/b| |recv:/c| |answer| post resumed /b complete read "
       "|answer| post resumed /c complete read |answer|"},
      {"bytes arriving between an answer and its resume wait behind the held ones",
       {"defer", "recv:/a,/b", "answer", "recv:/c", "run"},
       false,
       "|defer| |recv:/a,/b| /a complete |answer| post |recv:/c| |run| resumed /b complete read"},
      {"a large answer waits for the drain, which resumes",
       {"recv:/a,/b", "answer-large", "drained", "answer"},
       false,
       "|recv:/a,/b| /a complete |answer-large| |drained| resumed /b complete read |answer|"},
      {"an answer before the strand parked asks for no resume",
       {"recv:/a", "answer", "recv:/b"},
       false,
       "|recv:/a| /a complete |answer| |recv:/b| /b complete"},
      {"a peer that ends after sending is closed once answered",
       {"recv:/a", "eof", "answer"},
       false,
       "|recv:/a| /a complete |eof| |answer| post resumed close"},
      {"a peer that ends with held requests is closed after the last answer",
       {"recv:/a,/b", "eof", "answer", "answer"},
       false,
       "|recv:/a,/b| /a complete |eof| |answer| post resumed /b complete "
       "|answer| post resumed close"},
      {"a peer that ends with everything answered is closed at once",
       {"recv:/a", "answer", "eof"},
       false,
       "|recv:/a| /a complete |answer| |eof| close"},
      {"a request that fails to parse ends parsing",
       {"recv:raw:BAD\r\n\r\n", "recv:/a"},
       false,
       "|recv:raw:BAD\r\n\r\n| failed |recv:/a|"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RunScript(c.steps, c.answer_inside), c.log) << c.name;
  }
}

TEST(HttpStage, RemembersAParseErrorAndTheStatusItIsAnsweredWith) {
  LoggingHost host;
  // A non-numeric Content-Length makes the request fail to parse, and that failure is answered
  // with 400.
  std::string bad = "GET / HTTP/1.1\r\nHost: h\r\nContent-Length: x\r\n\r\n";
  host.stage.Receive(bad.data(), bad.size());
  EXPECT_EQ(host.log, "failed");
  EXPECT_NE(host.stage.parse_error(), 0);
  EXPECT_EQ(host.stage.parse_error_status(), 400);
  // No answer has begun, so nothing counts as answered early.
  EXPECT_FALSE(host.stage.answered_early());
}

TEST(HttpStage, AnAnswerDuringTheRequestIsRememberedUntilTheNextBegins) {
  LoggingHost host;
  const std::string head = "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\n\r\n";
  std::string first = head;
  host.stage.Receive(first.data(), first.size());
  // The answer begins after the head but before the 4-byte body has arrived.
  host.stage.AnswerBegins();  // answered while the body is still coming
  EXPECT_TRUE(host.stage.answered_early());
  std::string rest = "body" + Get("/next");
  host.stage.Receive(rest.data(), rest.size());
  // It is still set because /next is held behind the unanswered request and has not begun.
  EXPECT_TRUE(host.stage.answered_early());
  // The answer resumes parsing; /next then begins, which clears the flag.
  host.Answer(10);
  EXPECT_EQ(host.log, "/ complete post resumed /next complete read");
  EXPECT_FALSE(host.stage.answered_early());
}

}  // namespace
}  // namespace quillmere
