/*
 * Runs the connection and request checks. At accept, the peer's numeric address is matched against
 * the allow list. With a rate limiter, that address is also kept per connection ID, in one of
 * sixteen locked stripes, until close. A request check tests the token first and then takes from
 * the limiter by the kept address. Each refusal is counted, noted for warnings, and answered by
 * AnswerRefusal with 401 or 429.
 */
#include "http/access_gate.h"

#include <array>
#include <string>
#include <utility>

#include "metrics/counters.h"

namespace quillmere {
namespace {

constexpr USHORT kStatusUnauthorized = 401;
constexpr USHORT kStatusTooManyRequests = 429;

// The sender's numeric address; "" when the engine no longer knows the connection.
std::string PeerAddress(HttpServerComponent& server, HP_HttpServer sender, HP_CONNID connID) {
  std::string address;
  USHORT port = 0;
  // The result of GetRemoteAddress is not checked, so a failed lookup leaves the address empty.
  server.GetRemoteAddress(sender, connID, address, port);
  return address;
}

}  // namespace

AccessGate::AccessGate(AccessSettings settings)
    : allow_(std::move(settings.allow)), token_(std::move(settings.token)) {
  // The limiter and warnings exist only when their settings were given, and the other methods test
  // these pointers for null.
  if (settings.rate) limiter_ = std::make_unique<RateLimiter>(*settings.rate);
  if (settings.tell) warnings_ = std::make_unique<RefusalWarnings>(std::move(settings.tell));
}

AccessGate::~AccessGate() = default;

void AccessGate::Refuse(RefusalCause cause, std::string_view address) {
  Counters().Refused(cause).Add();
  if (warnings_) warnings_->Note(cause, address);
}

bool AccessGate::AdmitsConnection(HP_CONNID connID, std::string_view address) {
  const std::optional<IpAddress> peer = IpAddress::Parse(address);
  // With an allow list, an address that does not parse gives no peer and is refused, as is one
  // outside every network.
  if (!allow_.empty() && !(peer && AnyContains(allow_, *peer))) {
    Refuse(RefusalCause::kAddress, address);
    return false;
  }
  // Unparsable peers are not stored, so CheckRequest later finds no sender for them and does not
  // count their requests.
  if (limiter_ && peer) {
    SenderStripe& stripe = StripeOf(connID);
    std::lock_guard lock(stripe.lock);
    stripe.senders.insert_or_assign(connID, *peer);
  }
  return true;
}

void AccessGate::ConnectionClosed(HP_CONNID connID) {
  if (!limiter_) return;
  SenderStripe& stripe = StripeOf(connID);
  std::lock_guard lock(stripe.lock);
  stripe.senders.erase(connID);
}

std::optional<IpAddress> AccessGate::SenderOf(HP_CONNID connID) {
  SenderStripe& stripe = StripeOf(connID);
  std::lock_guard lock(stripe.lock);
  const auto found = stripe.senders.find(connID);
  if (found == stripe.senders.end()) return std::nullopt;
  return found->second;
}

RequestVerdict AccessGate::CheckRequest(HttpServerComponent& server, HP_HttpServer sender,
                                        HP_CONNID connID) {
  if (token_ && !token_->Admits(server.GetHeader(sender, connID, "Authorization"),
                                server.GetUrlField(sender, connID, HUF_QUERY))) {
    // PeerAddress is looked up only on refusal, so a passing request costs no address lookup.
    Refuse(RefusalCause::kToken, PeerAddress(server, sender, connID));
    return {RequestVerdict::kNoToken};
  }
  if (!limiter_) return {};
  const std::optional<IpAddress> peer = SenderOf(connID);
  if (!peer) return {};  // its address could not be read at accept: nothing to count it by
  // The decision's retryAfter is what AnswerRefusal later writes as the Retry-After header.
  const RateLimiter::Decision decision = limiter_->Take(*peer);
  if (decision.allowed) return {};
  Refuse(RefusalCause::kRate, PeerAddress(server, sender, connID));
  return {RequestVerdict::kTooMany, decision.retryAfter};
}

void AnswerRefusal(HttpServerComponent& server, HP_HttpServer sender, HP_CONNID connID,
                   const RequestVerdict& verdict) {
  const bool tooMany = verdict.kind == RequestVerdict::kTooMany;
  const std::array<HeaderRecord, 2> headers = {
      tooMany ? HeaderRecord{"Retry-After", std::to_string(verdict.retryAfter.count())}
              : HeaderRecord{"WWW-Authenticate", "Bearer"},
      HeaderRecord{"Content-Type", "text/plain; charset=utf-8"}};
  // UTF-8, as the Content-Type says: the source file's own encoding.
  const std::string_view body =
      tooMany ? "Too many messages from this address; try again later.\n"
                "消息太多，请稍后再试。\n"
              : "This server needs its token: Authorization: Bearer TOKEN, or ?token=TOKEN.\n"
                "需要令牌。\n";
  // A HEAD request gets the same status and headers but an empty body view.
  const bool head = server.GetMethod(sender, connID) == "HEAD";
  // Read before answering: once answered, the engine goes on to the connection's next request.
  const bool keepAlive = server.IsKeepAlive(sender, connID);
  server.SendResponse(sender, connID, tooMany ? kStatusTooManyRequests : kStatusUnauthorized,
                      std::nullopt, headers, head ? std::string_view() : body);
  // Releasing after the send closes a connection whose client did not ask to keep it alive.
  if (!keepAlive) server.Release(sender, connID);
}

}  // namespace quillmere
