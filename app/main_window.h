// The program's only window: the output list, the machine's IP address and
// the two buttons that start and stop the HTTP service.
#ifndef QUILLMERE_APP_MAIN_WINDOW_H
#define QUILLMERE_APP_MAIN_WINDOW_H

#include <QWidget>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

class QLabel;
class QPushButton;

namespace quillmere {

class OutputList;

/// The service's state as the buttons show it.
using ServiceState = std::int32_t;
inline constexpr ServiceState kServiceStarting = 0;
inline constexpr ServiceState kServiceStarted = 1;
inline constexpr ServiceState kServiceStopping = 4;
inline constexpr ServiceState kServiceStopped = 5;

/// What the window does to the service, bound by the program (e.g. to the server component's
/// Start and Stop). Each runs on the window thread and may block it; an empty one does nothing
/// (an empty start counts as a failed start).
struct ServiceControl {
  std::function<bool()> start = {};     ///< starts the server; true when it now runs
  std::function<bool()> stop = {};      ///< stops it; the result is ignored
  std::function<void()> teardown = {};  ///< releases the service; runs once, when the window closes
                                        ///< or is destroyed, whichever comes first
  /// Asked after a failed start: what the user must be told (UTF-8), shown in a warning box
  /// over the window; empty shows nothing, as for a port in use.
  std::function<std::string()> startProblem = {};
};

/// The main window, a fixed 359 x 192 client area at 50, 50. Its controls carry their names as
/// object names: 列表框_输出 (the OutputList), 标签3, 标签4, 按钮_启动, 按钮_停止. It starts in
/// state 0 (both buttons disabled); the program sets 5 when the service is ready. Window thread
/// only.
class MainWindow : public QWidget {
  Q_OBJECT

 public:
  explicit MainWindow(ServiceControl control, QWidget* parent = nullptr);
  /// Runs the teardown if closing the window has not already.
  ~MainWindow() override;

  /// Stores `state` and enables 按钮_启动 exactly at 5 (stopped), 按钮_停止 exactly at 1 (started).
  /// Emits ServiceStateChanged.
  void SetServiceState(ServiceState state);
  ServiceState serviceState() const { return serviceState_; }

  /// Shows `address` (ASCII, e.g. "192.168.1.5", or empty) in 标签4.
  void SetLocalAddress(std::string_view address);

  OutputList* outputList() const { return outputList_; }

  /// What a click on 按钮_启动 does, when it is enabled; nothing otherwise (the tray's 启动).
  void PressStart();
  /// What a click on 按钮_停止 does, when it is enabled; nothing otherwise (the tray's 停止).
  void PressStop();
  /// Whether 按钮_启动 / 按钮_停止 may be pressed now.
  bool CanStart() const;
  bool CanStop() const;

 signals:
  /// After every SetServiceState (also when the teardown disables both buttons).
  void ServiceStateChanged(ServiceState state);

 protected:
  /// Runs the teardown, then lets the window close.
  void closeEvent(QCloseEvent* event) override;

 private:
  /// 按钮_启动: state 0, start, then 1 when it runs or 5 when it failed (with the start problem,
  /// if any, in a warning box).
  void OnStartClicked();
  /// A warning box over the window with `text` (UTF-8). It does not block: the window's event
  /// loop goes on, and the box goes when it is dismissed or the window is destroyed.
  void ShowProblem(std::string_view text);
  /// 按钮_停止: state 4, stop, then 5 whatever the result.
  void OnStopClicked();
  void RunTeardown();

  ServiceControl control_;
  ServiceState serviceState_ = kServiceStarting;
  bool tornDown_ = false;  // after the teardown the service is gone and the buttons stay disabled
  OutputList* outputList_;
  QLabel* addressLabel_;
  QPushButton* startButton_;
  QPushButton* stopButton_;
};

}  // namespace quillmere

#endif  // QUILLMERE_APP_MAIN_WINDOW_H
