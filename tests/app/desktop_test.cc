// The window's desktop companions with the real window: the tray menu, the notifications of
// messages published through the real seam to a notification service on a bus of the test's
// own, the unread count, the history window and the English texts.
#include "app/desktop.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QImage>
#include <QMenu>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <QTranslator>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "app/desktop_notifier.h"
#include "app/history_window.h"
#include "app/main_window.h"
#include "app/output_list.h"
#include "app/tray_icon.h"
#include "output/received_message.h"
#include "tests/app/fake_history_reader.h"
#include "tests/app/private_bus.h"
#include "tests/app/qt_environment.h"

namespace quillmere {
namespace {

using namespace std::chrono_literals;
using testing_support::FakeHistory;
using testing_support::FakeNotificationService;
using testing_support::PrivateBus;
using testing_support::ProcessEventsUntil;

// Notifications come at most this often in these tests, instead of every 2 s.
constexpr std::chrono::milliseconds kInterval{300};

void Publish(std::string text, std::string peer = "192.0.2.9") {
  ReceivedMessage message;
  message.scheme = "http";
  message.method = "POST";
  message.peerAddress = std::move(peer);
  message.peerPort = 41000;
  message.text = std::move(text);
  message.size = message.text.size();
  // From another thread, as the request worker publishes.
  std::thread([&] { PublishMessage(std::move(message)); }).join();
}

// Collects Qt's warnings while it lives.
class WarningCatcher {
 public:
  WarningCatcher() {
    caught().clear();
    previous_ =
        qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& text) {
          if (type != QtDebugMsg && type != QtInfoMsg) caught().push_back(text.toStdString());
        });
  }
  ~WarningCatcher() { qInstallMessageHandler(previous_); }
  static std::vector<std::string>& caught() {
    static std::vector<std::string> messages;
    return messages;
  }

 private:
  QtMessageHandler previous_;
};

// The main window with fake start and stop, its Desktop on the private bus, and another window
// to make the main window inactive, as when the user works elsewhere.
class DesktopTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(bus_.address().isEmpty()) << "dbus-daemon did not start";
    window_.SetServiceState(kServiceStopped);
    window_.show();
    elsewhere_.resize(200, 100);
    elsewhere_.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window_));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&elsewhere_));
  }

  std::unique_ptr<Desktop> MakeDesktop(HistoryReaderFactory history = {}) {
    return std::make_unique<Desktop>(
        window_, DesktopSetup{.address = [] { return QStringLiteral("192.0.2.1:12345"); },
                              .history = std::move(history),
                              .settingsFile = settings_.filePath("quillmere.conf"),
                              .busAddress = bus_.address(),
                              .notificationInterval = kInterval});
  }

  void WorkElsewhere() {
    elsewhere_.activateWindow();
    ASSERT_TRUE(ProcessEventsUntil([&] { return elsewhere_.isActiveWindow(); }));
    ASSERT_FALSE(window_.isActiveWindow());
  }

  static QAction* Action(Desktop& desktop, const char* name) {
    return desktop.tray().menu()->findChild<QAction*>(QString::fromLatin1(name));
  }

  PrivateBus bus_;
  QTemporaryDir settings_;
  bool starts_ = true;
  int teardowns_ = 0;
  MainWindow window_{ServiceControl{.start = [this] { return starts_; },
                                    .stop = [] { return true; },
                                    .teardown = [this] { ++teardowns_; }}};
  QWidget elsewhere_;
};

TEST_F(DesktopTest, OneMessageOneNotification) {
  FakeNotificationService service(bus_.address());
  ASSERT_TRUE(service.registered());
  auto desktop = MakeDesktop();
  WorkElsewhere();
  Publish("hello there");
  ASSERT_TRUE(ProcessEventsUntil([&] { return service.notifications().size() == 1; }));
  const FakeNotificationService::Notification& shown = service.notifications()[0];
  EXPECT_EQ(shown.appName, "Quillmere");
  EXPECT_EQ(shown.replacesId, 0u);
  EXPECT_EQ(shown.appIcon, "quillmere");
  EXPECT_EQ(shown.summary, "Quillmere: 192.0.2.9");
  EXPECT_EQ(shown.body, "hello there");
  EXPECT_EQ(shown.actions, (QStringList{"default", "显示窗口"}));
  EXPECT_EQ(shown.hints.value("desktop-entry").toString(), "quillmere");
  EXPECT_EQ(shown.expireTimeout, -1);
  EXPECT_EQ(desktop->unread(), 1u);
  EXPECT_TRUE(desktop->tray().toolTip().contains("1 条未读消息"));
  QTest::qWait(kInterval.count() + 100);
  EXPECT_EQ(service.notifications().size(), 1u) << "nothing more to show";
}

