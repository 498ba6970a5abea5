/*
 * Tracks, per connection ID across sixteen locked stripes, which requests still wait for a worker
 * to take their body. WorkerDue adds an entry, Close either frees the record or parks it in that
 * entry, and TakeBody copies the body and removes the entry. All three hold the stripe's lock, so
 * a close and a take on one connection never interleave.
 */
#include "http/connection_records.h"

#include <algorithm>
#include <cstddef>

namespace quillmere {
namespace {

template <typename Dues>
auto FindDue(Dues& dues, HP_CONNID connID) {
  return std::find_if(dues.begin(), dues.end(),
                      [connID](const auto& due) { return due.connID == connID; });
}

}  // namespace

void ConnectionRecords::WorkerDue(HP_CONNID connID) {
  Stripe& stripe = StripeOf(connID);
  std::lock_guard lock(stripe.lock);
  // The search keeps at most one entry per connection, even if WorkerDue is called twice.
  if (FindDue(stripe.dues, connID) == stripe.dues.end()) stripe.dues.push_back({connID, nullptr});
}

void ConnectionRecords::Close(HttpServerComponent& server, HP_HttpServer sender, HP_CONNID connID) {
  Stripe& stripe = StripeOf(connID);
  std::lock_guard lock(stripe.lock);
  PVOID extra = nullptr;
  // A null or unreadable extra means the record was already cleared or never stored, so there is
  // nothing to free or park.
  if (!server.GetConnectionExtra(sender, connID, extra) || extra == nullptr) return;
  // The extra is cleared before parking, so the record is reachable only through the entry from
  // now on.
  server.SetConnectionExtra(sender, connID, nullptr);
  const auto due = FindDue(stripe.dues, connID);
  if (due != stripe.dues.end()) {
    due->left = static_cast<BodyRecord*>(extra);
    return;
  }
  ConnectionBodyBuffer record;
  record.Attach(static_cast<BodyRecord*>(extra));
  record.Destroy();
}

std::string ConnectionRecords::TakeBody(HttpServerComponent& server, HP_HttpServer sender,
                                        HP_CONNID connID) {
  Stripe& stripe = StripeOf(connID);
  std::lock_guard lock(stripe.lock);
  BodyRecord* left = nullptr;
  if (const auto due = FindDue(stripe.dues, connID); due != stripe.dues.end()) {
    left = due->left;
    *due = stripe.dues.back();
    stripe.dues.pop_back();
  }
  ConnectionBodyBuffer record;
  if (left != nullptr) {
    record.Attach(left);
  } else {
    PVOID extra = nullptr;
    if (!server.GetConnectionExtra(sender, connID, extra) || extra == nullptr) return {};
    record.Attach(static_cast<BodyRecord*>(extra));
  }
  const char* const data = record.AddressAt(0);
  const std::int32_t length = record.Length();
  std::string body;
  if (data != nullptr && length > 0) body.assign(data, static_cast<std::size_t>(length));
  if (left != nullptr) {
    record.Destroy();  // its connection is gone
  } else {
    record.Free();  // the next request on the connection starts empty
  }
  return body;
}

void ConnectionRecords::FreeLeftRecords() {
  for (Stripe& stripe : stripes_) {
    std::lock_guard lock(stripe.lock);
    // Every entry is dropped, including those whose connection was still open and which hold no
    // left record.
    for (const Due& due : stripe.dues) {
      if (due.left == nullptr) continue;
      ConnectionBodyBuffer record;
      record.Attach(due.left);
      record.Destroy();
    }
    stripe.dues.clear();
  }
}

std::size_t ConnectionRecords::DueCount() {
  std::size_t count = 0;
  for (Stripe& stripe : stripes_) {
    std::lock_guard lock(stripe.lock);
    count += stripe.dues.size();
  }
  return count;
}

}  // namespace quillmere
