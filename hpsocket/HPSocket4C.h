/*
 * HPSocket4C.h: the C interface of Quillmere's network engine.
 *
 * The subset of HP-Socket 5.5's C interface that Quillmere uses, with the same
 * function, type, enum and constant names and values, implemented over
 * standalone Asio and http-parser, with HTTPS on OpenSSL 3 and WebSocket
 * framing per RFC 6455.
 *
 * Threads: callbacks run on the server's worker threads (PrepareListen in the
 * caller of Start, Shutdown in the caller of Stop, HandShake in the caller of
 * StartHttp when auto-start is off). Send, SendPackets, SendResponse,
 * Disconnect, Release and the thread pool's Submit may be called from any
 * thread. Per-call failures are reported through errno (SYS_GetLastError).
 */
#ifndef QUILLMERE_HPSOCKET_HPSOCKET4C_H
#define QUILLMERE_HPSOCKET_HPSOCKET4C_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---------------------------------------------------------------- types -- */

typedef int BOOL;
#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

typedef uint8_t BYTE;
typedef uint16_t USHORT;
typedef uint32_t DWORD;
typedef uint32_t ULONG;
typedef int INT;
typedef uint64_t ULONGLONG;
typedef uintptr_t UINT_PTR;
typedef uintptr_t WPARAM;
typedef intptr_t LPARAM;
typedef void* PVOID;
typedef char TCHAR;
typedef const char* LPCSTR;
typedef const char* LPCTSTR;
typedef const BYTE* LPCBYTE;

#ifndef INFINITE
#define INFINITE 0xFFFFFFFFu
#endif

/* One buffer of a scatter send. */
typedef struct _WSABUF {
  ULONG len;
  char* buf;
} WSABUF, *LPWSABUF;

typedef uintptr_t HP_CONNID;

typedef void* HP_Object;
typedef HP_Object HP_Server;
typedef HP_Object HP_HttpServer;
typedef HP_Object HP_SSLServer;
typedef HP_Object HP_HttpsServer;
typedef HP_Object HP_Listener;
typedef HP_Object HP_HttpServerListener;
typedef HP_Object HP_ThreadPool;
/* Every HP_Server_* and HP_HttpServer_* function takes the same handle. */
typedef HP_Object HP_Http;

/* A name/value pair; the texts stay the caller's (or the library's). */
typedef struct HP_TNVPair {
  LPCSTR name;
  LPCSTR value;
} HP_TNVPair, HP_TParam, HP_THeader, HP_TCookie;
typedef HP_TNVPair* HP_LPNVPair;
typedef HP_THeader* HP_LPTHeader;
typedef HP_TCookie* HP_LPTCookie;

/* ---------------------------------------------------------------- enums -- */

typedef enum En_HP_ServiceState {
  SS_STARTING = 0,
  SS_STARTED = 1,
  SS_STOPPING = 2,
  SS_STOPPED = 3,
} En_HP_ServiceState;

typedef enum En_HP_SocketOperation {
  SO_UNKNOWN = 0,
  SO_ACCEPT = 1,
  SO_CONNECT = 2,
  SO_SEND = 3,
  SO_RECEIVE = 4,
  SO_CLOSE = 5,
} En_HP_SocketOperation;

typedef enum En_HP_HandleResult {
  HR_OK = 0,
  HR_IGNORE = 1,
  HR_ERROR = 2,
} En_HP_HandleResult;

typedef enum En_HP_SocketError {
  SE_OK = 0,
  SE_ILLEGAL_STATE = 1,
  SE_INVALID_PARAM = 2,
  SE_SOCKET_CREATE = 3,
  SE_SOCKET_BIND = 4,
  SE_SOCKET_PREPARE = 5,
  SE_SOCKET_LISTEN = 6,
  SE_CP_CREATE = 7,
  SE_WORKER_THREAD_CREATE = 8,
  SE_DETECT_THREAD_CREATE = 9,
  SE_SOCKE_ATTACH_TO_CP = 10,
  SE_CONNECT_SERVER = 11,
  SE_NETWORK = 12,
  SE_DATA_PROC = 13,
  SE_DATA_SEND = 14,
  SE_SSL_ENV_NOT_READY = 101,
} En_HP_SocketError;

typedef enum En_HP_SendPolicy {
  SP_PACK = 0,
  SP_SAFE = 1,
  SP_DIRECT = 2,
} En_HP_SendPolicy;

typedef enum En_HP_OnSendSyncPolicy {
  OSSP_NONE = 0,
  OSSP_CLOSE = 1,
  OSSP_RECEIVE = 2,
} En_HP_OnSendSyncPolicy;

typedef enum En_HP_HttpParseResult {
  HPR_OK = 0,
  HPR_SKIP_BODY = 1,
  HPR_UPGRADE = 2,
  HPR_ERROR = -1,
} En_HP_HttpParseResult;

typedef enum En_HP_HttpUpgradeType {
  HUT_NONE = 0,
  HUT_WEB_SOCKET = 1,
  HUT_HTTP_TUNNEL = 2,
  HUT_UNKNOWN = -1,
} En_HP_HttpUpgradeType;

