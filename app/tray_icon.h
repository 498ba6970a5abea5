// The icon in the desktop's system tray: the service's state, the address and the unread count,
// and a menu of what the window and the program do.
#ifndef QUILLMERE_APP_TRAY_ICON_H
#define QUILLMERE_APP_TRAY_ICON_H

#include <QIcon>
#include <QObject>
#include <QString>
#include <cstdint>
#include <memory>

#include "app/main_window.h"

class QAction;
class QMenu;
class QSystemTrayIcon;

namespace quillmere {

/// The tray icon of `window`: coloured while the service serves, grey otherwise; its tooltip
/// names the address while serving and the unread messages; a click shows and raises the
/// window. The menu: 显示窗口, 启动 and 停止 (enabled exactly when the window's buttons are, and
/// pressing them), 历史记录…, 通知 (checkable), 退出 (closes the window, as the user does, which
/// ends the program). Its actions carry the object names showWindow, startService, stopService,
/// openHistory, notifications and quit. Where the desktop has no tray, the icon is simply not
/// seen (Qt shows it once a tray appears); on the platforms without a desktop (offscreen,
/// minimal) there is no icon, only the menu and the state. Window thread only; `window` must
/// outlive it.
class TrayIcon : public QObject {
  Q_OBJECT

 public:
  explicit TrayIcon(MainWindow& window, QObject* parent = nullptr);
  ~TrayIcon() override;

  /// The address shown in the tooltip while serving, e.g. "192.168.1.5:12345".
  void SetAddress(const QString& address);
  void SetUnread(std::uint64_t unread);
  void SetHistoryAvailable(bool available);
  /// Checks 通知 without emitting NotificationsToggled.
  void SetNotificationsChecked(bool checked);

  QMenu* menu() const { return menu_.get(); }
  const QString& toolTip() const { return toolTip_; }
  /// True while the icon shows the serving state.
  bool serving() const { return serving_; }
  /// Shows the icon (when the desktop has a tray).
  void Show();
  /// What the icon shows now (the serving or the stopped picture).
  const QIcon& icon() const { return serving_ ? servingIcon_ : stoppedIcon_; }

  /// Shows the window, brings it to the front and makes it the active window.
  static void RaiseWindow(QWidget& window);

 signals:
  void HistoryRequested();
  void NotificationsToggled(bool on);

 private:
  void OnServiceStateChanged(ServiceState state);
  void UpdateToolTip();

  MainWindow& window_;
  QSystemTrayIcon* tray_ = nullptr;  // made by Show, on a platform with a desktop
  std::unique_ptr<QMenu> menu_;      // the tray does not own its menu
  QAction* start_;
  QAction* stop_;
  QAction* history_;
  QAction* notifications_;
  QIcon servingIcon_;
  QIcon stoppedIcon_;
  QString address_;
  QString toolTip_;
  std::uint64_t unread_ = 0;
  bool serving_ = false;
};

}  // namespace quillmere

#endif  // QUILLMERE_APP_TRAY_ICON_H
