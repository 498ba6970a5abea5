/*
 * Implements HttpServerComponent as a forwarding layer over the engine's C functions. Nearly every
 * method first checks the handle with IsServerHandle and, for null or kNoListenerServer, returns a
 * fixed default without calling the engine. The only state is listener_, which CreateListener
 * creates on demand and which CreateServer and every SetOn... method reuse, so all servers and
 * callbacks share one listener. Helpers in the anonymous namespace convert between std::string and
 * the engine's zero-terminated or null texts. They also run the engine's two-call pattern: ask for
 * a size, size a buffer, then fill it. Macros generate the callback setters and the setting pairs.
 */
#include "http/server_component.h"

#include <algorithm>
#include <climits>
#include <cstring>

namespace quillmere {
namespace {

// The bind address Start uses when the caller omits one; an explicitly empty address goes to the
// engine as null instead.
constexpr const char* kAnyIPv4Address = "0.0.0.0";
// Address buffer size when the engine does not say how long the address is.
constexpr int kFallbackAddressLength = 50;

// Any nonzero BOOL counts as true, not only TRUE itself, so results other than 1 are not misread
// as failure.
bool IsTrue(BOOL result) {
  return result != FALSE;
}

// A copy of a text the engine owns; null gives the empty text.
std::string CopyText(LPCSTR text) {
  // Copying right away means the result does not depend on how long the engine keeps its own
  // buffer alive.
  return text != nullptr ? std::string(text) : std::string();
}

// A zero-terminated copy of a text for the engine, or none for the empty text (handed over as
// null).
class TextArgument {
 public:
  // An owning copy is needed because a string_view need not be zero-terminated; c_str() supplies
  // the terminator. Callers keep the object as a local so the pointer stays valid through the
  // engine call.
  explicit TextArgument(std::string_view text) : text_(text) {}
  LPCSTR get() const { return text_.empty() ? nullptr : text_.c_str(); }