// What follows within the interval waits for its end and replaces the first notification.
TEST_F(DesktopTest, BurstCoalescesIntoOneReplacedNotification) {
  FakeNotificationService service(bus_.address());
  auto desktop = MakeDesktop();
  WorkElsewhere();
  Publish("first");
  ASSERT_TRUE(ProcessEventsUntil([&] { return service.notifications().size() == 1; }));
  const std::string longText(250, 'x');
  for (int i = 0; i < 3; ++i) Publish("more " + std::to_string(i), "192.0.2.10");
  Publish(longText, "2001:db8::5");
  QCoreApplication::processEvents();
  EXPECT_EQ(service.notifications().size(), 1u) << "not within the interval";
  ASSERT_TRUE(ProcessEventsUntil([&] { return service.notifications().size() == 2; }));
  const FakeNotificationService::Notification& coalesced = service.notifications()[1];
  EXPECT_EQ(coalesced.replacesId, 1u) << "the id the first Notify returned";
  EXPECT_EQ(coalesced.summary, "Quillmere: 5 条新消息");
  EXPECT_EQ(coalesced.body, "2001:db8::5: " + QString(200, 'x') + QChar(0x2026))
      << "the newest message, its first 200 characters";
  QTest::qWait(kInterval.count() * 2);
  EXPECT_EQ(service.notifications().size(), 2u);
  EXPECT_EQ(desktop->unread(), 5u);

  // The user comes back: the notification goes, the count starts again.
  window_.activateWindow();
  ASSERT_TRUE(ProcessEventsUntil([&] { return service.closed() == std::vector<uint>{1}; }));
  EXPECT_EQ(desktop->unread(), 0u);
  EXPECT_FALSE(desktop->tray().toolTip().contains("未读"));
}

TEST_F(DesktopTest, NothingWhileTheWindowIsActive) {
  FakeNotificationService service(bus_.address());
  auto desktop = MakeDesktop();
  window_.activateWindow();
  ASSERT_TRUE(ProcessEventsUntil([&] { return window_.isActiveWindow(); }));
  Publish("seen as it comes");
  QTest::qWait(100);
  EXPECT_TRUE(service.notifications().empty());
  EXPECT_EQ(desktop->unread(), 0u);
}

// Off through the tray's menu: nothing shown, and the choice outlives the program.
TEST_F(DesktopTest, NotificationsOffIsKept) {
  FakeNotificationService service(bus_.address());
  {
    auto desktop = MakeDesktop();
    QAction* toggle = Action(*desktop, "notifications");
    ASSERT_NE(toggle, nullptr);
    EXPECT_TRUE(toggle->isChecked()) << "on by default";
    toggle->trigger();
    EXPECT_FALSE(desktop->notifier().enabled());
    WorkElsewhere();
    Publish("not shown");
    QTest::qWait(100);
    EXPECT_TRUE(service.notifications().empty());
    EXPECT_EQ(desktop->unread(), 1u) << "still unread";
  }
  EXPECT_FALSE(QSettings(settings_.filePath("quillmere.conf"), QSettings::IniFormat)
                   .value("notifications/enabled")
                   .toBool());
  auto again = MakeDesktop();
  EXPECT_FALSE(again->notifier().enabled());
  EXPECT_FALSE(Action(*again, "notifications")->isChecked());
  Action(*again, "notifications")->trigger();
  Publish("shown");
  ASSERT_TRUE(ProcessEventsUntil([&] { return service.notifications().size() == 1; }));
}

// No notification service on the bus: no warning, no wait, and a service that comes later is
// used.
TEST_F(DesktopTest, NoServiceIsNoError) {
  WarningCatcher warnings;
  auto desktop = MakeDesktop();
  WorkElsewhere();
  Publish("nobody listens");
  ASSERT_TRUE(ProcessEventsUntil([&] { return desktop->unread() == 1; }));
  ASSERT_TRUE(ProcessEventsUntil([&] { return desktop->notifier().callsInFlight() == 0; }));
  EXPECT_TRUE(WarningCatcher::caught().empty()) << WarningCatcher::caught().front();

  FakeNotificationService service(bus_.address());
  QTest::qWait(kInterval.count());
  Publish("now somebody does");
  ASSERT_TRUE(ProcessEventsUntil([&] { return service.notifications().size() == 1; }));
  EXPECT_EQ(service.notifications()[0].summary, "Quillmere: 2 条新消息");
  EXPECT_TRUE(WarningCatcher::caught().empty());
}

