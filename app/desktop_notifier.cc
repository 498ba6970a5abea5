/*
 * Shows new-message notifications through the freedesktop notification service on D-Bus without
 * ever blocking the window thread. Show records the unread count and newest message and marks it
 * waiting; Flush sends only when no call is in flight (busy_) and the single-shot interval timer
 * is not running, and both the timer's timeout and each call's answer call Flush again. The first
 * send asks GetCapabilities to learn whether the body takes markup; SendNow then issues Notify
 * with the id on screen as replaces_id and restarts the interval. Withdraw closes what is on
 * screen, and the withdrawal counter lets a Notify answered after a Withdraw be closed as soon as
 * its id is known.
 */
#include "app/desktop_notifier.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QStringList>
#include <QThread>
#include <QVariantMap>
#include <utility>

namespace quillmere {
namespace {

const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
const QString kInterface = QStringLiteral("org.freedesktop.Notifications");
// A service that does not answer within this time is given up on for that call.
constexpr int kCallTimeoutMs = 5000;

// A method call on the notification service's object and interface, to be sent with asyncCall.
QDBusMessage Call(const QString& method) {
  return QDBusMessage::createMethodCall(kService, kPath, kInterface, method);
}

}  // namespace

// Counts code points by stepping over a high surrogate and its partner as one. For example,
// maxChars 2 and "a😀b": 'a' moves end to 1, the emoji to 3, and the loop stops at 2 characters;
// left(3) is "a😀" and, with "b" left over, "…" is added. A high surrogate in the last position
// counts as one character.
QString NotificationBody(std::string_view text, bool truncated, int maxChars) {
  const QString whole = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
  qsizetype end = 0;
  int characters = 0;
  while (end < whole.size() && characters < maxChars) {
    end += whole.at(end).isHighSurrogate() && end + 1 < whole.size() ? 2 : 1;
    ++characters;
  }
  QString body = whole.left(end);
  if (end < whole.size() || truncated) body += QChar(0x2026);  // …
  return body;
}

DesktopNotifier::DesktopNotifier(QString busAddress, std::chrono::milliseconds interval,
                                 QObject* parent)
    : QObject(parent), busAddress_(std::move(busAddress)), interval_(interval) {
  // Single-shot: each send starts one interval, and its timeout calls Flush once.
  intervalTimer_.setSingleShot(true);
  connect(&intervalTimer_, &QTimer::timeout, this, &DesktopNotifier::Flush);
}

DesktopNotifier::~DesktopNotifier() {
  // Only a private connection made from busAddress_ is closed by name; the shared session bus is
  // left open. The object is released before disconnectFromBus.
  if (bus_ && !busAddress_.isEmpty()) {
    const QString name = bus_->name();
    bus_.reset();
    QDBusConnection::disconnectFromBus(name);
  }
}

QDBusConnection* DesktopNotifier::Bus() {
  // The connection is tried only once: when it fails, bus_ stays null and every later call returns
  // null without trying again.
  if (!busTried_) {
    busTried_ = true;
    auto bus = std::make_unique<QDBusConnection>(
        busAddress_.isEmpty()
            ? QDBusConnection::sessionBus()
            : QDBusConnection::connectToBus(busAddress_,
                                            QStringLiteral("quillmere-notifier-%1")
                                                .arg(reinterpret_cast<quintptr>(this), 0, 16)));
    if (bus->isConnected()) {
      // The service's ActionInvoked and NotificationClosed signals are routed to the private slots
      // by their signatures.
      bus->connect(kService, kPath, kInterface, QStringLiteral("ActionInvoked"), this,
                   SLOT(OnActionInvoked(uint, QString)));
      bus->connect(kService, kPath, kInterface, QStringLiteral("NotificationClosed"), this,
                   SLOT(OnNotificationClosed(uint, uint)));
      bus_ = std::move(bus);
    }
  }
  return bus_.get();
}

void DesktopNotifier::SetEnabled(bool enabled) {
  Q_ASSERT(QThread::currentThread() == thread());
  enabled_ = enabled;
  // Turning off drops what waits to be shown; a notification already on screen stays until
  // Withdraw.
  if (!enabled_) {
    waiting_ = false;
    latest_.reset();
  }
}

void DesktopNotifier::Show(std::uint64_t unread, std::shared_ptr<const ReceivedMessage> latest) {
  Q_ASSERT(QThread::currentThread() == thread());
  // Ignored while disabled or for a null message, so waiting_ is only ever set together with a
  // non-null latest_.
  if (!enabled_ || !latest) return;
  unread_ = unread;
  latest_ = std::move(latest);
  waiting_ = true;
  // Flush sends at once or leaves the message waiting for the timer or for the answer of the call
  // in flight.
  Flush();
}

void DesktopNotifier::Withdraw() {
  Q_ASSERT(QThread::currentThread() == thread());
  waiting_ = false;
  latest_.reset();
  // Counted even when nothing is on screen, so a Notify still in flight sees a changed count when
  // it is answered.
  ++withdrawals_;
  if (shownId_ == 0 || Bus() == nullptr) return;
  QDBusMessage close = Call(QStringLiteral("CloseNotification"));
  // shownId_ goes to 0 at once, so signals about the old id are ignored from now on; no callback
  // is needed for the answer.
  close << std::exchange(shownId_, 0u);
  Track(bus_->asyncCall(close, kCallTimeoutMs), {});
}

void DesktopNotifier::Flush() {
  // Whichever condition holds back the send ends with a Flush of its own: the answer to the call
  // in flight or the timer's timeout.
  if (!waiting_ || busy_ || intervalTimer_.isActive()) return;
  if (Bus() == nullptr) {
    waiting_ = false;  // no bus: nothing can be shown
    return;
  }
  // The capabilities are asked once and kept after a successful answer.
  if (bodyMarkup_.has_value()) {
    SendNow();
  } else {
    AskCapabilities();
  }
}

void DesktopNotifier::AskCapabilities() {
  busy_ = true;
  Track(bus_->asyncCall(Call(QStringLiteral("GetCapabilities")), kCallTimeoutMs),
        [this](const QDBusPendingCall& call) {
          busy_ = false;
          QDBusPendingReply<QStringList> reply = call;
          // Asked again before the next notification when the service did not answer.
          if (!reply.isError()) bodyMarkup_ = reply.value().contains(QStringLiteral("body-markup"));
          // SetEnabled(false) or Withdraw may have cleared waiting_ while the question was out.
          if (waiting_) SendNow();
        });
}

void DesktopNotifier::SendNow() {
  waiting_ = false;
  // Not null here: SendNow runs only while waiting_ is set, and every reset of latest_ clears
  // waiting_ with it.
  const ReceivedMessage& latest = *latest_;
  const QString sender = QString::fromStdString(latest.peerAddress);
  QString text = NotificationBody(latest.text, latest.truncated);
  // A service that reads markup in the body must not read it in a sender's text.
  if (bodyMarkup_.value_or(false)) text = text.toHtmlEscaped();
  QString summary;
  QString body;
  // One unread message: the sender is the summary and the text the body. More: the count goes into
  // the summary, clamped to INT32_MAX for the plural %n, and the body becomes "sender: text".
  if (unread_ <= 1) {
    summary = tr("Quillmere: %1").arg(sender);
    body = text;
  } else {
    summary = tr("Quillmere: %n 条新消息", nullptr,
                 static_cast<int>(std::min<std::uint64_t>(unread_, INT32_MAX)));
    body = sender + QStringLiteral(": ") + text;
  }
  QVariantMap hints;
  hints.insert(QStringLiteral("desktop-entry"), QStringLiteral("quillmere"));
  hints.insert(QStringLiteral("category"), QStringLiteral("im.received"));

  QDBusMessage notify = Call(QStringLiteral("Notify"));
  // The arguments in Notify's order: application name, replaces_id (0 asks for a new
  // notification), icon, summary, body, actions as id and label pairs, hints, and -1 for the
  // service's own expiry time.
  notify << QStringLiteral("Quillmere") << shownId_ << QStringLiteral("quillmere") << summary
         << body << QStringList{QStringLiteral("default"), tr("显示窗口")} << hints << qint32{-1};
  busy_ = true;
  // Started when sending, so the next notification comes at least one interval after this one.
  intervalTimer_.start(interval_);
  // The count at sending time; a different count in the answer means the user came back in
  // between.
  const std::uint64_t withdrawals = withdrawals_;
  Track(bus_->asyncCall(notify, kCallTimeoutMs), [this, withdrawals](const QDBusPendingCall& call) {
    busy_ = false;
    QDBusPendingReply<uint> reply = call;
    if (!reply.isError()) {
      shownId_ = reply.value();
      if (withdrawals != withdrawals_) Withdraw();  // the user came back while it was on its way
    }
    // A message that arrived during the call is sent now if the interval is over, or else at the
    // timer's timeout.
    Flush();
  });
}

void DesktopNotifier::Track(const QDBusPendingCall& call,
                            std::function<void(const QDBusPendingCall&)> done) {
  ++callsInFlight_;
  // Parented to this notifier and deleted after its finished signal, so each call's watcher is
  // freed once answered.
  auto* watcher = new QDBusPendingCallWatcher(call, this);
  connect(watcher, &QDBusPendingCallWatcher::finished, this,
          [this, done = std::move(done)](QDBusPendingCallWatcher* finished) {
            --callsInFlight_;
            finished->deleteLater();
            // Empty for CloseNotification, whose answer needs nothing.
            if (done) done(*finished);
          });
}

void DesktopNotifier::OnActionInvoked(uint id, const QString& action) {
  // Only the default action of the notification on screen counts; id 0 stands for none on screen.
  if (id != 0 && id == shownId_ && action == QLatin1String("default")) emit Activated();
}

void DesktopNotifier::OnNotificationClosed(uint id, uint /*reason*/) {
  // Closed by the user or the service: the next Notify asks for a new notification with
  // replaces_id 0.
  if (id != 0 && id == shownId_) shownId_ = 0;  // the next one is a new notification
}

}  // namespace quillmere