/* Low byte: major version; high byte: minor version. */
typedef enum En_HP_HttpVersion {
  HV_1_0 = 0x0001,
  HV_1_1 = 0x0101,
} En_HP_HttpVersion;

/* Same order as http-parser's UF_* fields. */
typedef enum En_HP_HttpUrlField {
  HUF_SCHEMA = 0,
  HUF_HOST = 1,
  HUF_PORT = 2,
  HUF_PATH = 3,
  HUF_QUERY = 4,
  HUF_FRAGMENT = 5,
  HUF_USERINFO = 6,
  HUF_MAX = 7,
} En_HP_HttpUrlField;

typedef enum En_HP_HttpStatusCode {
  HSC_CONTINUE = 100,
  HSC_SWITCHING_PROTOCOLS = 101,
  HSC_PROCESSING = 102,
  HSC_OK = 200,
  HSC_CREATED = 201,
  HSC_ACCEPTED = 202,
  HSC_NON_AUTHORITATIVE_INFORMATION = 203,
  HSC_NO_CONTENT = 204,
  HSC_RESET_CONTENT = 205,
  HSC_PARTIAL_CONTENT = 206,
  HSC_MULTI_STATUS = 207,
  HSC_ALREADY_REPORTED = 208,
  HSC_IM_USED = 226,
  HSC_MULTIPLE_CHOICES = 300,
  HSC_MOVED_PERMANENTLY = 301,
  HSC_MOVED_TEMPORARILY = 302,
  HSC_SEE_OTHER = 303,
  HSC_NOT_MODIFIED = 304,
  HSC_USE_PROXY = 305,
  HSC_SWITCH_PROXY = 306,
  HSC_TEMPORARY_REDIRECT = 307,
  HSC_PERMANENT_REDIRECT = 308,
  HSC_BAD_REQUEST = 400,
  HSC_UNAUTHORIZED = 401,
  HSC_PAYMENT_REQUIRED = 402,
  HSC_FORBIDDEN = 403,
  HSC_NOT_FOUND = 404,
  HSC_METHOD_NOT_ALLOWED = 405,
  HSC_NOT_ACCEPTABLE = 406,
  HSC_PROXY_AUTHENTICATION_REQUIRED = 407,
  HSC_REQUEST_TIMEOUT = 408,
  HSC_CONFLICT = 409,
  HSC_GONE = 410,
  HSC_LENGTH_REQUIRED = 411,
  HSC_PRECONDITION_FAILED = 412,
  HSC_REQUEST_ENTITY_TOO_LARGE = 413,
  HSC_REQUEST_URI_TOO_LONG = 414,
  HSC_UNSUPPORTED_MEDIA_TYPE = 415,
  HSC_REQUESTED_RANGE_NOT_SATISFIABLE = 416,
  HSC_EXPECTATION_FAILED = 417,
  HSC_MISDIRECTED_REQUEST = 421,
  HSC_UNPROCESSABLE_ENTITY = 422,
  HSC_LOCKED = 423,
  HSC_FAILED_DEPENDENCY = 424,
  HSC_UNORDERED_COLLECTION = 425,
  HSC_UPGRADE_REQUIRED = 426,
  HSC_PRECONDITION_REQUIRED = 428,
  HSC_TOO_MANY_REQUESTS = 429,
  HSC_REQUEST_HEADER_FIELDS_TOO_LARGE = 431,
  HSC_RETRY_WITH = 449,
  HSC_UNAVAILABLE_FOR_LEGAL_REASONS = 451,
  HSC_INTERNAL_SERVER_ERROR = 500,
  HSC_NOT_IMPLEMENTED = 501,
  HSC_BAD_GATEWAY = 502,
  HSC_SERVICE_UNAVAILABLE = 503,
  HSC_GATEWAY_TIMEOUT = 504,
  HSC_HTTP_VERSION_NOT_SUPPORTED = 505,
  HSC_VARIANT_ALSO_NEGOTIATES = 506,
  HSC_INSUFFICIENT_STORAGE = 507,
  HSC_LOOP_DETECTED = 508,
  HSC_BANDWIDTH_LIMIT_EXCEEDED = 509,
  HSC_NOT_EXTENDED = 510,
  HSC_NETWORK_AUTHENTICATION_REQUIRED = 511,
  HSC_UNPARSEABLE_RESPONSE_HEADERS = 600,
} En_HP_HttpStatusCode;

typedef enum En_HP_RejectedPolicy {
  TRP_CALL_FAIL = 0,
  TRP_WAIT_FOR = 1,
  TRP_CALLER_RUN = 2,
} En_HP_RejectedPolicy;

typedef enum En_HP_TaskBufferType {
  TBT_COPY = 0,
  TBT_REFER = 1,
  TBT_ATTACH = 2,
} En_HP_TaskBufferType;

/* ------------------------------------------------------------ callbacks -- */

typedef En_HP_HandleResult (*HP_FN_HttpServer_OnPrepareListen)(HP_HttpServer pSender,
                                                               UINT_PTR soListen);
typedef En_HP_HandleResult (*HP_FN_HttpServer_OnAccept)(HP_HttpServer pSender, HP_CONNID dwConnID,
                                                        UINT_PTR soClient);
