// A D-Bus bus of the test's own (dbus-daemon, stopped by PID), and a notification service on it
// that records what it is asked.
#ifndef QUILLMERE_TESTS_APP_PRIVATE_BUS_H
#define QUILLMERE_TESTS_APP_PRIVATE_BUS_H

#include <sys/types.h>

#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusMessage>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QVariantMap>
#include <vector>

namespace quillmere::testing_support {

/// A session-type bus of its own, with no service files, so nothing is started on demand: a
/// name nobody owns is answered at once with an error. Started by the constructor, stopped by
/// PID in the destructor. address() is empty when it could not start.
class PrivateBus {
 public:
  PrivateBus();
  ~PrivateBus();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  const QString& address() const { return address_; }

 private:
  QTemporaryDir folder_;
  pid_t pid_ = -1;
  QString address_;
};

/// org.freedesktop.Notifications on `bus`, answering on the window thread: records every Notify
/// and CloseNotification, gives ids 1, 2, … (or the replaced id), and can hold its answers back
/// to play a service that hangs.
class FakeNotificationService : public QObject, protected QDBusContext {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

 public:
  struct Notification {
    QString appName;
    uint replacesId;
    QString appIcon;
    QString summary;
    QString body;
    QStringList actions;
    QVariantMap hints;
    int expireTimeout;
  };

  /// Registers the service on a connection of its own to `address`.
  FakeNotificationService(const QString& address, QStringList capabilities = {"body", "actions"});
  ~FakeNotificationService() override;

  bool registered() const { return registered_; }
  const std::vector<Notification>& notifications() const { return notifications_; }
  const std::vector<uint>& closed() const { return closed_; }

  /// While held, Notify gets no answer until Release.
  void Hold() { holding_ = true; }
  void Release();

  /// Emits ActionInvoked(id, action), as a click on the notification does.
  void Invoke(uint id, const QString& action);

 public slots:
  uint Notify(const QString& appName, uint replacesId, const QString& appIcon,
              const QString& summary, const QString& body, const QStringList& actions,
              const QVariantMap& hints, int expireTimeout);
  QStringList GetCapabilities();
  void CloseNotification(uint id);

 private:
  QDBusConnection connection_;
  QStringList capabilities_;
  bool registered_ = false;
  bool holding_ = false;
  std::vector<QDBusMessage> held_;
  std::vector<Notification> notifications_;
  std::vector<uint> closed_;
  uint lastId_ = 0;
};

}  // namespace quillmere::testing_support

#endif  // QUILLMERE_TESTS_APP_PRIVATE_BUS_H
