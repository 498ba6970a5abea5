#include "access/rate_limiter.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace quillmere {

std::size_t RateLimiter::SenderHash::operator()(const IpAddress& address) const noexcept {
  std::uint64_t high;
  std::uint64_t low;
  std::memcpy(&high, address.bytes.data(), 8);
  std::memcpy(&low, address.bytes.data() + 8, 8);
  // A 64-bit mix (the finaliser of MurmurHash3) of the two halves.
  std::uint64_t h = high * 0x9E3779B97F4A7C15ULL ^ low;
  h ^= h >> 33;
  h *= 0xFF51AFD7ED558CCDULL;
  h ^= h >> 33;
  h *= 0xC4CEB9FE1A85EC53ULL;
  h ^= h >> 33;
  return static_cast<std::size_t>(h);
}

RateLimiter::RateLimiter(double rate, std::size_t capacity, std::size_t shards)
    : rate_(rate),
      burst_(std::max(2 * rate, 1.0)),
      shards_(std::make_unique<Shard[]>(std::max<std::size_t>(shards, 1))),
      shardCount_(std::max<std::size_t>(shards, 1)) {
  const std::size_t each = std::max<std::size_t>(capacity / shardCount_, 1);
  for (std::size_t i = 0; i < shardCount_; ++i) {
    shards_[i].capacity = each;
    shards_[i].index.reserve(each);
  }
}

RateLimiter::~RateLimiter() = default;

RateLimiter::Decision RateLimiter::Take(const IpAddress& sender, Clock::time_point now) {
  const std::size_t hash = SenderHash{}(sender);
  // The high bits pick the shard; the map uses the low ones.
  Shard& shard = shards_[(hash >> 48) % shardCount_];
  std::lock_guard lock(shard.lock);
  Bucket* bucket;
  if (const auto found = shard.index.find(sender); found != shard.index.end()) {
    shard.buckets.splice(shard.buckets.begin(), shard.buckets, found->second);
    bucket = &shard.buckets.front();
    const double seconds = std::chrono::duration<double>(now - bucket->last).count();
    if (seconds > 0) {
      bucket->tokens = std::min(burst_, bucket->tokens + seconds * rate_);
      bucket->last = now;
    }
  } else {
    if (shard.index.size() < shard.capacity) {
      shard.buckets.emplace_front();
    } else {
      // Full: the one idle longest makes room, its list node used again.
      shard.index.erase(shard.buckets.back().sender);
      shard.buckets.splice(shard.buckets.begin(), shard.buckets, std::prev(shard.buckets.end()));
    }
    bucket = &shard.buckets.front();
    *bucket = Bucket{sender, burst_, now};
    shard.index.emplace(sender, shard.buckets.begin());
  }
  if (bucket->tokens >= 1) {
    bucket->tokens -= 1;
    return {};
  }
  const double wait = (1 - bucket->tokens) / rate_;
  return {false, std::chrono::seconds(
                     std::max<std::int64_t>(1, static_cast<std::int64_t>(std::ceil(wait))))};
}

std::size_t RateLimiter::size() const {
  std::size_t total = 0;
  for (std::size_t i = 0; i < shardCount_; ++i) {
    std::lock_guard lock(shards_[i].lock);
    total += shards_[i].index.size();
  }
  return total;
}

}  // namespace quillmere