typedef En_HP_HandleResult (*HP_FN_HttpServer_OnHandShake)(HP_HttpServer pSender,
                                                           HP_CONNID dwConnID);
typedef En_HP_HandleResult (*HP_FN_HttpServer_OnSend)(HP_HttpServer pSender, HP_CONNID dwConnID,
                                                      const BYTE* pData, int iLength);
typedef En_HP_HandleResult (*HP_FN_HttpServer_OnReceive)(HP_HttpServer pSender, HP_CONNID dwConnID,
                                                         const BYTE* pData, int iLength);
typedef En_HP_HandleResult (*HP_FN_HttpServer_OnClose)(HP_HttpServer pSender, HP_CONNID dwConnID,
                                                       En_HP_SocketOperation enOperation,
                                                       int iErrorCode);
typedef En_HP_HandleResult (*HP_FN_HttpServer_OnShutdown)(HP_HttpServer pSender);

/* OnRequestLine and the OnHeader of every header line fire together once a request's head is
 * complete, just before OnHeadersComplete (trailer lines just before the last OnChunkComplete),
 * so the events do not depend on how the bytes arrived: a request whose head fails to parse
 * gets neither before OnParseError. An upgrade takes effect after OnMessageComplete of
 * the upgrade request, its body included. */
typedef En_HP_HttpParseResult (*HP_FN_HttpServer_OnMessageBegin)(HP_HttpServer pSender,
                                                                 HP_CONNID dwConnID);
typedef En_HP_HttpParseResult (*HP_FN_HttpServer_OnRequestLine)(HP_HttpServer pSender,
                                                                HP_CONNID dwConnID,
                                                                LPCSTR lpszMethod, LPCSTR lpszUrl);
typedef En_HP_HttpParseResult (*HP_FN_HttpServer_OnHeader)(HP_HttpServer pSender,
                                                           HP_CONNID dwConnID, LPCSTR lpszName,
                                                           LPCSTR lpszValue);
typedef En_HP_HttpParseResult (*HP_FN_HttpServer_OnHeadersComplete)(HP_HttpServer pSender,
                                                                    HP_CONNID dwConnID);
typedef En_HP_HttpParseResult (*HP_FN_HttpServer_OnBody)(HP_HttpServer pSender, HP_CONNID dwConnID,
                                                         const BYTE* pData, int iLength);
typedef En_HP_HttpParseResult (*HP_FN_HttpServer_OnChunkHeader)(HP_HttpServer pSender,
                                                                HP_CONNID dwConnID, int iLength);
typedef En_HP_HttpParseResult (*HP_FN_HttpServer_OnChunkComplete)(HP_HttpServer pSender,
                                                                  HP_CONNID dwConnID);
typedef En_HP_HttpParseResult (*HP_FN_HttpServer_OnMessageComplete)(HP_HttpServer pSender,
                                                                    HP_CONNID dwConnID);
typedef En_HP_HttpParseResult (*HP_FN_HttpServer_OnUpgrade)(HP_HttpServer pSender,
                                                            HP_CONNID dwConnID,
                                                            En_HP_HttpUpgradeType enUpgradeType);
/* OnParseError: the engine then answers the request itself (unless the application already
 * answered it): 400, or 413 (body too large), 431 (head too large), 501 (a transfer coding other
 * than chunked), 505 (a version other than 1.0 and 1.1), with "Connection: close" and one line
 * of text, and closes the connection once the answer is out. Bytes after a request that was not
 * kept alive get no answer: the one before said "Connection: close". What the engine refuses
 * where http-parser is lenient is listed in request_syntax.h. */
typedef En_HP_HttpParseResult (*HP_FN_HttpServer_OnParseError)(HP_HttpServer pSender,
                                                               HP_CONNID dwConnID, int iErrorCode,
                                                               LPCSTR lpszErrorDesc);

/* WebSocket frames of a connection whose WebSocket upgrade OnUpgrade accepted: per frame one
 * header event (lpszMask null for an unmasked frame), the payload in pieces already unmasked
 * (none for an empty payload), then the complete event. Fragmented messages are not
 * reassembled; ping and close get no automatic answer. HR_ERROR closes the connection. */
typedef En_HP_HandleResult (*HP_FN_HttpServer_OnWSMessageHeader)(
    HP_HttpServer pSender, HP_CONNID dwConnID, BOOL bFinal, BYTE iReserved, BYTE iOperationCode,
    const BYTE lpszMask[4], ULONGLONG ullBodyLen);
typedef En_HP_HandleResult (*HP_FN_HttpServer_OnWSMessageBody)(HP_HttpServer pSender,
                                                               HP_CONNID dwConnID,
                                                               const BYTE* pData, int iLength);
typedef En_HP_HandleResult (*HP_FN_HttpServer_OnWSMessageComplete)(HP_HttpServer pSender,
                                                                   HP_CONNID dwConnID);

/* ------------------------------------------------ creation, destruction -- */

