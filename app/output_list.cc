/*
 * Shows the lines of an OutputBacklog in a Qt list. An append on any thread queues the line, and
 * the first line of a batch posts DrainSoon to the window thread. DrainSoon drains at once, or
 * arms a single-shot timer so that drains stay at least kDrainIntervalMs apart. Drain takes the
 * batch, lets PlanAppends decide whether to clear and how many of the newest lines to add,
 * converts them from GBK and scrolls down. The context menu and the C key share ClearOutput.
 */
#include "app/output_list.h"

#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QMetaObject>

#include "text/codepage.h"

namespace quillmere {

OutputList::OutputList(QWidget* parent)
    : QListWidget(parent), backlog_([this] {
        // On the appending thread: a queued call, so it never waits for the window thread.
        QMetaObject::invokeMethod(this, &OutputList::DrainSoon, Qt::QueuedConnection);
      }) {
  drainTimer_.setSingleShot(true);
  drainTimer_.setTimerType(Qt::PreciseTimer);  // never early: the interval is a minimum
  connect(&drainTimer_, &QTimer::timeout, this, &OutputList::Drain);
  setSortingEnabled(false);
  setSelectionMode(QAbstractItemView::SingleSelection);
}

OutputList::~OutputList() {
  RemoveOutputConsumer(&backlog_);
}

void OutputList::InstallAsOutput() {
  SetOutputConsumer(&backlog_);
}

void OutputList::DrainSoon() {
  if (drainTimer_.isActive()) return;  // a Drain is due anyway
  // Before the first drain the timer is invalid and counts as a full interval, so the first batch
  // drains at once; a drain 6 ms ago instead arms the timer for 9 ms.
  const qint64 elapsed = sinceDrain_.isValid() ? sinceDrain_.elapsed() : kDrainIntervalMs;
  if (elapsed >= kDrainIntervalMs) {
    Drain();
  } else {
    drainTimer_.start(static_cast<int>(kDrainIntervalMs - elapsed));
  }
}

void OutputList::Drain() {
  // Stopping the timer when Drain is called directly keeps a postponed drain from running right
  // after it, and restarting sinceDrain_ makes the next DrainSoon wait the full interval.
  drainTimer_.stop();
  sinceDrain_.start();
  OutputBatch batch = backlog_.Take();
  if (batch.appended == 0) return;
  // plan.add never exceeds the lines the batch keeps, so the start iterator stays inside the
  // deque; for example, 50 items and 200 lines give a clear and then the newest 48 lines.
  const AppendPlan plan = PlanAppends(static_cast<std::size_t>(count()), batch.appended);
  if (plan.clearFirst) clear();
  for (auto line = batch.lines.end() - static_cast<std::ptrdiff_t>(plan.add);
       line != batch.lines.end(); ++line) {
    addItem(QString::fromStdString(GbkToUtf8(*line)));
  }
  scrollToBottom();
}

void OutputList::ClearOutput() {
  backlog_.Take();  // what was queued before the clear would be cleared with the rest
  clear();
}

QMenu* OutputList::CreateContextMenu(QListWidgetItem* item) {
  auto* menu = new QMenu(this);
  menu->setAttribute(Qt::WA_DeleteOnClose);

  QAction* copy = menu->addAction(tr("复制"));
  copy->setObjectName(QStringLiteral("copyLine"));
  copy->setEnabled(item != nullptr);
  if (item != nullptr) {
    // The text, not the item: the list may be cleared while the menu is open.
    connect(copy, &QAction::triggered, this,
            [text = item->text()] { QApplication::clipboard()->setText(text); });
  }

  QAction* clearList = menu->addAction(tr("清空"));
  clearList->setObjectName(QStringLiteral("clearList"));
  connect(clearList, &QAction::triggered, this, &OutputList::ClearOutput);

  menu->addSeparator();
  QAction* history = menu->addAction(tr("历史记录…"));
  history->setObjectName(QStringLiteral("openHistory"));
  history->setEnabled(historyAvailable_);
  connect(history, &QAction::triggered, this, &OutputList::HistoryRequested);
  return menu;
}

void OutputList::contextMenuEvent(QContextMenuEvent* event) {
  // A menu opened from the keyboard has no useful pointer position, so it uses the current item.
  QListWidgetItem* item = event->reason() == QContextMenuEvent::Keyboard
                              ? currentItem()
                              : itemAt(viewport()->mapFromGlobal(event->globalPos()));
  CreateContextMenu(item)->popup(event->globalPos());
  event->accept();
}

void OutputList::keyPressEvent(QKeyEvent* event) {
  // Ctrl, Alt and Meta are excluded so that shortcuts such as Ctrl+C still reach QListWidget,
  // while Shift is allowed so that a capital C also clears.
  const bool plainKey =
      (event->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier)) == 0;
  if (plainKey && (event->text() == QLatin1String("C") || event->text() == QLatin1String("c"))) {
    ClearOutput();
    event->accept();
    return;
  }
  QListWidget::keyPressEvent(event);
}

}  // namespace quillmere
