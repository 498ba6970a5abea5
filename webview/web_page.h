// The web view's page: its HTML, CSS and JavaScript (webview/page/), built into the program at
// build time (webview/embed_page.cmake), and the answer each file gets. Pure; any thread.
#ifndef QUILLMERE_WEBVIEW_WEB_PAGE_H
#define QUILLMERE_WEBVIEW_WEB_PAGE_H

#include <span>
#include <string_view>

namespace quillmere {

/// One file of the page: its name ("index.html", "app.js", "app.css") and its bytes.
struct WebPageFile {
  std::string_view name;
  std::string_view bytes;
};

/// Every file of the page, from the generated source.
std::span<const WebPageFile> WebPageFiles();

/// The file a request path names ("/" is index.html, "/app.js" is app.js), with its
/// Content-Type in `contentType`; null for any other path.
const WebPageFile* FindWebPageFile(std::string_view path, std::string_view& contentType);

}  // namespace quillmere

#endif  // QUILLMERE_WEBVIEW_WEB_PAGE_H
