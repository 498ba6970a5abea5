#include "app/history_model.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QMetaObject>
#include <QThread>
#include <algorithm>
#include <atomic>
#include <exception>
#include <utility>

namespace quillmere {
namespace {

// What a cell shows of a message: its first `maxChars` characters on one line (tabs and line
// breaks as blanks), then "…" when there is more. Decodes only the start of a long message.
QString OneLine(const std::string& text, bool truncated, int maxChars) {
  // maxChars characters take at most 4 bytes each; a character cut at the end lies beyond them.
  const std::size_t prefix = std::min(text.size(), static_cast<std::size_t>(maxChars) * 4 + 4);
  QString line = QString::fromUtf8(text.data(), static_cast<qsizetype>(prefix));
  bool more = prefix < text.size() || truncated;
  qsizetype end = 0;
  int characters = 0;
  while (end < line.size() && characters < maxChars) {
    end += line.at(end).isHighSurrogate() && end + 1 < line.size() ? 2 : 1;
    ++characters;
  }
  if (end < line.size()) more = true;
  line.truncate(end);
  for (QChar& c : line) {
    if (c == QLatin1Char('\t') || c == QLatin1Char('\r') || c == QLatin1Char('\n')) c = u' ';
  }
  if (more) line += QChar(0x2026);
  return line;
}

}  // namespace

// Owns the reader; lives on the model's reader thread, where every call runs.
class HistoryModel::Worker : public QObject {
 public:
  explicit Worker(HistoryReaderFactory factory) : factory_(std::move(factory)) {}

  /// Reader thread: the rows of `query`, or the problem. Opens the reader on first use and
  /// again after it could not be opened.
  void Find(const MessageQuery& query, std::vector<StoredMessage>& rows, std::string& error) {
    try {
      if (!reader_) {
        if (factory_) reader_ = factory_(error);
        if (!reader_) {
          if (error.empty()) {
            error = QCoreApplication::translate("quillmere::HistoryModel", "无法打开历史记录")
                        .toStdString();
          }
          return;
        }
      }
      if (!reader_->Find(query, rows, error)) rows.clear();
    } catch (const std::exception& problem) {
      rows.clear();
      error = problem.what();
    }
  }

  /// Reader thread, as it ends.
  void Close() { reader_.reset(); }

  /// The model's current generation, set on the window thread, read on the reader thread.
  std::atomic<std::uint64_t> latest{0};

 private:
  const HistoryReaderFactory factory_;
  std::unique_ptr<HistoryReader> reader_;
};

QString HistoryTimeText(std::int64_t receivedMs) {
  return QDateTime::fromMSecsSinceEpoch(receivedMs).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}

HistoryModel::HistoryModel(HistoryReaderFactory factory, QObject* parent)
    : QAbstractTableModel(parent),
      thread_(new QThread(this)),
      worker_(new Worker(std::move(factory))) {
  thread_->setObjectName(QStringLiteral("history reader"));
  worker_->moveToThread(thread_);
  // finished is emitted on the reader thread itself: the reader is closed where it was opened.
  connect(
      thread_, &QThread::finished, worker_, [worker = worker_] { worker->Close(); },
      Qt::DirectConnection);
  thread_->start();
  Request(Read::kOlder, CurrentQuery());
}

HistoryModel::~HistoryModel() {
  thread_->quit();
  thread_->wait();
  delete worker_;
}

int HistoryModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

int HistoryModel::columnCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : kColumnCount;
}

QVariant HistoryModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= rowCount()) return {};
  const Row& row = rows_[static_cast<std::size_t>(index.row())];
  const StoredMessage& message = row.message;
  if (role == Qt::DisplayRole) {
    switch (index.column()) {
      case kTime:
        return HistoryTimeText(message.receivedMs);
      case kSender:
        return QString::fromStdString(message.peerAddress);
      case kMethod:
        return QString::fromStdString(message.method);
      case kScheme:
        return QString::fromStdString(message.scheme);
      case kMessage:
        return row.cell;
      default:
        return {};
    }
  }
  if (role == Qt::ToolTipRole && index.column() == kMessage) {
    // Rich text the sender cannot write into: every character of the message escaped.
    const QString start = OneLine(message.text, message.truncated, 1000);
    return QStringLiteral("<p style='white-space:pre-wrap'>%1</p>").arg(start.toHtmlEscaped());
  }
  if (role == Qt::ToolTipRole && index.column() == kSender) {
    return QStringLiteral("%1 %2")
        .arg(QString::fromStdString(message.peerAddress))
        .arg(message.peerPort);
  }
  return {};
}

QVariant HistoryModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
  switch (section) {
    case kTime:
      return tr("时间");
    case kSender:
      return tr("发送者");
    case kMethod:
      return tr("方法");
    case kScheme:
      return tr("协议");
    case kMessage:
      return tr("消息");
    default:
      return {};
  }
}

bool HistoryModel::canFetchMore(const QModelIndex& parent) const {
  return !parent.isValid() && !inFlight_ && !exhausted_;
}

