// The C interface of HTTP: responses, Release, StartHttp and the request getters.
#include <errno.h>
#include <http_parser.h>

#include <cstdio>
#include <memory>
#include <string>

#include "hpsocket/c_api_support.h"
#include "hpsocket/http_constants.h"
#include "hpsocket/http_request.h"

using quillmere::c_api::CopyAll;
using quillmere::c_api::Find;
using quillmere::c_api::Finish;
using quillmere::c_api::Result;
using quillmere::c_api::Server;

extern "C" {

// ----------------------------------------------------------------------- HTTP sending --

BOOL HP_HttpServer_SendResponse(HP_HttpServer server, HP_CONNID id, USHORT status, LPCSTR desc,
                                const HP_THeader headers[], int header_count, const BYTE* body,
                                int length) {
  // The response takes its HTTP version from the server's configured local_version, not from the
  // request. The reason text and header array are passed on as the caller's pointers.
  return quillmere::c_api::Guarded<BOOL>(FALSE, [&]() -> BOOL {
    auto c = Find(server, id);
    if (!c) return FALSE;
    quillmere::ResponseHead head;
    head.version = static_cast<USHORT>(Server(server)->active().local_version);
    head.status = status;
    head.reason = desc;
    head.headers = headers;
    head.header_count = header_count;
    return Finish(server, id, *c, c->SendResponse(head, body, length));
  });
}

// Reads the whole file into memory before the connection is looked up; SendResponse looks it up
// again, so an unknown id fails only after the read.
BOOL HP_HttpServer_SendLocalFile(HP_HttpServer server, HP_CONNID id, LPCSTR file_name,
                                 USHORT status, LPCSTR desc, const HP_THeader headers[],
                                 int header_count) {
  return quillmere::c_api::Guarded<BOOL>(FALSE, [&]() -> BOOL {
    if (!file_name) return Result(EINVAL);
    std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(file_name, "rb"), &std::fclose);
    if (!file) return FALSE;  // errno from fopen
    std::string body;
    char chunk[16384];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, file.get())) > 0) {
      body.append(chunk, n);
      // Checked after each 16 KiB chunk. Example: a 4194304-byte file reaches 4194304 > 4194303 on
      // its 256th chunk and fails with EFBIG; a 4194303-byte file passes.
      if (body.size() > static_cast<size_t>(quillmere::kMaxLocalFileSize)) return Result(EFBIG);
    }
    // fread returns 0 both at end of file and on error, so ferror tells the two apart.
    if (std::ferror(file.get())) return Result(EIO);
    // An empty file fails with ENODATA instead of sending an empty body.
    if (body.empty()) return Result(ENODATA);
    // The body is at most kMaxLocalFileSize bytes here, so its size fits in int.
    return HP_HttpServer_SendResponse(server, id, status, desc, headers, header_count,
                                      reinterpret_cast<const BYTE*>(body.data()),
                                      static_cast<int>(body.size()));
  });
}

BOOL HP_HttpServer_Release(HP_HttpServer server, HP_CONNID id) {
  return quillmere::c_api::Guarded<BOOL>(FALSE, [&]() -> BOOL {
    // Release is refused with EPERM unless the server is in SS_STARTED, before any lookup.
    if (Server(server)->state() != SS_STARTED) return Result(EPERM);
    auto c = Find(server, id);
    return c ? Finish(server, id, *c, c->Release()) : FALSE;
  });
}

BOOL HP_HttpServer_StartHttp(HP_HttpServer server, HP_CONNID id) {
  return quillmere::c_api::StartByHand(server, id, &quillmere::ServerSettings::http_auto_start,
                                       &quillmere::Connection::StartHttp);
}

// ---------------------------------------------------------------------- HTTP getters --

USHORT HP_HttpServer_GetUrlFieldSet(HP_HttpServer server, HP_CONNID id) {
  // These getters return 0, null, HUT_NONE or FALSE both when the id is not found and when the
  // request lacks the item, so callers cannot tell the two cases apart.
  auto c = Find(server, id);
  return c ? c->request().url_field_set() : 0;
}

// Returns "" for an absent field and null for a field number outside 0 to HUF_MAX - 1.
LPCSTR HP_HttpServer_GetUrlField(HP_HttpServer server, HP_CONNID id, En_HP_HttpUrlField field) {
  auto c = Find(server, id);
  return c ? c->request().url_field(field) : nullptr;
}

LPCSTR HP_HttpServer_GetMethod(HP_HttpServer server, HP_CONNID id) {
  auto c = Find(server, id);
  return c ? c->request().method() : nullptr;
}

BOOL HP_HttpServer_IsUpgrade(HP_HttpServer server, HP_CONNID id) {
  auto c = Find(server, id);
  return (c && c->request().upgrade()) ? TRUE : FALSE;
}

En_HP_HttpUpgradeType HP_HttpServer_GetUpgradeType(HP_HttpServer server, HP_CONNID id) {
  auto c = Find(server, id);
  return c ? c->request().upgrade_type() : HUT_NONE;
}

BOOL HP_HttpServer_IsKeepAlive(HP_HttpServer server, HP_CONNID id) {
  auto c = Find(server, id);
  return (c && c->request().keep_alive()) ? TRUE : FALSE;
}

