// RateLimiter: --rate, a token bucket for every sender address, in a table of bounded size.
//
// Each sender's bucket holds up to twice the rate in tokens and gains `rate` tokens a second; a
// request takes one, and a request that finds less than one is refused with the time until the
// bucket will hold one. A new sender starts with a full bucket. The table remembers at most
// `capacity` senders: when it is full, the sender idle longest is forgotten to make room (as a
// bucket left alone for two seconds is full again anyway, forgetting it loses nothing unless the
// table turns over faster than that), so a flood of addresses cannot make it grow.
//
// Threads: Take is safe from any thread. The table is split into shards by address, each with
// its own lock, so senders seldom wait for each other; the order of forgetting holds within a
// shard.
#ifndef QUILLMERE_ACCESS_RATE_LIMITER_H
#define QUILLMERE_ACCESS_RATE_LIMITER_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "access/address_set.h"

namespace quillmere {

/// The senders a limiter remembers unless told otherwise: some 2 MiB at most.
inline constexpr std::size_t kDefaultRateSenders = 16384;

class RateLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  struct Decision {
    bool allowed = true;
    /// When refused: the whole seconds until a token is there again, at least 1.
    std::chrono::seconds retryAfter{0};
  };

  /// `rate` tokens a second (more than 0), a burst of 2 x `rate` (at least 1), at most `capacity`
  /// senders (at least one per shard) in `shards` shards (at least 1).
  explicit RateLimiter(double rate, std::size_t capacity = kDefaultRateSenders,
                       std::size_t shards = 16);
  ~RateLimiter();
  RateLimiter(const RateLimiter&) = delete;
  RateLimiter& operator=(const RateLimiter&) = delete;

  /// One request from `sender` at `now` (times must not go backwards by more than the caller's
  /// own clock does; a time before the bucket's last is taken as that time). Any thread.
  Decision Take(const IpAddress& sender, Clock::time_point now = Clock::now());

  /// How many senders are remembered now. Any thread.
  std::size_t size() const;

  double rate() const { return rate_; }

 private:
  struct Bucket {
    IpAddress sender;
    double tokens = 0;
    Clock::time_point last;
  };
  struct SenderHash {
    std::size_t operator()(const IpAddress& address) const noexcept;
  };
  struct Shard {
    mutable std::mutex lock;
    std::list<Bucket> buckets;  // most recently used first; guarded by lock
    std::unordered_map<IpAddress, std::list<Bucket>::iterator, SenderHash> index;  // by lock
    std::size_t capacity = 1;
  };

  const double rate_;
  const double burst_;
  std::unique_ptr<Shard[]> shards_;
  const std::size_t shardCount_;
};

}  // namespace quillmere

#endif  // QUILLMERE_ACCESS_RATE_LIMITER_H