// A service that does not answer holds up nothing: the window thread goes on while the call
// waits, and later messages wait for the answer instead of stacking a second notification.
TEST_F(DesktopTest, ServiceThatHangsHoldsUpNothing) {
  FakeNotificationService service(bus_.address());
  service.Hold();
  auto desktop = MakeDesktop();
  WorkElsewhere();
  Publish("first");
  ASSERT_TRUE(ProcessEventsUntil([&] { return service.notifications().size() == 1; }));
  EXPECT_EQ(desktop->notifier().callsInFlight(), 1) << "the window thread is not waiting for it";
  Publish("second");
  ASSERT_TRUE(ProcessEventsUntil([&] { return desktop->unread() == 2; }));
  QTest::qWait(kInterval.count() + 100);
  EXPECT_EQ(service.notifications().size(), 1u);
  service.Release();
  ASSERT_TRUE(ProcessEventsUntil([&] { return service.notifications().size() == 2; }));
  EXPECT_EQ(service.notifications()[1].replacesId, 1u);
}

// The notification's default action brings the window back.
TEST_F(DesktopTest, ClickOnTheNotificationRaisesTheWindow) {
  FakeNotificationService service(bus_.address());
  auto desktop = MakeDesktop();
  WorkElsewhere();
  window_.showMinimized();
  Publish("come back");
  ASSERT_TRUE(ProcessEventsUntil([&] { return service.notifications().size() == 1; }));
  service.Invoke(99, "default");  // another program's notification
  QTest::qWait(100);
  EXPECT_FALSE(window_.isActiveWindow());
  service.Invoke(1, "default");
  ASSERT_TRUE(ProcessEventsUntil([&] { return window_.isActiveWindow(); }));
  EXPECT_FALSE(window_.isMinimized());
}

// A service that reads markup gets the text escaped; one that does not gets it as it is.
TEST_F(DesktopTest, MarkupInTheTextIsNeverMarkup) {
  struct Case {
    QStringList capabilities;
    QString body;
  } cases[] = {{{"body", "body-markup"}, "&lt;b&gt;bold&lt;/b&gt; &amp; co"},
               {{"body"}, "<b>bold</b> & co"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.capabilities.join(' ').toStdString());
    FakeNotificationService service(bus_.address(), c.capabilities);
    auto desktop = MakeDesktop();
    WorkElsewhere();
    Publish("<b>bold</b> & co");
    ASSERT_TRUE(ProcessEventsUntil([&] { return service.notifications().size() == 1; }));
    EXPECT_EQ(service.notifications()[0].body, c.body);
  }
}

TEST(NotificationBody, FirstCharactersNeverHalfOfOne) {
  EXPECT_EQ(NotificationBody("short", false), "short");
  EXPECT_EQ(NotificationBody("short", true), QString("short") + QChar(0x2026));
  EXPECT_EQ(NotificationBody("你好世界", false, 2), QString("你好") + QChar(0x2026));
  // U+1F600 is two UTF-16 units: counted as one character, never cut in two.
  EXPECT_EQ(NotificationBody("a\xF0\x9F\x98\x80"
                             "b",
                             false, 2),
            QString::fromUtf8("a\xF0\x9F\x98\x80") + QChar(0x2026));
}

// The tray's 启动 and 停止 are the buttons: enabled exactly when they are, and pressing them.
TEST_F(DesktopTest, TrayStartAndStopFollowTheButtons) {
  auto desktop = MakeDesktop();
  QAction* start = Action(*desktop, "startService");
  QAction* stop = Action(*desktop, "stopService");
  ASSERT_NE(start, nullptr);
  ASSERT_NE(stop, nullptr);
  auto* startButton = window_.findChild<QPushButton*>("按钮_启动");
  auto* stopButton = window_.findChild<QPushButton*>("按钮_停止");
  for (const ServiceState state :
       {kServiceStarting, kServiceStarted, kServiceStopping, kServiceStopped}) {
    SCOPED_TRACE(state);
    window_.SetServiceState(state);
    EXPECT_EQ(start->isEnabled(), startButton->isEnabled());
    EXPECT_EQ(stop->isEnabled(), stopButton->isEnabled());
  }
  EXPECT_FALSE(desktop->tray().serving());
  EXPECT_TRUE(desktop->tray().toolTip().contains("已停止"));
  const QImage stopped = desktop->tray().icon().pixmap(32, 32).toImage();
  ASSERT_FALSE(stopped.isNull()) << "the icon is built in";
  const QRgb middle = stopped.pixel(16, 16);
  EXPECT_TRUE(qRed(middle) == qGreen(middle) && qGreen(middle) == qBlue(middle)) << "grey";

  start->trigger();
  EXPECT_EQ(window_.serviceState(), kServiceStarted);
  EXPECT_FALSE(start->isEnabled());
  EXPECT_TRUE(stop->isEnabled());
  EXPECT_TRUE(desktop->tray().serving());
  EXPECT_TRUE(desktop->tray().toolTip().contains("正在服务：192.0.2.1:12345"));
  const QRgb serving = desktop->tray().icon().pixmap(32, 32).toImage().pixel(16, 16);
  EXPECT_FALSE(qRed(serving) == qGreen(serving) && qGreen(serving) == qBlue(serving)) << "colour";
  start->trigger();  // disabled: nothing
  EXPECT_EQ(window_.serviceState(), kServiceStarted);

  stop->trigger();
  EXPECT_EQ(window_.serviceState(), kServiceStopped);
  EXPECT_TRUE(start->isEnabled());
  EXPECT_FALSE(stop->isEnabled());

  starts_ = false;  // a failed start leaves 启动 enabled, as the button does
  start->trigger();
  EXPECT_EQ(window_.serviceState(), kServiceStopped);
  EXPECT_TRUE(start->isEnabled());
}