HP_HttpServerListener Create_HP_HttpServerListener(void);
void Destroy_HP_HttpServerListener(HP_HttpServerListener pListener);
HP_HttpServer Create_HP_HttpServer(HP_HttpServerListener pListener);
void Destroy_HP_HttpServer(HP_HttpServer pServer);
/* An HTTP server whose connections run TLS under HTTP. Before Start,
   HP_SSLServer_SetupSSLContext must succeed, or Start fails with
   SE_SSL_ENV_NOT_READY. Destroy also cleans up its TLS contexts. */
HP_HttpsServer Create_HP_HttpsServer(HP_HttpServerListener pListener);
void Destroy_HP_HttpsServer(HP_HttpsServer pServer);

/* ------------------------------------------ listener callback setters -- */

void HP_Set_FN_HttpServer_OnPrepareListen(HP_HttpServerListener pListener,
                                          HP_FN_HttpServer_OnPrepareListen fn);
void HP_Set_FN_HttpServer_OnAccept(HP_HttpServerListener pListener, HP_FN_HttpServer_OnAccept fn);
void HP_Set_FN_HttpServer_OnHandShake(HP_HttpServerListener pListener,
                                      HP_FN_HttpServer_OnHandShake fn);
void HP_Set_FN_HttpServer_OnSend(HP_HttpServerListener pListener, HP_FN_HttpServer_OnSend fn);
void HP_Set_FN_HttpServer_OnReceive(HP_HttpServerListener pListener, HP_FN_HttpServer_OnReceive fn);
void HP_Set_FN_HttpServer_OnClose(HP_HttpServerListener pListener, HP_FN_HttpServer_OnClose fn);
void HP_Set_FN_HttpServer_OnShutdown(HP_HttpServerListener pListener,
                                     HP_FN_HttpServer_OnShutdown fn);
void HP_Set_FN_HttpServer_OnMessageBegin(HP_HttpServerListener pListener,
                                         HP_FN_HttpServer_OnMessageBegin fn);
void HP_Set_FN_HttpServer_OnRequestLine(HP_HttpServerListener pListener,
                                        HP_FN_HttpServer_OnRequestLine fn);
void HP_Set_FN_HttpServer_OnHeader(HP_HttpServerListener pListener, HP_FN_HttpServer_OnHeader fn);
void HP_Set_FN_HttpServer_OnHeadersComplete(HP_HttpServerListener pListener,
                                            HP_FN_HttpServer_OnHeadersComplete fn);
void HP_Set_FN_HttpServer_OnBody(HP_HttpServerListener pListener, HP_FN_HttpServer_OnBody fn);
void HP_Set_FN_HttpServer_OnChunkHeader(HP_HttpServerListener pListener,
                                        HP_FN_HttpServer_OnChunkHeader fn);
void HP_Set_FN_HttpServer_OnChunkComplete(HP_HttpServerListener pListener,
                                          HP_FN_HttpServer_OnChunkComplete fn);
void HP_Set_FN_HttpServer_OnMessageComplete(HP_HttpServerListener pListener,
                                            HP_FN_HttpServer_OnMessageComplete fn);
void HP_Set_FN_HttpServer_OnUpgrade(HP_HttpServerListener pListener, HP_FN_HttpServer_OnUpgrade fn);
void HP_Set_FN_HttpServer_OnParseError(HP_HttpServerListener pListener,
                                       HP_FN_HttpServer_OnParseError fn);
void HP_Set_FN_HttpServer_OnWSMessageHeader(HP_HttpServerListener pListener,
                                            HP_FN_HttpServer_OnWSMessageHeader fn);
void HP_Set_FN_HttpServer_OnWSMessageBody(HP_HttpServerListener pListener,
                                          HP_FN_HttpServer_OnWSMessageBody fn);
void HP_Set_FN_HttpServer_OnWSMessageComplete(HP_HttpServerListener pListener,
                                              HP_FN_HttpServer_OnWSMessageComplete fn);

/* ------------------------------------------------ server: start, stop -- */

BOOL HP_Server_Start(HP_Server pServer, LPCTSTR lpszBindAddress, USHORT usPort);
BOOL HP_Server_Stop(HP_Server pServer);
BOOL HP_Server_HasStarted(HP_Server pServer);
En_HP_ServiceState HP_Server_GetState(HP_Server pServer);
En_HP_SocketError HP_Server_GetLastError(HP_Server pServer);
LPCTSTR HP_Server_GetLastErrorDesc(HP_Server pServer);
/* Always FALSE: this engine serves plain HTTP only. */
BOOL HP_Server_IsSecure(HP_Server pServer);

/* ------------------------------------------- server: connection operations -- */

BOOL HP_Server_Send(HP_Server pServer, HP_CONNID dwConnID, const BYTE* pBuffer, int iLength);
BOOL HP_Server_SendPart(HP_Server pServer, HP_CONNID dwConnID, const BYTE* pBuffer, int iLength,
                        int iOffset);
BOOL HP_Server_SendPackets(HP_Server pServer, HP_CONNID dwConnID, const WSABUF pBuffers[],
                           int iCount);
