// Shared by the files of the engine's C interface (server_c_api.cc, settings_c_api.cc,
// http_c_api.cc): handle conversion, connection lookup and the result conventions. Per-call
// failures set errno: EBADSLT unknown or closed connection, EINVAL bad argument, EPERM wrong
// state, EALREADY already done, ENODATA empty file, EFBIG file too large.
#ifndef QUILLMERE_HPSOCKET_C_API_SUPPORT_H
#define QUILLMERE_HPSOCKET_C_API_SUPPORT_H

#include <errno.h>

#include <algorithm>
#include <memory>
#include <span>

#include "hpsocket/HPSocket4C.h"
#include "hpsocket/c_api_guard.h"
#include "hpsocket/connection.h"
#include "hpsocket/listener.h"
#include "hpsocket/server.h"

namespace quillmere::c_api {

inline HttpServer* Server(HP_Object handle) {
  return static_cast<HttpServer*>(handle);
}
inline Listener* Callbacks(HP_HttpServerListener handle) {
  return static_cast<Listener*>(handle);
}

// The live connection, or null with errno = EBADSLT.
inline std::shared_ptr<Connection> Find(HP_Object server, HP_CONNID id) {
  std::shared_ptr<Connection> c = server ? Server(server)->Find(id) : nullptr;
  if (!c) errno = EBADSLT;
  return c;
}

// TRUE for 0, else FALSE with errno = err.
inline BOOL Result(int err) {
  if (err == 0) return TRUE;
  errno = err;
  return FALSE;
}

// The result of an answer, release, disconnect or send on connection `c`: when it failed
// because the connection is gone, the application is done with it, so its retention ends.
inline BOOL Finish(HP_Object server, HP_CONNID id, const Connection& c, int err) {
  if (err == EBADSLT && !c.connected()) Server(server)->Forget(id);
  return Result(err);
}

// StartHttp and StartSSLHandShake: begins by hand, through `start`, what the engine begins by
// itself while the run's `automatic` setting is on (then EPERM).
inline BOOL StartByHand(HP_Object server, HP_CONNID id, bool ServerSettings::*automatic,
                        int (Connection::*start)()) {
  return Guarded<BOOL>(FALSE, [&]() -> BOOL {
    auto c = Find(server, id);  // first: the run's settings are only read while it has connections
    if (!c) return FALSE;
    if (Server(server)->active().*automatic) return Result(EPERM);
    return Result(((*c).*start)());
  });
}

// The list getters' count convention: with no array, no entries, or more entries than *count
// holds, only *count is set (to the number of entries) and the result is FALSE; otherwise every
// entry goes out through `project`, in order.
template <typename Entry, typename Out, typename Project>
BOOL CopyAll(std::span<const Entry> all, Out out[], DWORD* count, Project project) {
  const DWORD total = static_cast<DWORD>(all.size());
  const bool fits = out != nullptr && total > 0 && total <= *count;
  *count = total;
  if (!fits) return FALSE;
  std::transform(all.begin(), all.end(), out, project);
  return TRUE;
}

}  // namespace quillmere::c_api

#endif  // QUILLMERE_HPSOCKET_C_API_SUPPORT_H