 private:
  std::string text_;
};

// The two-step address getters: `call(buffer, &length, &port)`.
template <typename Call>
bool GetAddressInTwoSteps(std::string& address, USHORT& port, Call call) {
  // The first call, with length 0, only asks how long the buffer must be. Its result is ignored
  // because a too-small buffer is expected to fail.
  int length = 0;
  call(address.data(), &length, &port);
  if (length <= 0) length = kFallbackAddressLength;
  address.assign(static_cast<std::size_t>(length), '\0');
  // The same length variable carries the buffer size into the second call. The port is written by
  // whichever call sets it.
  const bool ok = IsTrue(call(address.data(), &length, &port));
  // The engine writes a zero-terminated address; the text ends there (empty when nothing was
  // written).
  address.resize(std::strlen(address.c_str()));
  return ok;
}

// The two-step list getters over name/value pairs: `call(array, &count)`.
template <typename Call>
bool GetPairsInTwoSteps(std::vector<HeaderRecord>& records, Call call) {
  // Cleared first so that the early return for zero entries leaves the caller with an empty list.
  records.clear();
  DWORD count = 0;
  // A null array with count 0 asks the engine only for the number of pairs.
  call(nullptr, &count);
  if (count == 0) return false;
  // Entries start as null pairs so that any the engine leaves unwritten copy as empty texts rather
  // than reading garbage.
  std::vector<HP_TNVPair> pairs(count, HP_TNVPair{nullptr, nullptr});
  // filled tells the engine the array's capacity and comes back as the number written. The min
  // below keeps a larger report, such as 5 for an array of 3, from growing the list past what was
  // allocated.
  DWORD filled = count;
  const bool ok = IsTrue(call(pairs.data(), &filled));
  if (ok) pairs.resize(std::min(filled, count));
  records.reserve(pairs.size());
  // On failure nothing is cut, so all count entries are copied, each null name or value becoming
  // the empty text.
  for (const HP_TNVPair& pair : pairs)
    records.push_back({CopyText(pair.name), CopyText(pair.value)});
  return ok;
}

// The two-step list getters over texts: `call(array, &count)`.
template <typename Call>
bool GetTextsInTwoSteps(std::vector<std::string>& texts, Call call) {
  texts.clear();
  DWORD count = 0;
  // Same count-then-fill sequence as for pairs, over an array of text pointers.
  call(nullptr, &count);
  if (count == 0) return false;
  // Null-initialised so unwritten slots become empty strings through CopyText.
  std::vector<LPCSTR> pointers(count, nullptr);
  DWORD filled = count;
  const bool ok = IsTrue(call(pointers.data(), &filled));
  // Example: count 3 on the first call and filled 2 on the second leaves two texts; filled 4 still
  // leaves three.
  if (ok) pointers.resize(std::min(filled, count));
  texts.reserve(pointers.size());
  for (LPCSTR text : pointers) texts.push_back(CopyText(text));
  return ok;
}

}  // namespace

bool IsServerHandle(HP_HttpServer server) {
  // kNoListenerServer is a sentinel that is never a real handle, so it is rejected together with
  // null.
  return server != nullptr && server != kNoListenerServer;
}

// ---- Listener and server objects ----

HP_HttpServerListener HttpServerComponent::CreateListener() {
  // A failed creation leaves listener_ null, so the next call tries again instead of caching the
  // failure.
  if (listener_ == nullptr) listener_ = Create_HP_HttpServerListener();
  return listener_;
}

void HttpServerComponent::DestroyListener() {
  // Calling this twice, or before any creation, does nothing.
  if (listener_ == nullptr) return;
  Destroy_HP_HttpServerListener(listener_);
  // Reset so a later CreateListener builds a fresh listener instead of returning a destroyed
  // handle.
  listener_ = nullptr;
}

HP_HttpServer HttpServerComponent::CreateServer(bool secure) {
  HP_HttpServerListener listener = CreateListener();
  // Returning the sentinel instead of null lets the caller tell "no listener" apart from the
  // engine failing to create the server, which returns null.
  if (listener == nullptr) return kNoListenerServer;
  return secure ? Create_HP_HttpsServer(listener) : Create_HP_HttpServer(listener);
}

void HttpServerComponent::DestroyServer(HP_HttpServer server, bool secure) {
  // secure must match the value given to CreateServer, because HTTP and HTTPS servers are
  // destroyed through different engine functions.
  if (!IsServerHandle(server)) return;
  if (secure) {
    Destroy_HP_HttpsServer(server);
  } else {
    Destroy_HP_HttpServer(server);
  }
}

// ---- Callbacks ----

#define QUILLMERE_SET_ON(Event)                                           \
  bool HttpServerComponent::SetOn##Event(HP_FN_HttpServer_On##Event fn) { \
    HP_HttpServerListener listener = CreateListener();                    \
    if (listener == nullptr) return false;                                \
    HP_Set_FN_HttpServer_On##Event(listener, fn);                         \
    return true;                                                          \
  }

// Each line expands to one SetOn method. The listener is created on demand, so callbacks can be
// installed before any server exists.
QUILLMERE_SET_ON(PrepareListen)
QUILLMERE_SET_ON(Accept)
QUILLMERE_SET_ON(HandShake)
QUILLMERE_SET_ON(Send)
QUILLMERE_SET_ON(Receive)
QUILLMERE_SET_ON(Close)
QUILLMERE_SET_ON(Shutdown)
QUILLMERE_SET_ON(MessageBegin)
QUILLMERE_SET_ON(RequestLine)
QUILLMERE_SET_ON(Header)
QUILLMERE_SET_ON(HeadersComplete)
QUILLMERE_SET_ON(Body)
QUILLMERE_SET_ON(ChunkHeader)
QUILLMERE_SET_ON(ChunkComplete)
QUILLMERE_SET_ON(MessageComplete)
QUILLMERE_SET_ON(Upgrade)
QUILLMERE_SET_ON(ParseError)
QUILLMERE_SET_ON(WSMessageHeader)
QUILLMERE_SET_ON(WSMessageBody)
QUILLMERE_SET_ON(WSMessageComplete)

