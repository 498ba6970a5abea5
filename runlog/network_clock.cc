#include "runlog/network_clock.h"

#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "text/text_slice.h"
#include "web/http_request_object.h"
#include "web/request_canceller.h"
#include "web/web_request.h"

namespace quillmere {
namespace {

// Request objects that keep their connection to a clock server between calls, one for each
// clock URL asked lately. The run log asks the clock one call at a time, so in the program one
// object, and one connection, serves every stamp; calls at the same time take one object each.
// Created on first use and never destroyed, so calls may come until the program ends.
class ClockConnections {
 public:
  // An idle object last used for `url`, or a new one when there is none; null when none can be
  // made.
  std::unique_ptr<HttpRequestObject> Take(std::string_view url) {
    {
      std::lock_guard lock(mutex_);
      for (auto kept = idle_.rbegin(); kept != idle_.rend(); ++kept) {
        if (kept->url != url) continue;
        std::unique_ptr<HttpRequestObject> object = std::move(kept->object);
        idle_.erase(std::next(kept).base());
        return object;
      }
    }
    auto object = std::make_unique<HttpRequestObject>(ConnectionUse::kKeptForLaterRequests);
    if (!object->IsValid()) return nullptr;
    object->SetCanceller(&canceller_);
    return object;
  }

  // Keeps `object` and its connection for a later call to `url`. Beyond kMaxIdle objects the one
  // idle longest goes, and with it its connection.
  void Give(std::string_view url, std::unique_ptr<HttpRequestObject> object) {
    std::unique_ptr<HttpRequestObject> surplus;  // closed outside the lock
    std::lock_guard lock(mutex_);
    if (idle_.size() == kMaxIdle) {
      surplus = std::move(idle_.front().object);
      idle_.erase(idle_.begin());
    }
    idle_.push_back({std::string(url), std::move(object)});
  }

  RequestCanceller& canceller() { return canceller_; }

 private:
  static constexpr std::size_t kMaxIdle = 4;

  struct Kept {
    std::string url;
    std::unique_ptr<HttpRequestObject> object;
  };

  RequestCanceller canceller_;
  std::mutex mutex_;
  std::vector<Kept> idle_;  // guarded by mutex_; the one idle longest first
};

ClockConnections& TheClockConnections() {
  static ClockConnections* const connections = new ClockConnections();
  return *connections;
}

// The response headers of one HEAD request to `url` on a kept connection; empty when it fails,
// is cut short or the clock is stopped.
std::string ClockHeaders(std::string_view url) {
  ClockConnections& connections = TheClockConnections();
  if (connections.canceller().IsCancelled()) return {};
  std::unique_ptr<HttpRequestObject> request = connections.Take(url);
  if (request == nullptr) return {};
  std::string headers =
      WebRequest(url, {.method = RequestMethod::kHead, .sharedRequest = request.get()}).headers;
  connections.Give(url, std::move(request));
  return headers;
}

}  // namespace

DateTime NetworkClock(std::optional<std::string_view> url) {
  return ReadNetworkClock(url).time;
}

ClockReading ReadNetworkClock(std::optional<std::string_view> url) {
  const std::string headers = ClockHeaders(url.value_or(kDefaultClockUrl));
  const std::string dateText = TextBetween(headers, "Date:", "\r\n");
  const DateTime serverTime = ParseHttpDate(dateText);
  // An unreadable date leaves every field zero, which is the earliest value (year 100). A stamp
  // from that would be meaningless, so the local clock stands in.
  if (serverTime == DateTime()) {
    return {DateTime::CurrentUtcPlusHours(kClockUtcOffsetHours), false};
  }
  return {serverTime.AddHours(kClockUtcOffsetHours), true};
}

void StopNetworkClock() {
  TheClockConnections().canceller().Cancel();
}

void ResumeNetworkClock() {
  TheClockConnections().canceller().Reset();
}

}  // namespace quillmere
