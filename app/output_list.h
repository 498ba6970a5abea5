// The output list 列表框_输出: shows AppendOutput's lines in the window, with a context menu.
#ifndef QUILLMERE_APP_OUTPUT_LIST_H
#define QUILLMERE_APP_OUTPUT_LIST_H

#include <QElapsedTimer>
#include <QListWidget>
#include <QTimer>

class QMenu;

#include "app/output_backlog.h"

namespace quillmere {

/// A list of output lines, newest last, always scrolled to the newest. An append to a list holding
/// more than 100 items clears it first. Lines from other threads are queued in a backlog and shown
/// in batches on the window thread, with the same result as appending them one at a time; under a
/// stream of lines the list is updated at most every kDrainIntervalMs, so the window's drawing
/// does not grow with the rate of messages. Typing C or c into the list clears it. Window thread
/// only, except consumer().Append.
class OutputList : public QListWidget {
  Q_OBJECT

 public:
  explicit OutputList(QWidget* parent = nullptr);
  /// Stops receiving AppendOutput's lines (waiting for appends in progress) before it goes.
  ~OutputList() override;

  /// Makes this list the consumer of AppendOutput until it is destroyed or another is installed.
  void InstallAsOutput();

  /// The shortest time between two updates from the backlog (a display frame or so).
  static constexpr int kDrainIntervalMs = 15;

  /// The queue this list shows; its Append is safe from any thread and wakes the list once per
  /// batch with a queued call to Drain.
  OutputConsumer& consumer() { return backlog_; }

  /// Shows every queued line now: applies the cap and scrolls to the newest. Runs by itself on
  /// the window thread after lines arrive; call it directly to show them without an event loop.
  void Drain();

  /// Removes every item. Lines queued before the call are dropped too, so none appears after it.
  void ClearOutput();

  /// Enables the context menu's 历史记录… (off until the program has a history to show).
  void SetHistoryAvailable(bool available) { historyAvailable_ = available; }

  /// The context menu for `item` (null: no line under the pointer), parented to the list and
  /// deleted when it closes: 复制 (the line as text to the clipboard; disabled without a line),
  /// 清空 (ClearOutput, as typing C does), 历史记录… (emits HistoryRequested). Its actions carry
  /// the object names copyLine, clearList and openHistory.
  QMenu* CreateContextMenu(QListWidgetItem* item);

 signals:
  /// The context menu's 历史记录… was chosen.
  void HistoryRequested();

 protected:
  /// C or c (without Ctrl, Alt or Meta) clears the list; other keys keep their usual meaning.
  void keyPressEvent(QKeyEvent* event) override;
  /// Pops up CreateContextMenu for the line under the pointer (or the current line when the
  /// menu key opened it), without a nested event loop.
  void contextMenuEvent(QContextMenuEvent* event) override;

 private:
  /// Drain, or, when the last one was less than kDrainIntervalMs ago, Drain once that much time
  /// has passed. Runs queued on the window thread when lines arrive.
  void DrainSoon();

  OutputBacklog backlog_;
  QTimer drainTimer_;         // single shot: the postponed Drain
  QElapsedTimer sinceDrain_;  // since the last Drain; invalid before the first
  bool historyAvailable_ = false;
};

}  // namespace quillmere

#endif  // QUILLMERE_APP_OUTPUT_LIST_H