#undef QUILLMERE_SET_ON

// ---- Start, stop, state ----

bool HttpServerComponent::Start(HP_HttpServer server, std::optional<std::string_view> address,
                                USHORT port) {
  if (!IsServerHandle(server)) return false;
  const TextArgument bindAddress(address.value_or(kAnyIPv4Address));
  return IsTrue(HP_Server_Start(server, bindAddress.get(), port));
}

bool HttpServerComponent::Stop(HP_HttpServer server) {
  return IsServerHandle(server) && IsTrue(HP_Server_Stop(server));
}

bool HttpServerComponent::HasStarted(HP_HttpServer server) {
  return IsServerHandle(server) && IsTrue(HP_Server_HasStarted(server));
}

En_HP_ServiceState HttpServerComponent::GetState(HP_HttpServer server) {
  // With no server the state reads as stopped, so callers polling for shutdown see it finished.
  return IsServerHandle(server) ? HP_Server_GetState(server) : SS_STOPPED;
}

En_HP_SocketError HttpServerComponent::GetLastError(HP_HttpServer server) {
  // SE_ILLEGAL_STATE stands in for an engine error when there is no server to ask.
  return IsServerHandle(server) ? HP_Server_GetLastError(server) : SE_ILLEGAL_STATE;
}

std::string HttpServerComponent::GetLastErrorDesc(HP_HttpServer server) {
  return IsServerHandle(server) ? CopyText(HP_Server_GetLastErrorDesc(server)) : std::string();
}

bool HttpServerComponent::IsSecure(HP_HttpServer server) {
  return IsServerHandle(server) && IsTrue(HP_Server_IsSecure(server));
}

// ---- Connections ----

bool HttpServerComponent::Send(HP_HttpServer server, HP_CONNID connID, const BYTE* data,
                               int length) {
  return IsServerHandle(server) && IsTrue(HP_Server_Send(server, connID, data, length));
}

bool HttpServerComponent::SendBytes(HP_HttpServer server, HP_CONNID connID,
                                    std::string_view bytes) {
  // The size check must come before the narrowing cast to int below; a string of INT_MAX + 1 bytes
  // is refused outright.
  if (!IsServerHandle(server) || bytes.size() > INT_MAX) return false;
  // Empty input goes to the engine as a null pointer with length 0, never as a pointer into an
  // empty string.
  const BYTE* data = bytes.empty() ? nullptr : reinterpret_cast<const BYTE*>(bytes.data());
  return IsTrue(HP_Server_Send(server, connID, data, static_cast<int>(bytes.size())));
}

bool HttpServerComponent::SendPart(HP_HttpServer server, HP_CONNID connID, const BYTE* data,
                                   int length, int offset) {
  return IsServerHandle(server) && IsTrue(HP_Server_SendPart(server, connID, data, length, offset));
}

bool HttpServerComponent::SendPackets(HP_HttpServer server, HP_CONNID connID,
                                      std::vector<PacketRecord>& packets) {
  // The check guards the static_cast<int> of the buffer count passed to the engine.
  if (!IsServerHandle(server) || packets.size() > INT_MAX) return false;
  std::vector<WSABUF> buffers;
  buffers.reserve(packets.size());
  // The packets are taken by non-const reference so bytes.data() yields the writable pointer a
  // WSABUF holds, and so lengths can be written back afterwards.
  for (PacketRecord& packet : packets) {
    // Never let the engine read past the packet's own bytes.
    const ULONG length =
        static_cast<ULONG>(std::min<std::size_t>(packet.length, packet.bytes.size()));
    // Example: a packet with length 10 but only 4 bytes gives a buffer of 4. An empty packet gives
    // a null pointer with length 0.
    buffers.push_back({length, packet.bytes.empty() ? nullptr : packet.bytes.data()});
  }
  const bool ok =
      IsTrue(HP_Server_SendPackets(server, connID, buffers.empty() ? nullptr : buffers.data(),
                                   static_cast<int>(buffers.size())));
  // Writes back the possibly clamped length of each packet, so the caller sees 4 rather than 10 in
  // the example above. buffers has one entry per packet, so the indices line up.
  for (std::size_t i = 0; i < packets.size(); ++i) packets[i].length = buffers[i].len;
  return ok;
}