void HistoryModel::fetchMore(const QModelIndex& parent) {
  if (!canFetchMore(parent)) return;
  MessageQuery query = CurrentQuery();
  if (!rows_.empty()) query.beforeId = rows_.back().message.id;
  Request(Read::kOlder, std::move(query));
}

void HistoryModel::SetFilter(const QString& search, std::optional<std::string> method) {
  search_ = search;
  method_ = std::move(method);
  Refresh();
}

void HistoryModel::Refresh() {
  Q_ASSERT(QThread::currentThread() == thread());
  ++generation_;  // answers still on their way belong to the old result
  worker_->latest.store(generation_, std::memory_order_relaxed);
  inFlight_ = false;
  newerWanted_ = false;
  exhausted_ = false;
  problem_.clear();
  beginResetModel();
  rows_.clear();
  endResetModel();
  Request(Read::kOlder, CurrentQuery());
  emit StatusChanged();
}

void HistoryModel::FetchNewer() {
  Q_ASSERT(QThread::currentThread() == thread());
  if (inFlight_) {
    newerWanted_ = true;
    return;
  }
  if (rows_.empty()) {
    // Nothing held: the newest page is what is new.
    if (exhausted_) {
      exhausted_ = false;
      Request(Read::kOlder, CurrentQuery());
    }
    return;
  }
  MessageQuery query = CurrentQuery();
  query.afterId = rows_.front().message.id;
  query.order = MessageQuery::Order::kOldestFirst;
  Request(Read::kNewer, std::move(query));
}

MessageQuery HistoryModel::CurrentQuery() const {
  MessageQuery query;
  query.search = search_.toStdString();
  query.method = method_;
  query.limit = kPageRows;
  return query;
}

void HistoryModel::Request(Read kind, MessageQuery query) {
  inFlight_ = true;
  const std::uint64_t generation = generation_;
  QMetaObject::invokeMethod(
      worker_,
      [worker = worker_, model = this, generation, kind, query = std::move(query)] {
        // A filter replaced while this waited: its answer would be dropped, so it is not read
        // (a slow search does not hold up the next one more than once).
        if (generation != worker->latest.load(std::memory_order_relaxed)) return;
        std::vector<StoredMessage> rows;
        std::string error;
        worker->Find(query, rows, error);
        // The model outlives the thread: its destructor ends the thread before it goes.
        QMetaObject::invokeMethod(
            model,
            [model, generation, kind, rows = std::move(rows), error = std::move(error)]() mutable {
              model->OnFound(generation, kind, std::move(rows), std::move(error));
            },
            Qt::QueuedConnection);
      },
      Qt::QueuedConnection);
}

void HistoryModel::OnFound(std::uint64_t generation, Read kind, std::vector<StoredMessage> rows,
                           std::string error) {
  if (generation != generation_) return;
  inFlight_ = false;
  if (!error.empty()) {
    problem_ = QString::fromStdString(error);
    if (kind == Read::kOlder) exhausted_ = true;  // Refresh tries again
    emit StatusChanged();
    return;
  }
  problem_.clear();
  const auto toRow = [](StoredMessage& message) {
    QString cell = OneLine(message.text, message.truncated, kCellMaxChars);
    return Row{std::move(message), std::move(cell)};
  };
  if (kind == Read::kOlder) {
    exhausted_ = rows.size() < kPageRows;
    if (!rows.empty()) {
      const int first = rowCount();
      beginInsertRows({}, first, first + static_cast<int>(rows.size()) - 1);
      for (StoredMessage& message : rows) rows_.push_back(toRow(message));
      endInsertRows();
    }
  } else {
    if (rows.size() == kPageRows) newerWanted_ = true;  // more than a page arrived
    if (!rows.empty()) {
      // Oldest first from the reader; the table is newest first.
      std::vector<Row> added;
      added.reserve(rows.size());
      for (auto message = rows.rbegin(); message != rows.rend(); ++message) {
        added.push_back(toRow(*message));
      }
      beginInsertRows({}, 0, static_cast<int>(added.size()) - 1);
      rows_.insert(rows_.begin(), std::make_move_iterator(added.begin()),
                   std::make_move_iterator(added.end()));
      endInsertRows();
    }
  }
  if (std::exchange(newerWanted_, false)) FetchNewer();
  emit StatusChanged();
}

QString HistoryModel::RowsText(const std::vector<int>& rows) const {
  QString text;
  for (int row : rows) {
    if (row < 0 || row >= rowCount()) continue;
    const StoredMessage& message = At(row);
    QString body = QString::fromStdString(message.text);
    for (QChar& c : body) {
      if (c == QLatin1Char('\t') || c == QLatin1Char('\r') || c == QLatin1Char('\n')) c = u' ';
    }
    text += HistoryTimeText(message.receivedMs) + QLatin1Char('\t') +
            QString::fromStdString(message.peerAddress) + QLatin1Char('\t') +
            QString::fromStdString(message.method) + QLatin1Char('\t') +
            QString::fromStdString(message.scheme) + QLatin1Char('\t') + body + QLatin1Char('\n');
  }
  return text;
}

}  // namespace quillmere
