// AccessGate: who may send messages and how many, checked before a connection or a request
// reaches anything the user sees.
//
//   --allow       a connection from elsewhere is refused in OnAccept, before any byte is read
//   --token-file  a request without the token is answered 401 with "WWW-Authenticate: Bearer"
//   --rate        a request beyond its sender's bucket is answered 429 with "Retry-After"
//
// A refusal shows no line, writes no run-log line and publishes no record; it is counted
// (Counters().Refused) and told once a minute (RefusalWarnings). A request is checked in its
// OnMessageComplete, on the network thread, and a refused one is answered there without a
// pool task, so a flood of refused requests keeps no worker busy. It is checked for its token
// first and then counted against its sender's rate, so a request without the token does not
// use up its sender's messages. Upgrade requests are checked in OnUpgrade, before the
// connection leaves HTTP; a refused one is closed without an answer.
//
// Threads: made on the main thread before the servers start and destroyed after they are gone
// (HttpService::SetAccess, TearDown); every check is safe from the network and pool threads.
#ifndef QUILLMERE_HTTP_ACCESS_GATE_H
#define QUILLMERE_HTTP_ACCESS_GATE_H

#include <array>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "access/access_token.h"
#include "access/address_set.h"
#include "access/rate_limiter.h"
#include "access/refusal_warnings.h"
#include "hpsocket/HPSocket4C.h"
#include "http/server_component.h"

namespace quillmere {

struct AccessSettings {
  std::vector<IpNetwork> allow;      ///< empty: every address may connect
  std::optional<AccessToken> token;  ///< unset: no token needed
  std::optional<double> rate;        ///< messages a second per sender address; unset: no limit
  RefusalWarnings::Tell tell;        ///< the once-a-minute warnings; empty: none
};

/// What a request check found.
struct RequestVerdict {
  enum Kind { kPass, kNoToken, kTooMany } kind = kPass;
  std::chrono::seconds retryAfter{0};  ///< kTooMany: when to come back
};

class AccessGate {
 public:
  explicit AccessGate(AccessSettings settings);
  ~AccessGate();
  AccessGate(const AccessGate&) = delete;
  AccessGate& operator=(const AccessGate&) = delete;

  /// True when OnAccept must tell of each connection (AdmitsConnection): an --allow list was
  /// given, or --rate, which looks up each request's sender by its connection.
  bool WatchesConnections() const { return !allow_.empty() || limiter_ != nullptr; }

  /// OnAccept: true when a peer at `address` (numeric text) may connect on `connID`; with --rate
  /// the connection's sender is kept until ConnectionClosed, so no request needs to ask for it.
  /// A refusal is counted and noted for the warning. Network threads.
  bool AdmitsConnection(HP_CONNID connID, std::string_view address);

  /// OnClose: forgets what AdmitsConnection kept. Network threads.
  void ConnectionClosed(HP_CONNID connID);

  /// The current request of `connID` (its getters must describe it: from its
  /// OnMessageComplete until it is answered, or inside its OnUpgrade): its token, then its
  /// sender's rate. A refusal is counted and noted. Any thread.
  RequestVerdict CheckRequest(HttpServerComponent& server, HP_HttpServer sender, HP_CONNID connID);

 private:
  void Refuse(RefusalCause cause, std::string_view address);

  // The sender of every open connection, by connection ID, for --rate: a few locks shared by
  // connection ID, each over its connections.
  struct SenderStripe {
    std::mutex lock;
    std::unordered_map<HP_CONNID, IpAddress> senders;  // guarded by lock
  };
  SenderStripe& StripeOf(HP_CONNID connID) { return senders_[connID % senders_.size()]; }
  std::optional<IpAddress> SenderOf(HP_CONNID connID);

  const std::vector<IpNetwork> allow_;
  const std::optional<AccessToken> token_;
  std::unique_ptr<RateLimiter> limiter_;       // null without --rate
  std::unique_ptr<RefusalWarnings> warnings_;  // null without a tell
  std::array<SenderStripe, 16> senders_;       // filled only with --rate
};

/// Answers a refused request: 401 with "WWW-Authenticate: Bearer" or 429 with "Retry-After",
/// a short text body in UTF-8 (none for HEAD), then releases a connection that is not kept
/// alive. Any thread, while the request is the connection's current one.
void AnswerRefusal(HttpServerComponent& server, HP_HttpServer sender, HP_CONNID connID,
                   const RequestVerdict& verdict);

}  // namespace quillmere

#endif  // QUILLMERE_HTTP_ACCESS_GATE_H
