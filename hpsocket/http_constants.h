// Facts of HTTP that the engine and the code above it share: the standard reason phrases and
// the size limit of a file sent in one piece. Header-only and free of the engine's
// implementation, so code that links only the C interface (or a test double of it) reads the
// same table.
#ifndef QUILLMERE_HPSOCKET_HTTP_CONSTANTS_H
#define QUILLMERE_HPSOCKET_HTTP_CONSTANTS_H

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace quillmere {

/// One row of the reason-phrase table.
struct ReasonPhraseRow {
  std::uint16_t status;
  const char* phrase;
};

/// The standard reason phrases, sorted by status.
inline constexpr ReasonPhraseRow kReasonPhrases[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Move temporarily"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {306, "Switch Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Request Entity Too Large"},
    {414, "Request-URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Requested Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Entity"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {425, "Unordered Collection"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {449, "Retry With"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {509, "Bandwidth Limit Exceeded"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
    {600, "Unparseable Response Headers"},
};
static_assert(std::ranges::is_sorted(kReasonPhrases, {}, &ReasonPhraseRow::status));

/// The phrase of a status the table does not know.
inline constexpr const char* kUnknownReasonPhrase = "***";

/// The standard reason phrase of `status` (a zero-terminated constant), or "***" when the table
/// does not know it. Example: ReasonPhraseOf(404) is "Not Found", ReasonPhraseOf(418) is "***".
constexpr const char* ReasonPhraseOf(int status) {
  const auto row = std::ranges::lower_bound(kReasonPhrases, status, {}, &ReasonPhraseRow::status);
  return row != std::end(kReasonPhrases) && row->status == status ? row->phrase
                                                                  : kUnknownReasonPhrase;
}

/// The largest file HP_HttpServer_SendLocalFile sends (in one response, read whole into
/// memory): one byte less than 4 MiB. Larger files fail with EFBIG.
inline constexpr std::int64_t kMaxLocalFileSize = 4 * 1024 * 1024 - 1;

}  // namespace quillmere

#endif  // QUILLMERE_HPSOCKET_HTTP_CONSTANTS_H