BOOL HP_Server_Disconnect(HP_Server pServer, HP_CONNID dwConnID, BOOL bForce);
BOOL HP_Server_DisconnectLongConnections(HP_Server pServer, DWORD dwPeriod, BOOL bForce);
BOOL HP_Server_DisconnectSilenceConnections(HP_Server pServer, DWORD dwPeriod, BOOL bForce);
BOOL HP_Server_PauseReceive(HP_Server pServer, HP_CONNID dwConnID, BOOL bPause);
BOOL HP_Server_IsPauseReceive(HP_Server pServer, HP_CONNID dwConnID, BOOL* pbPaused);

BOOL HP_Server_SetConnectionExtra(HP_Server pServer, HP_CONNID dwConnID, PVOID pExtra);
BOOL HP_Server_GetConnectionExtra(HP_Server pServer, HP_CONNID dwConnID, PVOID* ppExtra);

BOOL HP_Server_GetListenAddress(HP_Server pServer, TCHAR lpszAddress[], int* piAddressLen,
                                USHORT* pusPort);
BOOL HP_Server_GetLocalAddress(HP_Server pServer, HP_CONNID dwConnID, TCHAR lpszAddress[],
                               int* piAddressLen, USHORT* pusPort);
BOOL HP_Server_GetRemoteAddress(HP_Server pServer, HP_CONNID dwConnID, TCHAR lpszAddress[],
                                int* piAddressLen, USHORT* pusPort);
BOOL HP_Server_GetPendingDataLength(HP_Server pServer, HP_CONNID dwConnID, int* piPending);
/* Our addition: waits until at most iAtMost bytes are pending for the connection (what
   GetPendingDataLength reads), woken by the writer as bytes go out, without polling. FALSE with
   EBADSLT when the connection is unknown or closes meanwhile, ETIMEDOUT after dwMaxWait ms (0 or
   INFINITE: no limit), EPERM on a network thread (a callback), EINVAL for a negative iAtMost. */
BOOL HP_Server_WaitForPendingData(HP_Server pServer, HP_CONNID dwConnID, int iAtMost,
                                  DWORD dwMaxWait);
BOOL HP_Server_IsConnected(HP_Server pServer, HP_CONNID dwConnID);
DWORD HP_Server_GetConnectionCount(HP_Server pServer);
BOOL HP_Server_GetAllConnectionIDs(HP_Server pServer, HP_CONNID pIDs[], DWORD* pdwCount);
BOOL HP_Server_GetConnectPeriod(HP_Server pServer, HP_CONNID dwConnID, DWORD* pdwPeriod);
BOOL HP_Server_GetSilencePeriod(HP_Server pServer, HP_CONNID dwConnID, DWORD* pdwPeriod);

/* ------------------------------------------------------ server settings -- */
/* Meant to be called while stopped; they take effect at the next Start. */

void HP_Server_SetSendPolicy(HP_Server pServer, En_HP_SendPolicy enSendPolicy);
void HP_Server_SetOnSendSyncPolicy(HP_Server pServer, En_HP_OnSendSyncPolicy enSyncPolicy);
void HP_Server_SetFreeSocketObjLockTime(HP_Server pServer, DWORD dwFreeSocketObjLockTime);
void HP_Server_SetFreeSocketObjPool(HP_Server pServer, DWORD dwFreeSocketObjPool);
void HP_Server_SetFreeBufferObjPool(HP_Server pServer, DWORD dwFreeBufferObjPool);
void HP_Server_SetFreeSocketObjHold(HP_Server pServer, DWORD dwFreeSocketObjHold);
void HP_Server_SetFreeBufferObjHold(HP_Server pServer, DWORD dwFreeBufferObjHold);
void HP_Server_SetMaxConnectionCount(HP_Server pServer, DWORD dwMaxConnectionCount);
void HP_Server_SetWorkerThreadCount(HP_Server pServer, DWORD dwWorkerThreadCount);
void HP_Server_SetMarkSilence(HP_Server pServer, BOOL bMarkSilence);

En_HP_SendPolicy HP_Server_GetSendPolicy(HP_Server pServer);
En_HP_OnSendSyncPolicy HP_Server_GetOnSendSyncPolicy(HP_Server pServer);
DWORD HP_Server_GetFreeSocketObjLockTime(HP_Server pServer);
DWORD HP_Server_GetFreeSocketObjPool(HP_Server pServer);
DWORD HP_Server_GetFreeBufferObjPool(HP_Server pServer);
DWORD HP_Server_GetFreeSocketObjHold(HP_Server pServer);
DWORD HP_Server_GetFreeBufferObjHold(HP_Server pServer);
DWORD HP_Server_GetMaxConnectionCount(HP_Server pServer);
DWORD HP_Server_GetWorkerThreadCount(HP_Server pServer);
BOOL HP_Server_IsMarkSilence(HP_Server pServer);

