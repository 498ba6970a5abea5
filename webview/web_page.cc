/*
 * Maps the three request paths the page is served at to a file name and Content-Type, then looks
 * that name up among WebPageFiles.
 */
#include "webview/web_page.h"

namespace quillmere {

const WebPageFile* FindWebPageFile(std::string_view path, std::string_view& contentType) {
  std::string_view name;
  if (path == "/" || path == "/index.html") {
    name = "index.html";
    contentType = "text/html; charset=utf-8";
  } else if (path == "/app.js") {
    name = "app.js";
    contentType = "text/javascript; charset=utf-8";
  } else if (path == "/app.css") {
    name = "app.css";
    contentType = "text/css; charset=utf-8";
  } else {
    return nullptr;
  }
  // contentType is already set even when the generated list lacks the named file and null is
  // returned.
  for (const WebPageFile& file : WebPageFiles()) {
    if (file.name == name) return &file;
  }
  return nullptr;
}

}  // namespace quillmere