bool HttpServerComponent::Disconnect(HP_HttpServer server, HP_CONNID connID, bool force) {
  return IsServerHandle(server) && IsTrue(HP_Server_Disconnect(server, connID, force));
}

bool HttpServerComponent::DisconnectLongConnections(HP_HttpServer server, DWORD period,
                                                    bool force) {
  return IsServerHandle(server) &&
         IsTrue(HP_Server_DisconnectLongConnections(server, period, force));
}

bool HttpServerComponent::DisconnectSilenceConnections(HP_HttpServer server, DWORD period,
                                                       bool force) {
  return IsServerHandle(server) &&
         IsTrue(HP_Server_DisconnectSilenceConnections(server, period, force));
}

bool HttpServerComponent::PauseReceive(HP_HttpServer server, HP_CONNID connID, bool pause) {
  return IsServerHandle(server) && IsTrue(HP_Server_PauseReceive(server, connID, pause));
}

bool HttpServerComponent::IsPauseReceive(HP_HttpServer server, HP_CONNID connID, bool& paused) {
  if (!IsServerHandle(server)) return false;
  // Seeding value with the caller's flag keeps paused unchanged when the engine does not write the
  // output.
  BOOL value = paused ? TRUE : FALSE;
  const bool ok = IsTrue(HP_Server_IsPauseReceive(server, connID, &value));
  paused = IsTrue(value);
  return ok;
}

bool HttpServerComponent::IsConnected(HP_HttpServer server, HP_CONNID connID) {
  return IsServerHandle(server) && IsTrue(HP_Server_IsConnected(server, connID));
}

bool HttpServerComponent::SetConnectionExtra(HP_HttpServer server, HP_CONNID connID, PVOID extra) {
  return IsServerHandle(server) && IsTrue(HP_Server_SetConnectionExtra(server, connID, extra));
}

bool HttpServerComponent::GetConnectionExtra(HP_HttpServer server, HP_CONNID connID, PVOID& extra) {
  // extra is passed through by address, so it is written only if the engine writes it.
  return IsServerHandle(server) && IsTrue(HP_Server_GetConnectionExtra(server, connID, &extra));
}

bool HttpServerComponent::GetPendingDataLength(HP_HttpServer server, HP_CONNID connID,
                                               int& pending) {
  return IsServerHandle(server) && IsTrue(HP_Server_GetPendingDataLength(server, connID, &pending));
}

DWORD HttpServerComponent::GetConnectionCount(HP_HttpServer server) {
  return IsServerHandle(server) ? HP_Server_GetConnectionCount(server) : 0;
}

bool HttpServerComponent::GetAllConnectionIDs(HP_HttpServer server, std::vector<HP_CONNID>& ids) {
  if (!IsServerHandle(server)) return false;
  DWORD count = 0;
  // The first call reports the count. ids is passed only so that a non-empty vector does not
  // present a null array.
  HP_Server_GetAllConnectionIDs(server, ids.empty() ? nullptr : ids.data(), &count);
  // Replaces whatever the caller passed with count zeroed IDs, so the second call writes into a
  // buffer of exactly the reported size.
  ids.assign(count, 0);
  // filled carries the capacity in and the number written out.
  DWORD filled = count;
  const bool ok =
      IsTrue(HP_Server_GetAllConnectionIDs(server, ids.empty() ? nullptr : ids.data(), &filled));
  // Connections may have closed between the two calls: keep only the IDs that were written.
  if (ok) ids.resize(std::min(filled, count));
  return ok;
}

