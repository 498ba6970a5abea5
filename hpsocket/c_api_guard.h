// No exception crosses the C interface: each C function that can throw (out of memory, a thread
// or an io_context that cannot be made) runs its body through Guarded, which turns an exception
// into the function's failure result with errno set, as every other failure of the interface.
// Private to the *_c_api.cc files.
//
//   BOOL HP_Server_Send(...) {
//     return Guarded<BOOL>(FALSE, [&]() -> BOOL { ... });
//   }
//
// Threads: any.
#ifndef QUILLMERE_HPSOCKET_C_API_GUARD_H
#define QUILLMERE_HPSOCKET_C_API_GUARD_H

#include <errno.h>

#include <new>
#include <system_error>

namespace quillmere::c_api {

/// errno for the exception being handled: ENOMEM when out of memory, the system error's code
/// for a std::system_error, EFAULT for anything else.
inline int ErrnoOfCurrentException() noexcept {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    return ENOMEM;
  } catch (const std::system_error& e) {
    return e.code().value() != 0 ? e.code().value() : EFAULT;
  } catch (...) {
    return EFAULT;
  }
}

/// `body()`, or `failed` with errno set when it throws.
template <typename R, typename Body>
R Guarded(R failed, Body&& body) noexcept {
  try {
    return body();
  } catch (...) {
    errno = ErrnoOfCurrentException();
    return failed;
  }
}

/// `body()` for a function without a result: an exception only sets errno.
template <typename Body>
void Guarded(Body&& body) noexcept {
  try {
    body();
  } catch (...) {
    errno = ErrnoOfCurrentException();
  }
}

}  // namespace quillmere::c_api

#endif  // QUILLMERE_HPSOCKET_C_API_GUARD_H