void HP_TcpServer_SetSocketBufferSize(HP_Server pServer, DWORD dwSocketBufferSize);
void HP_TcpServer_SetKeepAliveTime(HP_Server pServer, DWORD dwKeepAliveTime);
void HP_TcpServer_SetKeepAliveInterval(HP_Server pServer, DWORD dwKeepAliveInterval);
void HP_TcpServer_SetSocketListenQueue(HP_Server pServer, DWORD dwSocketListenQueue);
void HP_TcpServer_SetAcceptSocketCount(HP_Server pServer, DWORD dwAcceptSocketCount);
DWORD HP_TcpServer_GetSocketBufferSize(HP_Server pServer);
DWORD HP_TcpServer_GetKeepAliveTime(HP_Server pServer);
DWORD HP_TcpServer_GetKeepAliveInterval(HP_Server pServer);
DWORD HP_TcpServer_GetSocketListenQueue(HP_Server pServer);
DWORD HP_TcpServer_GetAcceptSocketCount(HP_Server pServer);

/* --------------------------------------------------------- HTTP server -- */

/* SendResponse and SendLocalFile refuse (FALSE, errno EINVAL) a header name that is null, empty
 * or not an HTTP token, a header value or reason holding a byte other than visible characters,
 * blanks, tabs and 0x80-0xFF, and (SendResponse) a null body with a positive length. */
BOOL HP_HttpServer_SendResponse(HP_HttpServer pServer, HP_CONNID dwConnID, USHORT usStatusCode,
                                LPCSTR lpszDesc, const HP_THeader lpHeaders[], int iHeaderCount,
                                const BYTE* pData, int iLength);
BOOL HP_HttpServer_SendLocalFile(HP_HttpServer pServer, HP_CONNID dwConnID, LPCSTR lpszFileName,
                                 USHORT usStatusCode, LPCSTR lpszDesc, const HP_THeader lpHeaders[],
                                 int iHeaderCount);
BOOL HP_HttpServer_Release(HP_HttpServer pServer, HP_CONNID dwConnID);
BOOL HP_HttpServer_StartHttp(HP_HttpServer pServer, HP_CONNID dwConnID);

void HP_HttpServer_SetReleaseDelay(HP_HttpServer pServer, DWORD dwReleaseDelay);
DWORD HP_HttpServer_GetReleaseDelay(HP_HttpServer pServer);
void HP_HttpServer_SetHttpAutoStart(HP_HttpServer pServer, BOOL bAutoStart);
BOOL HP_HttpServer_IsHttpAutoStart(HP_HttpServer pServer);
void HP_HttpServer_SetLocalVersion(HP_HttpServer pServer, En_HP_HttpVersion usVersion);
En_HP_HttpVersion HP_HttpServer_GetLocalVersion(HP_HttpServer pServer);
/* Our addition: a request head must be complete this many ms after its first byte (the first
   request of a connection: after the connection opened), and a body may make no progress for
   this long; otherwise the connection is closed: OnClose(SO_RECEIVE, ETIMEDOUT), no answer.
   Default 60000; 0 turns it off; other values below 100 make Start fail. */
void HP_HttpServer_SetRequestTimeout(HP_HttpServer pServer, DWORD dwRequestTimeout);
DWORD HP_HttpServer_GetRequestTimeout(HP_HttpServer pServer);
/* Our addition: an upgraded connection (raw data or WebSocket frames) with no traffic either way
   for this many ms is closed: OnClose(SO_RECEIVE, ETIMEDOUT). Default 600000 (10 minutes); 0
   turns it off; other values below 100 make Start fail. */
void HP_HttpServer_SetUpgradedIdleTimeout(HP_HttpServer pServer, DWORD dwIdleTimeout);
DWORD HP_HttpServer_GetUpgradedIdleTimeout(HP_HttpServer pServer);
/* Our addition: a request whose body has more bytes than this is refused with 413 (its
   Content-Length at once, before any body byte is parsed; a chunked body at the chunk that
   passes it), as a parse error: OnParseError(HPE_CB_headers_complete or HPE_CB_body), the answer,
   the close. Default 0: no limit. */
void HP_HttpServer_SetMaxBodySize(HP_HttpServer pServer, ULONGLONG ullMaxBodySize);
ULONGLONG HP_HttpServer_GetMaxBodySize(HP_HttpServer pServer);

USHORT HP_HttpServer_GetUrlFieldSet(HP_HttpServer pServer, HP_CONNID dwConnID);
LPCSTR HP_HttpServer_GetUrlField(HP_HttpServer pServer, HP_CONNID dwConnID,
                                 En_HP_HttpUrlField enField);
LPCSTR HP_HttpServer_GetMethod(HP_HttpServer pServer, HP_CONNID dwConnID);
BOOL HP_HttpServer_IsUpgrade(HP_HttpServer pServer, HP_CONNID dwConnID);
En_HP_HttpUpgradeType HP_HttpServer_GetUpgradeType(HP_HttpServer pServer, HP_CONNID dwConnID);
BOOL HP_HttpServer_IsKeepAlive(HP_HttpServer pServer, HP_CONNID dwConnID);
USHORT HP_HttpServer_GetVersion(HP_HttpServer pServer, HP_CONNID dwConnID);
LPCSTR HP_HttpServer_GetHost(HP_HttpServer pServer, HP_CONNID dwConnID);
ULONGLONG HP_HttpServer_GetContentLength(HP_HttpServer pServer, HP_CONNID dwConnID);
LPCSTR HP_HttpServer_GetContentType(HP_HttpServer pServer, HP_CONNID dwConnID);
LPCSTR HP_HttpServer_GetContentEncoding(HP_HttpServer pServer, HP_CONNID dwConnID);
LPCSTR HP_HttpServer_GetTransferEncoding(HP_HttpServer pServer, HP_CONNID dwConnID);
USHORT HP_HttpServer_GetParseErrorCode(HP_HttpServer pServer, HP_CONNID dwConnID,
                                       LPCSTR* lpszErrorDesc);
