// Desktop notifications of new messages through the freedesktop notification service on the
// session D-Bus (org.freedesktop.Notifications).
#ifndef QUILLMERE_APP_DESKTOP_NOTIFIER_H
#define QUILLMERE_APP_DESKTOP_NOTIFIER_H

#include <QObject>
#include <QString>
#include <QTimer>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "output/received_message.h"

class QDBusConnection;
class QDBusPendingCall;

namespace quillmere {

/// The shortest time between two notifications.
inline constexpr std::chrono::milliseconds kNotificationInterval{2000};
/// The most characters of a message a notification shows.
inline constexpr int kNotificationMaxChars = 200;

/// What a notification shows of `text` (UTF-8): its first `maxChars` characters (code points,
/// never half a character), followed by "…" when there was more or `truncated` is set. Pure.
QString NotificationBody(std::string_view text, bool truncated,
                         int maxChars = kNotificationMaxChars);

/// Shows the newest message in one notification that later messages replace. The first message
/// is shown at once ("Quillmere: 192.168.1.7" over its text); what comes within the interval
/// after a notification waits for the interval's end and then replaces it (replaces_id) with
/// "Quillmere: N 条新消息" over the sender and text of the newest. Every call to the service is
/// asynchronous: no service, no bus or a service that hangs never holds up the window thread,
/// and is no error (nothing is shown, nothing is said). The bus is first connected when there
/// is something to show. Its default action (a click on the notification) emits Activated.
/// Window thread only.
class DesktopNotifier : public QObject {
  Q_OBJECT

 public:
  /// `busAddress` empty: the session bus; else a private connection to that bus (tests).
  explicit DesktopNotifier(QString busAddress = {},
                           std::chrono::milliseconds interval = kNotificationInterval,
                           QObject* parent = nullptr);
  ~DesktopNotifier() override;

  void SetEnabled(bool enabled);
  bool enabled() const { return enabled_; }

  /// `unread` messages wait for the user, `latest` the newest of them: shown now or at the end
  /// of the interval. Ignored while disabled.
  void Show(std::uint64_t unread, std::shared_ptr<const ReceivedMessage> latest);

  /// The user is back: nothing more is shown for what was unread, and the notification on
  /// screen, if any, is closed.
  void Withdraw();

  /// Calls to the service still waiting for their answer.
  int callsInFlight() const { return callsInFlight_; }

 signals:
  /// The user clicked the notification (its default action).
  void Activated();

 private slots:
  void OnActionInvoked(uint id, const QString& action);
  void OnNotificationClosed(uint id, uint reason);

 private:
  /// The connection, made (and the service's signals subscribed) on first use. Null when there
  /// is no bus.
  QDBusConnection* Bus();
  /// Sends what waits when no call is in flight and the interval has passed.
  void Flush();
  /// Asks for the service's capabilities, then sends.
  void AskCapabilities();
  void SendNow();
  /// Runs `done` on the window thread once `call` has its answer.
  void Track(const QDBusPendingCall& call, std::function<void(const QDBusPendingCall&)> done);

  const QString busAddress_;
  const std::chrono::milliseconds interval_;
  std::unique_ptr<QDBusConnection> bus_;
  bool busTried_ = false;
  bool enabled_ = true;
  bool waiting_ = false;  // a message waits to be shown
  std::uint64_t unread_ = 0;
  std::shared_ptr<const ReceivedMessage> latest_;
  bool busy_ = false;  // a GetCapabilities or Notify is in flight: the next send waits for it
  std::optional<bool> bodyMarkup_;  // the service's "body-markup"; unset until it has answered
  uint shownId_ = 0;                // the notification on screen, 0 for none
  std::uint64_t withdrawals_ = 0;   // a Notify answered after a Withdraw is closed at once
  int callsInFlight_ = 0;
  QTimer intervalTimer_;
};

}  // namespace quillmere

#endif  // QUILLMERE_APP_DESKTOP_NOTIFIER_H
