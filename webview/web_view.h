// The web view: a page and a read-only JSON API over the message history, with live updates,
// on a port of its own (never a message port), served by the engine's HTTP server object and
// guarded by a token.
//
// Threads: Start and Stop on the main thread. The engine's worker threads answer the page's
// files, /healthz and refusals at once and hand every API request to the web view's own thread,
// which owns the HistoryReader and the live viewers (streams) and sends their rows when the
// store commits.
#ifndef QUILLMERE_WEBVIEW_WEB_VIEW_H
#define QUILLMERE_WEBVIEW_WEB_VIEW_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "history/history_store.h"

namespace quillmere {

struct WebViewSettings {
  std::string bindAddress = "127.0.0.1";  ///< numeric IPv4 or IPv6
  std::uint16_t port = 0;                 ///< 0: the system chooses
  std::string token;                      ///< what "Authorization: Bearer" must carry
  /// The history read and followed; null when none is kept (the API then answers 503).
  HistoryStore* history = nullptr;
  /// Whether the message server is running, for /healthz. Any thread; unset: false.
  std::function<bool()> messageServerRunning;
  /// The metrics text served at /metrics; unset: /metrics is 404. Any thread.
  std::function<std::string()> metricsText;
  /// A live viewer with more than this many bytes waiting to be sent to it is dropped.
  std::size_t maxViewerBacklog = std::size_t{1} << 20;
};

class WebView {
 public:
  WebView();
  /// Stops.
  ~WebView();
  WebView(const WebView&) = delete;
  WebView& operator=(const WebView&) = delete;

  /// Listens on the settings' address and port and starts the web thread. False with `error`
  /// set, e.g. "cannot listen on 127.0.0.1:8080: Address already in use". Main thread, once.
  bool Start(WebViewSettings settings, std::string& error);
  /// The port listened on (the chosen one for port 0); 0 when not started.
  std::uint16_t port() const;
  /// Closes every connection and stops the web thread. The history must outlive the web view up
  /// to here. Main thread; later calls do nothing.
  void Stop();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

/// "http://127.0.0.1:8080/#token=TOKEN": the address a browser on this machine opens, for a view
/// bound to `bindAddress` (0.0.0.0 becomes 127.0.0.1, :: becomes [::1]).
std::string WebViewAddress(const std::string& bindAddress, std::uint16_t port,
                           const std::string& token);

}  // namespace quillmere

#endif  // QUILLMERE_WEBVIEW_WEB_VIEW_H