bool HttpServerComponent::GetConnectPeriod(HP_HttpServer server, HP_CONNID connID, DWORD& period) {
  return IsServerHandle(server) && IsTrue(HP_Server_GetConnectPeriod(server, connID, &period));
}

bool HttpServerComponent::GetSilencePeriod(HP_HttpServer server, HP_CONNID connID, DWORD& period) {
  return IsServerHandle(server) && IsTrue(HP_Server_GetSilencePeriod(server, connID, &period));
}

bool HttpServerComponent::GetListenAddress(HP_HttpServer server, std::string& address,
                                           USHORT& port) {
  if (!IsServerHandle(server)) return false;
  // The lambda fits the engine function to the helper's (buffer, length, port) shape, binding the
  // server handle by reference.
  return GetAddressInTwoSteps(address, port, [&](TCHAR* buffer, int* length, USHORT* portOut) {
    return HP_Server_GetListenAddress(server, buffer, length, portOut);
  });
}

bool HttpServerComponent::GetLocalAddress(HP_HttpServer server, HP_CONNID connID,
                                          std::string& address, USHORT& port) {
  if (!IsServerHandle(server)) return false;
  // Same two-step address read as GetListenAddress, for the connection's local end.
  return GetAddressInTwoSteps(address, port, [&](TCHAR* buffer, int* length, USHORT* portOut) {
    return HP_Server_GetLocalAddress(server, connID, buffer, length, portOut);
  });
}

bool HttpServerComponent::GetRemoteAddress(HP_HttpServer server, HP_CONNID connID,
                                           std::string& address, USHORT& port) {
  if (!IsServerHandle(server)) return false;
  // Same two-step address read, for the connection's peer.
  return GetAddressInTwoSteps(address, port, [&](TCHAR* buffer, int* length, USHORT* portOut) {
    return HP_Server_GetRemoteAddress(server, connID, buffer, length, portOut);
  });
}

// ---- Settings ----

#define QUILLMERE_SETTING(Name, Type, Default)                             \
  void HttpServerComponent::Set##Name(HP_HttpServer server, Type value) {  \
    if (IsServerHandle(server)) HP_Server_Set##Name(server, value);        \
  }                                                                        \
  Type HttpServerComponent::Get##Name(HP_HttpServer server) {              \
    return IsServerHandle(server) ? HP_Server_Get##Name(server) : Default; \
  }

// Each line expands to a Set/Get pair. The setter does nothing for no server, and the getter
// returns the third argument instead.
QUILLMERE_SETTING(SendPolicy, En_HP_SendPolicy, SP_PACK)
QUILLMERE_SETTING(OnSendSyncPolicy, En_HP_OnSendSyncPolicy, OSSP_NONE)
QUILLMERE_SETTING(FreeSocketObjLockTime, DWORD, 0)
QUILLMERE_SETTING(FreeSocketObjPool, DWORD, 0)
QUILLMERE_SETTING(FreeBufferObjPool, DWORD, 0)
QUILLMERE_SETTING(FreeSocketObjHold, DWORD, 0)
QUILLMERE_SETTING(FreeBufferObjHold, DWORD, 0)
QUILLMERE_SETTING(MaxConnectionCount, DWORD, 0)
QUILLMERE_SETTING(WorkerThreadCount, DWORD, 0)

#undef QUILLMERE_SETTING

void HttpServerComponent::SetMarkSilence(HP_HttpServer server, bool markSilence) {
  // The bool converts to the engine's BOOL as 1 or 0.
  if (IsServerHandle(server)) HP_Server_SetMarkSilence(server, markSilence);
}

bool HttpServerComponent::IsMarkSilence(HP_HttpServer server) {
  return IsServerHandle(server) && IsTrue(HP_Server_IsMarkSilence(server));
}