/* Our addition: the status of the answer the engine gives (from OnParseError on) the parse
   error that ends the connection, e.g. 400, 413, 431, 501 or 505; 0 when it gives none (bytes
   after a request that was not kept alive, or a request the application answered itself), and
   for an unknown connection. */
USHORT HP_HttpServer_GetParseErrorStatus(HP_HttpServer pServer, HP_CONNID dwConnID);

BOOL HP_HttpServer_GetHeader(HP_HttpServer pServer, HP_CONNID dwConnID, LPCSTR lpszName,
                             LPCSTR* lpszValue);
BOOL HP_HttpServer_GetHeaders(HP_HttpServer pServer, HP_CONNID dwConnID, LPCSTR lpszName,
                              LPCSTR lpszValue[], DWORD* pdwCount);
BOOL HP_HttpServer_GetAllHeaders(HP_HttpServer pServer, HP_CONNID dwConnID, HP_THeader lpHeaders[],
                                 DWORD* pdwCount);
BOOL HP_HttpServer_GetAllHeaderNames(HP_HttpServer pServer, HP_CONNID dwConnID, LPCSTR lpszName[],
                                     DWORD* pdwCount);
BOOL HP_HttpServer_GetCookie(HP_HttpServer pServer, HP_CONNID dwConnID, LPCSTR lpszName,
                             LPCSTR* lpszValue);
BOOL HP_HttpServer_GetAllCookies(HP_HttpServer pServer, HP_CONNID dwConnID, HP_TCookie lpCookies[],
                                 DWORD* pdwCount);

/* --------------------------------------------------------------- TLS -- */

/* Verify modes (bit flags, OpenSSL's SSL_VERIFY_* values). */
typedef enum En_HP_SSLVerifyMode {
  SSL_VM_NONE = 0x00,
  SSL_VM_PEER = 0x01,
  SSL_VM_FAIL_IF_NO_PEER_CERT = 0x02,
  SSL_VM_CLIENT_ONCE = 0x04,
} En_HP_SSLVerifyMode;

/* Called during a handshake with the server name the client asked for (SNI);
   returns the index of the context to use (0: the default one, or one that
   HP_SSLServer_AddSSLContext returned); a negative or unknown index aborts the
   handshake. */
typedef int (*HP_Fn_SNI_ServerNameCallback)(LPCTSTR lpszServerName);

/* Builds the default context (index 0) from PEM files: certificate chain, key
   (password NULL or "" for an unencrypted one) and, for verifying client
   certificates, a CA file or folder (NULL otherwise). FALSE with
   SE_SSL_ENV_NOT_READY as the last error (OpenSSL's reason in
   GetLastErrorDesc) when a file cannot be read, the key does not match or the
   password is wrong. Replaces any contexts set up before. Only while stopped. */
BOOL HP_SSLServer_SetupSSLContext(HP_SSLServer pServer, int iVerifyMode, LPCTSTR lpszPemCertFile,
                                  LPCTSTR lpszPemKeyFile, LPCTSTR lpszKeyPassword,
                                  LPCTSTR lpszCAPemCertFileOrPath,
                                  HP_Fn_SNI_ServerNameCallback fnServerNameCallback);
/* Adds a further context for SNI; its index (1, 2, ...), or -1 on failure. */
int HP_SSLServer_AddSSLContext(HP_SSLServer pServer, int iVerifyMode, LPCTSTR lpszPemCertFile,
                               LPCTSTR lpszPemKeyFile, LPCTSTR lpszKeyPassword,
                               LPCTSTR lpszCAPemCertFileOrPath);
/* Drops every context; Start fails until one is set up again. Only while stopped. */
void HP_SSLServer_CleanupSSLContext(HP_SSLServer pServer);
/* Default TRUE: the handshake begins right after OnAccept. FALSE: nothing is
   read until HP_SSLServer_StartSSLHandShake. */
void HP_SSLServer_SetSSLAutoHandShake(HP_SSLServer pServer, BOOL bAutoHandShake);
BOOL HP_SSLServer_IsSSLAutoHandShake(HP_SSLServer pServer);
/* Begins the handshake of a connection accepted with auto-handshake off;
   FALSE for an unknown id, with auto-handshake on, or when already begun. */
BOOL HP_SSLServer_StartSSLHandShake(HP_SSLServer pServer, HP_CONNID dwConnID);

/* ----------------------------------------------------------- WebSocket -- */

