/*
 * Ties the main window to a tray icon, a notifier and a history window made on demand, counting
 * the messages that arrive while the window is not active. Each batch from MessageFeed::Arrived
 * goes through OnMessages into the unread count, the tray's tooltip and the notifier; the event
 * filter on the window sets the count back to 0 and withdraws the notification once the window
 * becomes active. The notification choice is read from QSettings when constructed and written back
 * on every toggle. HistoryCommitted may be called from any thread and folds a burst of commits
 * into one queued ShowNewHistory on the window thread.
 */
#include "app/desktop.h"

#include <QCoreApplication>
#include <QEvent>
#include <QLibraryInfo>
#include <QLocale>
#include <QMetaObject>
#include <QSettings>
#include <QThread>
#include <QTranslator>
#include <utility>

#include "app/history_window.h"
#include "app/message_feed.h"
#include "app/output_list.h"
#include "app/tray_icon.h"

namespace quillmere {
namespace {

const QString kNotificationsKey = QStringLiteral("notifications/enabled");

}  // namespace

// An empty settingsFile gives QSettings with organisation and application "quillmere" in the
// native format; otherwise the given path is opened as an INI file.
Desktop::Desktop(MainWindow& window, DesktopSetup setup, QObject* parent)
    : QObject(parent),
      window_(window),
      setup_(std::move(setup)),
      settings_(setup_.settingsFile.isEmpty()
                    ? std::make_unique<QSettings>(QStringLiteral("quillmere"),
                                                  QStringLiteral("quillmere"))
                    : std::make_unique<QSettings>(setup_.settingsFile, QSettings::IniFormat)),
      feed_(new MessageFeed(this)),
      tray_(new TrayIcon(window, this)),
      notifier_(new DesktopNotifier(setup_.busAddress, setup_.notificationInterval, this)) {
  // On when the key is absent; the same value goes to the notifier and to the tray's check mark so
  // they agree from the start.
  const bool notify = settings_->value(kNotificationsKey, true).toBool();
  notifier_->SetEnabled(notify);
  tray_->SetNotificationsChecked(notify);
  // True when a HistoryReaderFactory was set; without one, both the tray and the output list
  // disable their history entries.
  const bool history = static_cast<bool>(setup_.history);
  tray_->SetHistoryAvailable(history);
  window_.outputList()->SetHistoryAvailable(history);

  connect(feed_, &MessageFeed::Arrived, this, &Desktop::OnMessages);
  connect(tray_, &TrayIcon::HistoryRequested, this, &Desktop::OpenHistory);
  connect(tray_, &TrayIcon::NotificationsToggled, this, &Desktop::SetNotificationsEnabled);
  connect(window_.outputList(), &OutputList::HistoryRequested, this, &Desktop::OpenHistory);
  // A click on the notification's default action raises the main window.
  connect(notifier_, &DesktopNotifier::Activated, this, [this] { TrayIcon::RaiseWindow(window_); });
  connect(&window_, &MainWindow::ServiceStateChanged, this, [this](ServiceState state) {
    // The address is asked again on each start, and only when an address function was given.
    if (state == kServiceStarted && setup_.address) tray_->SetAddress(setup_.address());
  });
  // The filter feeds eventFilter with the window's activation changes; the destructor removes it,
  // since the window outlives this object.
  window_.installEventFilter(this);
  tray_->Show();
}

Desktop::~Desktop() {
  window_.removeEventFilter(this);
}

void Desktop::OnMessages(std::uint64_t count, std::shared_ptr<const ReceivedMessage> latest) {
  Q_ASSERT(QThread::currentThread() == thread());
  // While the user looks at the window, messages are neither counted nor notified.
  if (window_.isActiveWindow()) return;  // seen as they come
  // For example, 2 unread and a batch of 3 gives 5, and the notifier is told 5 with the batch's
  // newest message.
  SetUnread(unread_ + count);
  notifier_->Show(unread_, std::move(latest));
}

void Desktop::SetUnread(std::uint64_t unread) {
  unread_ = unread;
  tray_->SetUnread(unread_);
}

bool Desktop::eventFilter(QObject* watched, QEvent* event) {
  // ActivationChange comes both when the window gains and when it loses activation; the
  // isActiveWindow test keeps only the gain.
  if (watched == &window_ && event->type() == QEvent::ActivationChange &&
      window_.isActiveWindow()) {
    SetUnread(0);
    notifier_->Withdraw();
  }
  // The event is passed on in every case: watching never swallows it.
  return QObject::eventFilter(watched, event);
}

void Desktop::OpenHistory() {
  if (!setup_.history) return;
  // Made on first use from the factory; a later open of a hidden window first reads what was
  // committed meanwhile, because ShowNewHistory updates only a visible window.
  if (!history_) {
    history_ = std::make_unique<HistoryWindow>(setup_.history);
  } else if (history_->isHidden()) {
    history_->ShowNewMessages();
  }
  TrayIcon::RaiseWindow(*history_);
}

void Desktop::SetNotificationsEnabled(bool enabled) {
  notifier_->SetEnabled(enabled);
  tray_->SetNotificationsChecked(enabled);
  settings_->setValue(kNotificationsKey, enabled);
  // sync writes the choice at once instead of waiting for QSettings to do it later.
  settings_->sync();
}

void InstallTranslations() {
  // Parented to the application so it lives as long as it does; deleted explicitly when loading
  // fails.
  auto* ours = new QTranslator(QCoreApplication::instance());
  // quillmere_en for en_US, en_GB, …; no file for other languages.
  if (ours->load(QLocale(), QStringLiteral("quillmere"), QStringLiteral("_"),
                 QStringLiteral(":/i18n"))) {
    QCoreApplication::installTranslator(ours);
    return;
  }
  delete ours;
  // Our texts stay Chinese: Qt's own (the file dialog's buttons) follow them when Debian's
  // qt6-translations-l10n is installed.
  auto* qt = new QTranslator(QCoreApplication::instance());
  // Qt's own Chinese texts from the system translations folder; when that file is missing nothing
  // is installed.
  if (qt->load(QLocale(QLocale::Chinese, QLocale::China), QStringLiteral("qtbase"),
               QStringLiteral("_"), QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
    QCoreApplication::installTranslator(qt);
  } else {
    delete qt;
  }
}

void Desktop::HistoryCommitted() {
  // exchange returns the previous flag, so only the first commit of a burst queues an update; the
  // rest return at once.
  if (historyUpdateQueued_.exchange(true)) return;  // one is on its way
  QMetaObject::invokeMethod(this, &Desktop::ShowNewHistory, Qt::QueuedConnection);
}

void Desktop::ShowNewHistory() {
  Q_ASSERT(QThread::currentThread() == thread());
  // Cleared before reading, so a commit that arrives while ShowNewMessages runs queues another
  // update instead of being lost.
  historyUpdateQueued_ = false;
  if (history_ && history_->isVisible()) history_->ShowNewMessages();
}

}  // namespace quillmere