void HttpServerComponent::SetLocalVersion(HP_HttpServer server, En_HP_HttpVersion version) {
  if (IsServerHandle(server)) HP_HttpServer_SetLocalVersion(server, version);
}

En_HP_HttpVersion HttpServerComponent::GetLocalVersion(HP_HttpServer server) {
  // With no server the version reads as HTTP/1.1 rather than some invalid value.
  return IsServerHandle(server) ? HP_HttpServer_GetLocalVersion(server) : HV_1_1;
}

void HttpServerComponent::SetHttpAutoStart(HP_HttpServer server, bool autoStart) {
  if (IsServerHandle(server)) HP_HttpServer_SetHttpAutoStart(server, autoStart);
}

bool HttpServerComponent::IsHttpAutoStart(HP_HttpServer server) {
  return IsServerHandle(server) && IsTrue(HP_HttpServer_IsHttpAutoStart(server));
}

void HttpServerComponent::SetMaxBodySize(HP_HttpServer server, ULONGLONG bytes) {
  if (IsServerHandle(server)) HP_HttpServer_SetMaxBodySize(server, bytes);
}

ULONGLONG HttpServerComponent::GetMaxBodySize(HP_HttpServer server) {
  // 0 here cannot be told apart from a real "no limit" setting of 0.
  return IsServerHandle(server) ? HP_HttpServer_GetMaxBodySize(server) : 0;
}

// ---- TLS of an HTTPS server ----

bool HttpServerComponent::SetupSSLContext(HP_HttpServer server, int verifyMode,
                                          std::optional<std::string_view> pemCertFile,
                                          std::optional<std::string_view> pemKeyFile,
                                          std::optional<std::string_view> keyPassword,
                                          std::optional<std::string_view> caPemCertFileOrPath,
                                          HP_Fn_SNI_ServerNameCallback serverNameCallback) {
  if (!IsServerHandle(server)) return false;
  // value_or("") plus TextArgument makes an omitted path and an empty one reach the engine
  // identically, as null.
  const TextArgument cert(pemCertFile.value_or(""));
  const TextArgument key(pemKeyFile.value_or(""));
  const TextArgument password(keyPassword.value_or(""));
  const TextArgument ca(caPemCertFileOrPath.value_or(""));
  // All four TextArgument locals outlive this call, so the engine receives valid pointers or
  // nulls.
  return IsTrue(HP_SSLServer_SetupSSLContext(server, verifyMode, cert.get(), key.get(),
                                             password.get(), ca.get(), serverNameCallback));
}

int HttpServerComponent::AddSSLContext(HP_HttpServer server, int verifyMode,
                                       std::string_view pemCertFile, std::string_view pemKeyFile,
                                       std::string_view keyPassword,
                                       std::string_view caPemCertFileOrPath) {
  // -1 for no server matches the value that signals failure from the engine, so callers check a
  // single result.
  if (!IsServerHandle(server)) return -1;
  // Empty views become null pointers here, just as omitted ones do in SetupSSLContext.
  const TextArgument cert(pemCertFile);
  const TextArgument key(pemKeyFile);
  const TextArgument password(keyPassword);
  const TextArgument ca(caPemCertFileOrPath);
  return HP_SSLServer_AddSSLContext(server, verifyMode, cert.get(), key.get(), password.get(),
                                    ca.get());
}

void HttpServerComponent::CleanupSSLContext(HP_HttpServer server) {
  if (IsServerHandle(server)) HP_SSLServer_CleanupSSLContext(server);
}

void HttpServerComponent::SetSSLAutoHandShake(HP_HttpServer server, bool autoHandShake) {
  if (IsServerHandle(server)) HP_SSLServer_SetSSLAutoHandShake(server, autoHandShake);
}

bool HttpServerComponent::IsSSLAutoHandShake(HP_HttpServer server) {
  return IsServerHandle(server) && IsTrue(HP_SSLServer_IsSSLAutoHandShake(server));
}