USHORT HP_HttpServer_GetVersion(HP_HttpServer server, HP_CONNID id) {
  auto c = Find(server, id);
  return c ? c->request().version() : 0;
}

// Host comes from the first Host header, matched ignoring case. The returned text lives in the
// request's TextStore until it is cleared.
LPCSTR HP_HttpServer_GetHost(HP_HttpServer server, HP_CONNID id) {
  auto c = Find(server, id);
  return c ? c->request().FindHeader("Host") : nullptr;
}

ULONGLONG HP_HttpServer_GetContentLength(HP_HttpServer server, HP_CONNID id) {
  auto c = Find(server, id);
  return c ? c->request().content_length() : 0;
}

LPCSTR HP_HttpServer_GetContentType(HP_HttpServer server, HP_CONNID id) {
  auto c = Find(server, id);
  return c ? c->request().FindHeader("Content-Type") : nullptr;
}

LPCSTR HP_HttpServer_GetContentEncoding(HP_HttpServer server, HP_CONNID id) {
  auto c = Find(server, id);
  return c ? c->request().FindHeader("Content-Encoding") : nullptr;
}

LPCSTR HP_HttpServer_GetTransferEncoding(HP_HttpServer server, HP_CONNID id) {
  auto c = Find(server, id);
  return c ? c->request().FindHeader("Transfer-Encoding") : nullptr;
}

// The code is cast to http-parser's http_errno to look up its description. When no connection is
// found, *desc is left untouched and the result is 0.
USHORT HP_HttpServer_GetParseErrorCode(HP_HttpServer server, HP_CONNID id, LPCSTR* desc) {
  auto c = Find(server, id);
  if (!c) return 0;
  const int code = c->parse_error();
  if (desc) *desc = http_errno_description(static_cast<http_errno>(code));
  return static_cast<USHORT>(code);
}

USHORT HP_HttpServer_GetParseErrorStatus(HP_HttpServer server, HP_CONNID id) {
  auto c = Find(server, id);
  return c ? c->parse_error_status() : 0;
}

// *value is written only on success; with several headers of that name, the first one wins.
BOOL HP_HttpServer_GetHeader(HP_HttpServer server, HP_CONNID id, LPCSTR name, LPCSTR* value) {
  if (!name || !value) return Result(EINVAL);
  auto c = Find(server, id);
  if (!c) return FALSE;
  const char* found = c->request().FindHeader(name);
  if (!found) return FALSE;
  *value = found;
  return TRUE;
}

// *count is in and out: it holds the room in `values` on entry and the total matches on return.
// Example: three Accept headers with *count 2 fill two values, set *count to 3 and return FALSE,
// so the caller can retry with room for 3. A null `values` only counts.
BOOL HP_HttpServer_GetHeaders(HP_HttpServer server, HP_CONNID id, LPCSTR name, LPCSTR values[],
                              DWORD* count) {
  if (!name || !count) return Result(EINVAL);
  auto c = Find(server, id);
  if (!c) return FALSE;
  const DWORD capacity = values ? *count : 0;
  const DWORD total = c->request().FindHeaders(name, capacity ? values : nullptr, capacity);
  *count = total;
  return (total > 0 && total <= capacity) ? TRUE : FALSE;
}

BOOL HP_HttpServer_GetAllHeaders(HP_HttpServer server, HP_CONNID id, HP_THeader headers[],
                                 DWORD* count) {
  if (!count) return Result(EINVAL);
  auto c = Find(server, id);
  if (!c) return FALSE;
  // Each copied HP_THeader holds pointers into the request's store, not copies of the texts.
  return CopyAll(c->request().headers(), headers, count, [](const HP_THeader& h) { return h; });
}

BOOL HP_HttpServer_GetAllHeaderNames(HP_HttpServer server, HP_CONNID id, LPCSTR names[],
                                     DWORD* count) {
  if (!count) return Result(EINVAL);
  auto c = Find(server, id);
  if (!c) return FALSE;
  return CopyAll(c->request().headers(), names, count, [](const HP_THeader& h) { return h.name; });
}

// Cookie names match exactly, unlike header names. Unlike the header getters, the cookie getters
// run inside Guarded.
BOOL HP_HttpServer_GetCookie(HP_HttpServer server, HP_CONNID id, LPCSTR name, LPCSTR* value) {
  return quillmere::c_api::Guarded<BOOL>(FALSE, [&]() -> BOOL {
    if (!name || !value) return Result(EINVAL);
    auto c = Find(server, id);
    if (!c) return FALSE;
    const char* found = c->request().FindCookie(name);
    if (!found) return FALSE;
    *value = found;
    return TRUE;
  });
}

BOOL HP_HttpServer_GetAllCookies(HP_HttpServer server, HP_CONNID id, HP_TCookie cookies[],
                                 DWORD* count) {
  return quillmere::c_api::Guarded<BOOL>(FALSE, [&]() -> BOOL {
    if (!count) return Result(EINVAL);
    auto c = Find(server, id);
    if (!c) return FALSE;
    // As with headers, the copied cookies point into the request's store.
    return CopyAll(c->request().cookies(), cookies, count,
                   [](const HP_TCookie& cookie) { return cookie; });
  });
}

}  // extern "C"