/* Queues one WebSocket frame: a header (FIN, the 3 RSV bits, the 4-bit opcode, the mask bit
 * and the shortest length form for ullBodyLen) and the iLength bytes of pData, masked with
 * lpszMask when it is not null. pData itself is never changed (a masked frame is sent from a
 * copy). ullBodyLen 0 means iLength; a larger ullBodyLen declares a frame whose remaining
 * bytes the caller sends with HP_Server_Send (masked by the caller, for a masked frame,
 * continuing the key from byte iLength). Header and piece go out together, in call order
 * with the connection's other sends. FALSE with errno EINVAL for ullBodyLen below iLength, a
 * negative iLength, a null pData with a positive iLength, iReserved above 7, iOperationCode
 * above 15, ullBodyLen of 2^63 or more, or a control frame (opcode 8 or above) that is not
 * final or longer than 125 bytes; EBADSLT for an unknown or closed connection. Any thread. */
BOOL HP_HttpServer_SendWSMessage(HP_HttpServer pServer, HP_CONNID dwConnID, BOOL bFinal,
                                 BYTE iReserved, BYTE iOperationCode, const BYTE lpszMask[4],
                                 const BYTE* pData, int iLength, ULONGLONG ullBodyLen);
/* The frame being read on a connection in WebSocket mode, or the last one between frames
 * (zeros and a null mask before the first); null outputs are skipped. The mask bytes change
 * with the next frame: read them from the WS events. FALSE with errno EBADSLT for an unknown
 * connection, EPERM for one not in WebSocket mode. */
BOOL HP_HttpServer_GetWSMessageState(HP_HttpServer pServer, HP_CONNID dwConnID, BOOL* lpbFinal,
                                     BYTE* lpiReserved, BYTE* lpiOperationCode, LPCBYTE* lpszMask,
                                     ULONGLONG* lpullBodyLen, ULONGLONG* lpullBodyRemain);

/* --------------------------------------------------------- thread pool -- */

typedef void (*HP_Fn_TaskProc)(PVOID pvArg);

struct TSocketTask;
typedef void (*HP_Fn_SocketTaskProc)(struct TSocketTask* pTask);

/* A socket task: field order and meaning as HP-Socket's. */
typedef struct TSocketTask {
  HP_Fn_SocketTaskProc fn;
  PVOID sender;
  HP_CONNID connID;
  LPCBYTE buf;
  INT bufLen;
  En_HP_TaskBufferType bufType;
  WPARAM wparam;
  LPARAM lparam;
} TSocketTask, *LPTSocketTask;
typedef TSocketTask HP_TSocketTask;
typedef HP_TSocketTask* HP_LPTSocketTask;

HP_ThreadPool Create_HP_ThreadPool(void);
void Destroy_HP_ThreadPool(HP_ThreadPool pThreadPool);

HP_LPTSocketTask Create_HP_SocketTaskObj(HP_Fn_SocketTaskProc fnTaskProc, PVOID pSender,
                                         HP_CONNID dwConnID, LPCBYTE pBuffer, INT iBuffLen,
                                         En_HP_TaskBufferType enBuffType, WPARAM wParam,
                                         LPARAM lParam);
void Destroy_HP_SocketTaskObj(HP_LPTSocketTask pTask);

BOOL HP_ThreadPool_Start(HP_ThreadPool pThreadPool, DWORD dwThreadCount, DWORD dwMaxQueueSize,
                         En_HP_RejectedPolicy enRejectedPolicy, DWORD dwStackSize);
BOOL HP_ThreadPool_Stop(HP_ThreadPool pThreadPool, DWORD dwMaxWait);
BOOL HP_ThreadPool_Submit(HP_ThreadPool pThreadPool, HP_Fn_TaskProc fnTaskProc, PVOID pvArg,
                          DWORD dwMaxWait);
BOOL HP_ThreadPool_Submit_Task(HP_ThreadPool pThreadPool, HP_LPTSocketTask pTask, DWORD dwMaxWait);
BOOL HP_ThreadPool_AdjustThreadCount(HP_ThreadPool pThreadPool, DWORD dwNewThreadCount);

/* Our addition: whether the pool's workers pin themselves to processors, one each in turn, when
   a run has a worker for every processor (a submitter then wakes a worker of its own processor
   first). Default FALSE; takes effect at the next Start. */
void HP_ThreadPool_SetPinWorkers(HP_ThreadPool pThreadPool, BOOL bPin);
BOOL HP_ThreadPool_IsPinWorkers(HP_ThreadPool pThreadPool);

BOOL HP_ThreadPool_HasStarted(HP_ThreadPool pThreadPool);
En_HP_ServiceState HP_ThreadPool_GetState(HP_ThreadPool pThreadPool);
DWORD HP_ThreadPool_GetQueueSize(HP_ThreadPool pThreadPool);
DWORD HP_ThreadPool_GetThreadCount(HP_ThreadPool pThreadPool);
DWORD HP_ThreadPool_GetMaxQueueSize(HP_ThreadPool pThreadPool);
En_HP_RejectedPolicy HP_ThreadPool_GetRejectedPolicy(HP_ThreadPool pThreadPool);

/* ---------------------------------------------------------------- misc -- */

/* The calling thread's last system error (errno). */
int SYS_GetLastError(void);

#ifdef __cplusplus
}
#endif

#endif /* QUILLMERE_HPSOCKET_HPSOCKET4C_H */