bool HttpServerComponent::StartSSLHandShake(HP_HttpServer server, HP_CONNID connID) {
  return IsServerHandle(server) && IsTrue(HP_SSLServer_StartSSLHandShake(server, connID));
}

// ---- The current request ----

bool HttpServerComponent::StartHttp(HP_HttpServer server, HP_CONNID connID) {
  return IsServerHandle(server) && IsTrue(HP_HttpServer_StartHttp(server, connID));
}

USHORT HttpServerComponent::GetUrlFieldSet(HP_HttpServer server, HP_CONNID connID) {
  return IsServerHandle(server) ? HP_HttpServer_GetUrlFieldSet(server, connID) : 0;
}

std::string HttpServerComponent::GetUrlField(HP_HttpServer server, HP_CONNID connID,
                                             En_HP_HttpUrlField field) {
  return IsServerHandle(server) ? CopyText(HP_HttpServer_GetUrlField(server, connID, field))
                                : std::string();
}

std::string HttpServerComponent::GetMethod(HP_HttpServer server, HP_CONNID connID) {
  return IsServerHandle(server) ? CopyText(HP_HttpServer_GetMethod(server, connID)) : std::string();
}

bool HttpServerComponent::IsUpgrade(HP_HttpServer server, HP_CONNID connID) {
  return IsServerHandle(server) && IsTrue(HP_HttpServer_IsUpgrade(server, connID));
}

En_HP_HttpUpgradeType HttpServerComponent::GetUpgradeType(HP_HttpServer server, HP_CONNID connID) {
  return IsServerHandle(server) ? HP_HttpServer_GetUpgradeType(server, connID) : HUT_NONE;
}

bool HttpServerComponent::IsKeepAlive(HP_HttpServer server, HP_CONNID connID) {
  return IsServerHandle(server) && IsTrue(HP_HttpServer_IsKeepAlive(server, connID));
}

USHORT HttpServerComponent::GetVersion(HP_HttpServer server, HP_CONNID connID) {
  return IsServerHandle(server) ? HP_HttpServer_GetVersion(server, connID) : 0;
}

std::string HttpServerComponent::GetHost(HP_HttpServer server, HP_CONNID connID) {
  return IsServerHandle(server) ? CopyText(HP_HttpServer_GetHost(server, connID)) : std::string();
}

ULONGLONG HttpServerComponent::GetContentLength(HP_HttpServer server, HP_CONNID connID) {
  return IsServerHandle(server) ? HP_HttpServer_GetContentLength(server, connID) : 0;
}

std::string HttpServerComponent::GetContentType(HP_HttpServer server, HP_CONNID connID) {
  return IsServerHandle(server) ? CopyText(HP_HttpServer_GetContentType(server, connID))
                                : std::string();
}

std::string HttpServerComponent::GetContentEncoding(HP_HttpServer server, HP_CONNID connID) {
  return IsServerHandle(server) ? CopyText(HP_HttpServer_GetContentEncoding(server, connID))
                                : std::string();
}

std::string HttpServerComponent::GetTransferEncoding(HP_HttpServer server, HP_CONNID connID) {
  return IsServerHandle(server) ? CopyText(HP_HttpServer_GetTransferEncoding(server, connID))
                                : std::string();
}

USHORT HttpServerComponent::GetParseErrorCode(HP_HttpServer server, HP_CONNID connID,
                                              std::string& description) {
  if (!IsServerHandle(server)) return 0;
  // Starts null so that, if the engine writes no description, the copy below is the empty text.
  LPCSTR text = nullptr;
  const USHORT code = HP_HttpServer_GetParseErrorCode(server, connID, &text);
  description = CopyText(text);
  return code;
}

USHORT HttpServerComponent::GetParseErrorStatus(HP_HttpServer server, HP_CONNID connID) {
  return IsServerHandle(server) ? HP_HttpServer_GetParseErrorStatus(server, connID) : 0;
}

