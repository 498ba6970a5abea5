#include "hpsocket/request_gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace quillmere {
namespace {

using State = RequestGate::State;
using Resume = RequestGate::Resume;

constexpr size_t kSmall = 100;
constexpr size_t kLarge = RequestGate::kDrainLimit + 1;

// Runs a script of steps against a new gate and writes down what each step answered, so one
// string shows the whole run: "enter:1 complete enter:0 answered:post ...".
std::string RunSteps(const std::vector<std::string>& steps) {
  RequestGate gate;
  std::string log;
  for (const std::string& step : steps) {
    if (!log.empty()) log += ' ';
    log += step;
    if (step == "complete") {
      gate.Complete();
    } else if (step == "enter") {
      log += gate.Enter() ? ":1" : ":0";
    } else if (step == "answered" || step == "answered-large") {
      const Resume r = gate.Answered(step == "answered" ? kSmall : kLarge);
      log += r == Resume::kPostResume ? ":post" : ":-";
    } else if (step == "drained") {
      log += gate.Drained() ? ":resume" : ":-";
    }
  }
  return log;
}

TEST(RequestGate, Transitions) {
  const struct {
    std::vector<std::string> steps;
    std::string expected;
    const char* why;
  } cases[] = {
      {{"enter", "complete", "enter"},
       "enter:1 complete enter:0",
       "a complete request shuts the gate"},
      {{"complete", "answered", "enter"},
       "complete answered:- enter:1",
       "an answer before the strand stopped asks for no resume"},
      {{"complete", "enter", "answered", "enter"},
       "complete enter:0 answered:post enter:1",
       "an answer to a parked strand asks for exactly one resume"},
      {{"complete", "enter", "enter", "answered", "answered"},
       "complete enter:0 enter:0 answered:post answered:-",
       "parking twice still gives one resume; a second answer changes nothing"},
      {{"complete", "enter", "answered-large", "enter", "drained", "enter"},
       "complete enter:0 answered-large:- enter:0 drained:resume enter:1",
       "a large answer keeps the gate shut until the queue drains"},
      {{"complete", "answered-large", "drained", "enter"},
       "complete answered-large:- drained:- enter:1",
       "draining opens it; nobody was parked, so nothing resumes"},
      {{"answered", "drained", "enter"},
       "answered:- drained:- enter:1",
       "an answer with no request waiting (a 101) and a drain change nothing"},
  };
  for (const auto& c : cases) EXPECT_EQ(RunSteps(c.steps), c.expected) << c.why;
}

// Answers from another thread race with the strand parking: every parked strand gets its
// resume, and none gets two.
TEST(RequestGate, AnswerFromAnotherThreadNeverLosesOrDoublesAResume) {
  constexpr int kRounds = 2000;
  for (int i = 0; i < kRounds; ++i) {
    RequestGate gate;
    gate.Complete();
    std::atomic<bool> go{false};
    Resume answer = Resume::kNothing;
    std::thread answering([&] {
      while (!go.load()) {
      }
      answer = gate.Answered(kSmall);
    });
    go.store(true);
    const bool entered = gate.Enter();
    answering.join();
    // Either the strand went on (the answer came first) or it parked and the answer resumes it.
    ASSERT_NE(entered, answer == Resume::kPostResume) << "round " << i;
    EXPECT_EQ(gate.state(), State::kOpen);
    EXPECT_FALSE(gate.parked());
  }
}

}  // namespace
}  // namespace quillmere