TEST_F(DesktopTest, TrayShowsTheWindowAndQuits) {
  auto desktop = MakeDesktop();
  const QStringList names = [&] {
    QStringList list;
    for (QAction* action : desktop->tray().menu()->actions()) {
      if (!action->isSeparator()) list << action->objectName() + "=" + action->text();
    }
    return list;
  }();
  EXPECT_EQ(names, (QStringList{"showWindow=显示窗口", "startService=启动", "stopService=停止",
                                "openHistory=历史记录…", "notifications=新消息通知", "quit=退出"}));

  window_.hide();
  Action(*desktop, "showWindow")->trigger();
  ASSERT_TRUE(ProcessEventsUntil([&] { return window_.isVisible() && window_.isActiveWindow(); }));
  EXPECT_EQ(window_.geometry(), QRect(50, 50, 359, 192)) << "the window as it was";

  Action(*desktop, "quit")->trigger();
  EXPECT_FALSE(window_.isVisible());
  EXPECT_EQ(teardowns_, 1) << "closed as the user closes it";
}

// 历史记录… in the tray and in the list's menu open one history window, which never keeps the
// program running.
TEST_F(DesktopTest, HistoryWindowFromTheTray) {
  auto without = MakeDesktop();
  EXPECT_FALSE(Action(*without, "openHistory")->isEnabled()) << "no history kept";
  without.reset();

  FakeHistory history(3);
  auto desktop = MakeDesktop(history.Factory());
  QAction* open = Action(*desktop, "openHistory");
  ASSERT_TRUE(open->isEnabled());
  open->trigger();
  HistoryWindow* window = desktop->historyWindow();
  ASSERT_NE(window, nullptr);
  EXPECT_TRUE(window->isVisible());
  EXPECT_FALSE(window->testAttribute(Qt::WA_QuitOnClose));
  ASSERT_TRUE(ProcessEventsUntil([&] { return window->model()->rowCount() == 3; }));

  window->close();
  history.SetCount(5);
  emit window_.outputList()->HistoryRequested();  // the list's context menu
  EXPECT_EQ(desktop->historyWindow(), window) << "the same window again";
  EXPECT_TRUE(window->isVisible());
  ASSERT_TRUE(ProcessEventsUntil([&] { return window->model()->rowCount() == 5; }))
      << "what came meanwhile is shown";

  // Commits while it is open, told from the store's writer thread, come in at the top.
  history.SetCount(7);
  std::thread([&] {
    desktop->HistoryCommitted();
    desktop->HistoryCommitted();
  }).join();
  ASSERT_TRUE(ProcessEventsUntil([&] { return window->model()->rowCount() == 7; }));
  EXPECT_EQ(window->model()->At(0).id, 7);
}

// English for English locales; the main window keeps its own texts in every language.
TEST_F(DesktopTest, EnglishTextsLeaveTheWindowAsItIs) {
  QTranslator english;
  ASSERT_TRUE(
      english.load(QLocale(QLocale::English, QLocale::UnitedStates), "quillmere", "_", ":/i18n"));
  QCoreApplication::installTranslator(&english);
  auto desktop = MakeDesktop();
  QCoreApplication::removeTranslator(&english);
  EXPECT_EQ(Action(*desktop, "startService")->text(), "Start");
  EXPECT_EQ(Action(*desktop, "openHistory")->text(), "History…");
  EXPECT_EQ(Action(*desktop, "quit")->text(), "Quit");
  EXPECT_EQ(window_.windowTitle(), "QuillmereV1.0  Beta");
  EXPECT_EQ(window_.findChild<QPushButton*>("按钮_启动")->text(), "启动");
  EXPECT_EQ(window_.findChild<QPushButton*>("按钮_停止")->text(), "停止");
  EXPECT_FALSE(QTranslator().load(QLocale(QLocale::German), "quillmere", "_", ":/i18n"))
      << "other languages keep the built-in Chinese";
}

}  // namespace
}  // namespace quillmere
