#include "http/http_service.h"

#include <optional>
#include <utility>

#include "http/body_buffer.h"
#include "http/handlers.h"
#include "runlog/network_clock.h"

namespace quillmere {
namespace {

constinit HttpService program_http_service;

}  // namespace

HttpService& ProgramHttpService() {
  return program_http_service;
}

void HttpService::SetUp() {
  setUp_ = true;
  ResumeNetworkClock();
  serverHandle_.store(component_.CreateServer(/*secure=*/false), std::memory_order_release);
  component_.SetMaxBodySize(ServerHandle(), kMaxBodyBytes);
  CreateAndStartTaskPool(pool_);
  InstallHttpEventHandlers(component_);
}

void HttpService::AddSecureServer() {
  secureServerHandle_.store(component_.CreateServer(/*secure=*/true), std::memory_order_release);
  component_.SetMaxBodySize(SecureServerHandle(), kMaxBodyBytes);
}

void HttpService::SetAccess(AccessSettings settings) {
  const bool any = !settings.allow.empty() || settings.token || settings.rate;
  access_ = any ? std::make_unique<AccessGate>(std::move(settings)) : nullptr;
}

bool HttpService::Start(std::string_view address, USHORT port) {
  return component_.Start(ServerHandle(), address, port);
}

bool HttpService::StartSecure(std::string_view address, USHORT port) {
  return component_.Start(SecureServerHandle(), address, port);
}

bool HttpService::Stop() {
  const bool stopped = component_.Stop(ServerHandle());
  if (!IsServerHandle(SecureServerHandle())) return stopped;
  return component_.Stop(SecureServerHandle()) && stopped;
}

bool HttpService::GetListenAddress(std::string& address, USHORT& port) {
  return component_.HasStarted(ServerHandle()) &&
         component_.GetListenAddress(ServerHandle(), address, port);
}

bool HttpService::GetSecureListenAddress(std::string& address, USHORT& port) {
  return component_.HasStarted(SecureServerHandle()) &&
         component_.GetListenAddress(SecureServerHandle(), address, port);
}

void HttpService::TearDown() {
  if (!setUp_) return;
  setUp_ = false;
  // A GET's worker waits for the network clock, which a slow or silent clock server would make
  // a wait of up to its timeouts for every GET queued. From here on no one waits for it: the
  // request under way is cut short, and every line is stamped by the local clock at once.
  StopNetworkClock();
  // The pool goes next: a worker still queued or running must finish while the server it answers
  // on still exists. Requests that complete meanwhile are refused by the stopping pool and
  // answered on their network thread (OnMessageComplete) until the server is gone.
  pool_.Stop();
  component_.DestroyServer(ServerHandle(), /*secure=*/false);
  component_.DestroyServer(SecureServerHandle(), /*secure=*/true);
  serverHandle_.store(nullptr, std::memory_order_release);
  secureServerHandle_.store(nullptr, std::memory_order_release);
  pool_.Destroy();
  component_.DestroyListener();
  access_.reset();
}

}  // namespace quillmere
