/*
 * A system tray icon for the main window. Its menu raises the window, presses Start and Stop, asks
 * for the history, toggles notifications and closes the window. It follows the window's
 * ServiceStateChanged to enable Start and Stop and to switch between the coloured icon while
 * serving and a faded grey one otherwise. Its tooltip joins the serving state, the address and the
 * unread count. The tray itself is made only by Show, so the menu and the state are kept even when
 * no tray exists.
 */
#include "app/tray_icon.h"

#include <QAction>
#include <QGuiApplication>
#include <QImage>
#include <QMenu>
#include <QPixmap>
#include <QSystemTrayIcon>
#include <QThread>

namespace quillmere {
namespace {

// The program's icon, drawn from packaging/quillmere.svg at build time.
QIcon ProgramIcon() {
  QIcon icon;
  icon.addFile(QStringLiteral(":/icons/quillmere-32.png"), QSize(32, 32));
  icon.addFile(QStringLiteral(":/icons/quillmere-64.png"), QSize(64, 64));
  return icon;
}

// The same in grey, a little faded: the service is not serving.
QIcon GreyIcon(const QIcon& icon) {
  QIcon grey;
  // One grey pixmap is made for each size the coloured icon has, here 32 and 64.
  for (const QSize& size : icon.availableSizes()) {
    // Converted to ARGB32 so each scan line can be read as QRgb pixels.
    QImage image = icon.pixmap(size).toImage().convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < image.height(); ++y) {
      auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
      for (int x = 0; x < image.width(); ++x) {
        const int level = qGray(line[x]);
        // The grey level keeps the brightness, and the alpha drops to three quarters: 255 becomes
        // 191.
        line[x] = qRgba(level, level, level, qAlpha(line[x]) * 3 / 4);
      }
    }
    grey.addPixmap(QPixmap::fromImage(image));
  }
  return grey;
}

}  // namespace

TrayIcon::TrayIcon(MainWindow& window, QObject* parent)
    : QObject(parent),
      window_(window),
      menu_(std::make_unique<QMenu>()),
      servingIcon_(ProgramIcon()),
      stoppedIcon_(GreyIcon(servingIcon_)) {
  QAction* show = menu_->addAction(tr("显示窗口"));
  show->setObjectName(QStringLiteral("showWindow"));
  connect(show, &QAction::triggered, this, [this] { RaiseWindow(window_); });
  menu_->addSeparator();

  start_ = menu_->addAction(tr("启动"));
  start_->setObjectName(QStringLiteral("startService"));
  connect(start_, &QAction::triggered, &window_, &MainWindow::PressStart);
  stop_ = menu_->addAction(tr("停止"));
  stop_->setObjectName(QStringLiteral("stopService"));
  connect(stop_, &QAction::triggered, &window_, &MainWindow::PressStop);
  menu_->addSeparator();

  history_ = menu_->addAction(tr("历史记录…"));
  history_->setObjectName(QStringLiteral("openHistory"));
  // Stays disabled until SetHistoryAvailable(true).
  history_->setEnabled(false);
  connect(history_, &QAction::triggered, this, &TrayIcon::HistoryRequested);
  notifications_ = menu_->addAction(tr("新消息通知"));
  notifications_->setObjectName(QStringLiteral("notifications"));
  notifications_->setCheckable(true);
  connect(notifications_, &QAction::toggled, this, &TrayIcon::NotificationsToggled);
  menu_->addSeparator();

  QAction* quit = menu_->addAction(tr("退出"));
  quit->setObjectName(QStringLiteral("quit"));
  // Quit closes the window instead of the application, so the window's own close handling runs.
  connect(quit, &QAction::triggered, &window_, &QWidget::close);

  connect(&window_, &MainWindow::ServiceStateChanged, this, &TrayIcon::OnServiceStateChanged);
  // Brings the items and the icon in line with the current state before any signal arrives.
  OnServiceStateChanged(window_.serviceState());
}

TrayIcon::~TrayIcon() {
  // ~QObject deletes the child tray_ only after menu_ is destroyed, so the menu is detached first
  // to keep the tray from holding a freed menu.
  if (tray_ != nullptr) tray_->setContextMenu(nullptr);
}

void TrayIcon::Show() {
  if (tray_ == nullptr) {
    // These platforms draw into memory: there is no desktop and no tray to look for.
    const QString platform = QGuiApplication::platformName();
    // Returns with tray_ still null; later updates then only keep the state and toolTip_.
    if (platform == QLatin1String("offscreen") || platform == QLatin1String("minimal")) return;
    tray_ = new QSystemTrayIcon(icon(), this);
    tray_->setToolTip(toolTip_);
    tray_->setContextMenu(menu_.get());
    connect(tray_, &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason why) {
              // Only a click or a double click raises the window; a context click opens the menu
              // instead.
              if (why == QSystemTrayIcon::Trigger || why == QSystemTrayIcon::DoubleClick) {
                RaiseWindow(window_);
              }
            });
  }
  tray_->show();
}

void TrayIcon::RaiseWindow(QWidget& window) {
  // Clears only the minimized bit, so a maximized or full-screen window keeps that state.
  window.setWindowState(window.windowState() & ~Qt::WindowMinimized);
  window.show();
  window.raise();
  window.activateWindow();
}

void TrayIcon::OnServiceStateChanged(ServiceState state) {
  Q_ASSERT(QThread::currentThread() == thread());
  start_->setEnabled(window_.CanStart());
  stop_->setEnabled(window_.CanStop());
  serving_ = state == kServiceStarted;
  if (tray_ != nullptr) tray_->setIcon(icon());
  UpdateToolTip();
}

void TrayIcon::SetAddress(const QString& address) {
  address_ = address;
  UpdateToolTip();
}

void TrayIcon::SetUnread(std::uint64_t unread) {
  unread_ = unread;
  UpdateToolTip();
}

void TrayIcon::SetHistoryAvailable(bool available) {
  history_->setEnabled(available);
}

void TrayIcon::SetNotificationsChecked(bool checked) {
  // Blocks toggled while the state is set from code, so NotificationsToggled fires only for the
  // user's clicks.
  const QSignalBlocker quiet(notifications_);
  notifications_->setChecked(checked);
}

void TrayIcon::UpdateToolTip() {
  QString tip = QStringLiteral("Quillmere\n");
  tip += serving_ ? tr("正在服务：%1").arg(address_) : tr("已停止");
  if (unread_ > 0) {
    // %n picks the plural form; the count is clamped to INT32_MAX because tr takes an int. An
    // unread count of 5 gives "5 条未读消息".
    tip += QLatin1Char('\n') + tr("%n 条未读消息", nullptr,
                                  static_cast<int>(std::min<std::uint64_t>(unread_, INT32_MAX)));
  }
  // Kept even without a tray, so Show can apply it later.
  toolTip_ = tip;
  if (tray_ != nullptr) tray_->setToolTip(toolTip_);
}

}  // namespace quillmere
