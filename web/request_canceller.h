// RequestCanceller: lets one thread cut short the HTTP requests that others are making.
//
// A request object watches a canceller (HttpRequestObject::SetCanceller). Once Cancel has been
// called, a request under way on such an object ends at once, whatever phase it is in (name
// lookup, connecting, waiting for the answer), and later requests fail before they connect,
// until Reset. A cancelled request fails like a broken exchange: no status, no headers, no body.
//
// Threads: every method is safe from any thread. The canceller must outlive the objects that
// watch it.
#ifndef QUILLMERE_WEB_REQUEST_CANCELLER_H
#define QUILLMERE_WEB_REQUEST_CANCELLER_H

#include <mutex>
#include <vector>

namespace quillmere {

class RequestCanceller {
 public:
  RequestCanceller() = default;
  RequestCanceller(const RequestCanceller&) = delete;
  RequestCanceller& operator=(const RequestCanceller&) = delete;

  /// Ends every watching request under way and makes later ones fail at once, until Reset.
  void Cancel();
  /// Lets watching objects make requests again.
  void Reset();
  bool IsCancelled() const;

 private:
  friend class HttpRequestObject;

  /// A transfer starts on `multi` (a CURLM*): Cancel wakes it from now on. False, and nothing
  /// registered, when cancelled.
  bool Enter(void* multi);
  /// The transfer on `multi` is over; Cancel no longer touches it.
  void Leave(void* multi);

  mutable std::mutex mutex_;
  bool cancelled_ = false;     // guarded by mutex_
  std::vector<void*> active_;  // guarded by mutex_: the multi handles of transfers under way
};

}  // namespace quillmere

#endif  // QUILLMERE_WEB_REQUEST_CANCELLER_H
