// The window's desktop companions: the tray icon, the notifications of new messages, the
// history window and the output list's context menu, tied to the main window and to the
// received-message records.
#ifndef QUILLMERE_APP_DESKTOP_H
#define QUILLMERE_APP_DESKTOP_H

#include <QObject>
#include <QString>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "app/desktop_notifier.h"
#include "app/history_model.h"
#include "app/main_window.h"

class QSettings;

namespace quillmere {

class HistoryWindow;
class MessageFeed;
class TrayIcon;

struct DesktopSetup {
  /// The address the tooltip shows while serving, asked each time the service starts, e.g.
  /// "192.168.1.5:12345".
  std::function<QString()> address = {};
  /// Readers of the history; empty: the program keeps none, and 历史记录… is disabled.
  HistoryReaderFactory history = {};
  /// The settings file; empty: the user's (~/.config/quillmere/quillmere.conf).
  QString settingsFile = {};
  /// The bus of the notification service; empty: the session bus.
  QString busAddress = {};
  std::chrono::milliseconds notificationInterval = kNotificationInterval;
};

/// Counts the messages that arrive while the main window is not the active window (unread, in
/// the tray's tooltip, back to 0 when the window is activated) and shows them in notifications
/// unless the user turned them off (kept in the settings as notifications/enabled, on by
/// default). Opens the history window from the tray and from the list's context menu. The
/// seed's window is not changed: its geometry, texts and buttons stay, and closing it still
/// ends the program (the history window does not keep the program running). Window thread
/// only; `window` must outlive it.
class Desktop : public QObject {
  Q_OBJECT

 public:
  Desktop(MainWindow& window, DesktopSetup setup, QObject* parent = nullptr);
  ~Desktop() override;

  TrayIcon& tray() const { return *tray_; }
  DesktopNotifier& notifier() const { return *notifier_; }
  /// Null until the history window is first opened.
  HistoryWindow* historyWindow() const { return history_.get(); }
  std::uint64_t unread() const { return unread_; }

  /// Shows the history window (made on first use) and raises it. Nothing without a history.
  void OpenHistory();
  /// Turns notifications on or off and keeps the choice in the settings.
  void SetNotificationsEnabled(bool enabled);
  /// The store committed more messages: the history window, if open, reads them. Safe from any
  /// thread (a store's commit listener calls it on its writer thread): a burst of commits costs
  /// the window thread one queued update.
  void HistoryCommitted();

 protected:
  /// Watches the main window's activation: active, every message counts as read.
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void OnMessages(std::uint64_t count, std::shared_ptr<const ReceivedMessage> latest);
  /// Window thread: the update HistoryCommitted queued.
  void ShowNewHistory();
  void SetUnread(std::uint64_t unread);

  MainWindow& window_;
  DesktopSetup setup_;
  std::unique_ptr<QSettings> settings_;
  MessageFeed* feed_;
  TrayIcon* tray_;
  DesktopNotifier* notifier_;
  std::unique_ptr<HistoryWindow> history_;  // a window of its own, without a parent
  std::uint64_t unread_ = 0;
  std::atomic<bool> historyUpdateQueued_{false};  // any thread; see HistoryCommitted
};

/// Installs the English texts of the tray, the notifications, the history window and the list's
/// context menu when the user's language is English; other languages keep the built-in Chinese.
/// The main window's own texts are never translated. Needs the QApplication; window thread.
void InstallTranslations();

}  // namespace quillmere

#endif  // QUILLMERE_APP_DESKTOP_H
