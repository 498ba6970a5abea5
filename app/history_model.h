// The history as a table for the history window: pages of the store read on a thread of the
// model's own, as the user scrolls.
#ifndef QUILLMERE_APP_HISTORY_MODEL_H
#define QUILLMERE_APP_HISTORY_MODEL_H

#include <QAbstractTableModel>
#include <QString>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "history/history_store.h"

class QThread;

namespace quillmere {

/// Opens a reader of the history for the calling thread; null with `error` set when it cannot.
/// Called on the thread that will use the reader.
using HistoryReaderFactory = std::function<std::unique_ptr<HistoryReader>(std::string& error)>;

/// The messages that match a search text and a method, newest first: time, sender, method,
/// scheme and message. The model holds the pages read so far; fetchMore asks for the next
/// kPageRows below the oldest row held (keyset paging on the id), so opening it over a million
/// stored messages reads one page. Every read runs on the model's reader thread, which opens its
/// own reader through the factory; answers come back queued, and an answer to a query that was
/// replaced since is dropped. One read is in flight at a time. Window thread only.
class HistoryModel : public QAbstractTableModel {
  Q_OBJECT

 public:
  enum Column { kTime, kSender, kMethod, kScheme, kMessage, kColumnCount };
  /// Rows read at a time.
  static constexpr std::size_t kPageRows = 100;
  /// The most characters of a message a cell shows (its tooltip shows more).
  static constexpr int kCellMaxChars = 300;

  /// Starts the reader thread and reads the first page of every message.
  explicit HistoryModel(HistoryReaderFactory factory, QObject* parent = nullptr);
  /// Waits for a read in progress, then ends the reader thread (the reader is closed there).
  ~HistoryModel() override;

  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
  QVariant headerData(int section, Qt::Orientation orientation,
                      int role = Qt::DisplayRole) const override;
  bool canFetchMore(const QModelIndex& parent) const override;
  void fetchMore(const QModelIndex& parent) override;

  /// Shows the messages containing `search` (empty: all) sent with `method` (unset: any),
  /// starting again from the newest.
  void SetFilter(const QString& search, std::optional<std::string> method);
  /// Reads the current filter's result again from the newest.
  void Refresh();
  /// Adds the messages stored since the newest row held, at the top (after new commits).
  void FetchNewer();

  /// The query of the current result, without paging (what an export writes).
  MessageQuery CurrentQuery() const;
  const StoredMessage& At(int row) const { return rows_.at(static_cast<std::size_t>(row)).message; }

  /// `rows` as text, one line each in the order given: time, sender, method, scheme and message
  /// separated by tabs, a tab, CR or LF in the message as a blank.
  QString RowsText(const std::vector<int>& rows) const;

  /// A read is in flight.
  bool loading() const { return inFlight_; }
  /// Every matching message is held.
  bool complete() const { return exhausted_; }
  /// The last read's problem (one line), empty when it succeeded.
  const QString& problem() const { return problem_; }

 signals:
  /// loading, complete or problem changed, or rows arrived.
  void StatusChanged();

 private:
  enum class Read { kOlder, kNewer };
  class Worker;

  /// Sends `query` to the reader thread, tagged with the current generation.
  void Request(Read kind, MessageQuery query);
  /// An answer from the reader thread, queued to the window thread.
  void OnFound(std::uint64_t generation, Read kind, std::vector<StoredMessage> rows,
               std::string error);

  struct Row {
    StoredMessage message;
    QString cell;  // what the message column shows
  };

  QThread* thread_;
  Worker* worker_;  // lives on thread_; deleted after it ends
  QString search_;
  std::optional<std::string> method_;
  std::vector<Row> rows_;         // newest first
  std::uint64_t generation_ = 0;  // raised by every new filter: older answers are dropped
  bool inFlight_ = false;
  bool exhausted_ = false;
  bool newerWanted_ = false;  // FetchNewer while a read was in flight
  QString problem_;
};

/// The local time of `receivedMs` as "2024-05-01 14:03:07".
QString HistoryTimeText(std::int64_t receivedMs);

}  // namespace quillmere

#endif  // QUILLMERE_APP_HISTORY_MODEL_H