std::string HttpServerComponent::GetHeader(HP_HttpServer server, HP_CONNID connID,
                                           std::string_view name) {
  if (!IsServerHandle(server)) return {};
  const TextArgument nameArgument(name);
  LPCSTR value = nullptr;
  // An engine failure and an empty header value both yield the empty text, so this result alone
  // cannot tell absence from emptiness.
  if (!IsTrue(HP_HttpServer_GetHeader(server, connID, nameArgument.get(), &value))) return {};
  return CopyText(value);
}

std::string HttpServerComponent::GetCookie(HP_HttpServer server, HP_CONNID connID,
                                           std::string_view name) {
  if (!IsServerHandle(server)) return {};
  const TextArgument nameArgument(name);
  LPCSTR value = nullptr;
  // As with GetHeader, an absent cookie and an empty cookie value give the same empty result.
  if (!IsTrue(HP_HttpServer_GetCookie(server, connID, nameArgument.get(), &value))) return {};
  return CopyText(value);
}

bool HttpServerComponent::GetHeaders(HP_HttpServer server, HP_CONNID connID, std::string_view name,
                                     std::vector<std::string>& values) {
  // Cleared before the handle check so that every false return leaves values empty.
  values.clear();
  if (!IsServerHandle(server)) return false;
  const TextArgument nameArgument(name);
  // nameArgument is captured by reference and outlives both calls the helper makes, so the name
  // pointer stays valid for each of them.
  return GetTextsInTwoSteps(values, [&](LPCSTR* array, DWORD* count) {
    return HP_HttpServer_GetHeaders(server, connID, nameArgument.get(), array, count);
  });
}

bool HttpServerComponent::GetAllHeaderNames(HP_HttpServer server, HP_CONNID connID,
                                            std::vector<std::string>& names) {
  names.clear();
  if (!IsServerHandle(server)) return false;
  return GetTextsInTwoSteps(names, [&](LPCSTR* array, DWORD* count) {
    return HP_HttpServer_GetAllHeaderNames(server, connID, array, count);
  });
}

bool HttpServerComponent::GetAllHeaders(HP_HttpServer server, HP_CONNID connID,
                                        std::vector<HeaderRecord>& headers) {
  headers.clear();
  if (!IsServerHandle(server)) return false;
  // The helper hands the lambda an HP_TNVPair array, so HP_THeader must be that same pair type for
  // this to compile.
  return GetPairsInTwoSteps(headers, [&](HP_THeader* array, DWORD* count) {
    return HP_HttpServer_GetAllHeaders(server, connID, array, count);
  });
}

bool HttpServerComponent::GetAllCookies(HP_HttpServer server, HP_CONNID connID,
                                        std::vector<HeaderRecord>& cookies) {
  cookies.clear();
  if (!IsServerHandle(server)) return false;
  // Same pair-list read as GetAllHeaders, with HP_TCookie standing in for HP_TNVPair.
  return GetPairsInTwoSteps(cookies, [&](HP_TCookie* array, DWORD* count) {
    return HP_HttpServer_GetAllCookies(server, connID, array, count);
  });
}

// ---- The current WebSocket frame ----

bool HttpServerComponent::GetWSMessageState(HP_HttpServer server, HP_CONNID connID, bool& final,
                                            BYTE& rsv, BYTE& opcode, LPCBYTE& mask,
                                            ULONGLONG& bodyLen, ULONGLONG& bodyRemain) {
  if (!IsServerHandle(server)) return false;
  // Seeded from the caller's value so that, when the engine writes nothing, final keeps what it
  // held. The other outputs are passed straight through by address.
  BOOL finalValue = final ? TRUE : FALSE;
  const bool ok = IsTrue(HP_HttpServer_GetWSMessageState(server, connID, &finalValue, &rsv, &opcode,
                                                         &mask, &bodyLen, &bodyRemain));
  final = IsTrue(finalValue);
  return ok;
}

}  // namespace quillmere
