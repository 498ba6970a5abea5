/*
 * Runs a private session bus for tests and fakes the desktop notifications service on it.
 * PrivateBus writes a bus config into its folder, spawns the daemon with stdout piped back, takes
 * the first printed line as the bus address, and stops the daemon when destroyed.
 * FakeNotificationService connects to that address, exports its slots as the notifications object,
 * and records each Notify and CloseNotification call. It can hold Notify replies until Release
 * sends them, and Invoke emits the action signal a click would.
 */
#include "tests/app/private_bus.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QFile>
#include <cstdio>
#include <string>

extern char** environ;

namespace quillmere::testing_support {
namespace {

// A session bus that lets everyone talk to everyone, listening in the test's own folder, with
// no <servicedir>: nothing is activated.
constexpr const char* kConfig = R"(<!DOCTYPE busconfig PUBLIC
 "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=%1</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";

}  // namespace

PrivateBus::PrivateBus() {
  const QString configPath = folder_.filePath("bus.conf");
  QFile config(configPath);
  // On any failure from here on, the constructor returns without setting the address.
  if (!config.open(QIODevice::WriteOnly)) return;
  config.write(QString::fromLatin1(kConfig).arg(folder_.path()).toUtf8());
  config.close();

  int pipeFds[2];
  if (::pipe(pipeFds) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The daemon's stdout becomes the pipe's write end, so the address from --print-address reaches
  // this process; the child does not need the read end.
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
  // Its complaints about limits it may not raise are not the test's business.
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  const std::string configArg = "--config-file=" + configPath.toStdString();
  const char* argv[] = {"dbus-daemon", configArg.c_str(), "--nofork", "--print-address", nullptr};
  const int spawned = posix_spawnp(&pid_, "dbus-daemon", &actions, nullptr,
                                   const_cast<char* const*>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipeFds[1]);
  if (spawned != 0) {
    // Marks that no daemon runs, so the destructor skips kill and waitpid.
    pid_ = -1;
    ::close(pipeFds[0]);
    return;
  }
  // The daemon prints its address once it listens.
  std::string line;
  // The address is a single line, so bytes are read one at a time up to the newline and nothing
  // after it is consumed.
  char c;
  while (::read(pipeFds[0], &c, 1) == 1 && c != '\n') line += c;
  ::close(pipeFds[0]);
  address_ = QString::fromStdString(line);
}

PrivateBus::~PrivateBus() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  ::waitpid(pid_, &status, 0);
}

// The name embeds this object's address, so each instance opens its own connection rather than
// sharing one registered under a common name.
FakeNotificationService::FakeNotificationService(const QString& address, QStringList capabilities)
    : connection_(QDBusConnection::connectToBus(
          address, QStringLiteral("fake-notifications-%1").arg(reinterpret_cast<quintptr>(this)))),
      capabilities_(std::move(capabilities)) {
  // True only if the connection is up, the object is exported and the well-known name is owned.
  registered_ = connection_.isConnected() &&
                connection_.registerObject(QStringLiteral("/org/freedesktop/Notifications"), this,
                                           QDBusConnection::ExportAllSlots) &&
                connection_.registerService(QStringLiteral("org.freedesktop.Notifications"));
}

FakeNotificationService::~FakeNotificationService() {
  connection_.unregisterService(QStringLiteral("org.freedesktop.Notifications"));
  connection_.unregisterObject(QStringLiteral("/org/freedesktop/Notifications"));
  const QString name = connection_.name();
  // Drops this member's handle before disconnecting by name.
  connection_ = QDBusConnection(QString());
  QDBusConnection::disconnectFromBus(name);
}

uint FakeNotificationService::Notify(const QString& appName, uint replacesId,
                                     const QString& appIcon, const QString& summary,
                                     const QString& body, const QStringList& actions,
                                     const QVariantMap& hints, int expireTimeout) {
  notifications_.push_back(
      {appName, replacesId, appIcon, summary, body, actions, hints, expireTimeout});
  // A nonzero replacesId is answered with that same id; otherwise ids count up from the last one
  // given.
  const uint id = replacesId != 0 ? replacesId : ++lastId_;
  if (holding_) {
    // While holding, the return value is not sent; the reply with the id is stored and goes out
    // only from Release.
    setDelayedReply(true);
    QDBusMessage reply = message().createReply(id);
    held_.push_back(reply);
  }
  return id;
}

void FakeNotificationService::Release() {
  holding_ = false;
  // Held replies are sent in the order their calls arrived.
  for (const QDBusMessage& reply : held_) connection_.send(reply);
  held_.clear();
}

QStringList FakeNotificationService::GetCapabilities() {
  return capabilities_;
}

void FakeNotificationService::CloseNotification(uint id) {
  closed_.push_back(id);
}

void FakeNotificationService::Invoke(uint id, const QString& action) {
  QDBusMessage signal = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/Notifications"),
                                                   QStringLiteral("org.freedesktop.Notifications"),
                                                   QStringLiteral("ActionInvoked"));
  signal << id << action;
  connection_.send(signal);
}

}  // namespace quillmere::testing_support
