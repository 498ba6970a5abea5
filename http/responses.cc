// The status phrase table.
#include "http/responses.h"

#include "hpsocket/http_constants.h"

namespace quillmere {

std::string_view StatusPhrase(std::uint16_t statusCode) {
  return ReasonPhraseOf(statusCode);
}

}  // namespace quillmere
