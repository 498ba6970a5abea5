/*
 * Writes history messages to a file, as CSV records or as JSON lines. ExportHistory pages through
 * a reader newest first, each page starting below the last id of the page before. Each page is
 * appended to a QSaveFile, and that file is committed only after every page has been written.
 * HistoryExport runs ExportHistory on a thread of its own, with a reader from its factory, and
 * posts Progress and Finished back, queued, to the object's thread. The shared cancel_ flag is set
 * by the destructor, which then waits for the thread.
 */
#include "app/history_export.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMetaObject>
#include <QSaveFile>
#include <QThread>
#include <exception>
#include <utility>

namespace quillmere {
namespace {

// The local time of `receivedMs` with its offset: "2024-05-01T14:03:07.123+08:00".
QString IsoTime(std::int64_t receivedMs) {
  const QDateTime local = QDateTime::fromMSecsSinceEpoch(receivedMs);
  // The time is re-expressed at a fixed offset equal to the local one, so the ISO text ends in
  // that offset.
  return local.toOffsetFromUtc(local.offsetFromUtc()).toString(Qt::ISODateWithMs);
}

void AppendCsvField(QByteArray& record, const QByteArray& field) {
  // A comma separates the field from whatever the record already holds.
  if (!record.isEmpty()) record += ',';
  if (field.contains(',') || field.contains('"') || field.contains('\r') || field.contains('\n')) {
    QByteArray quoted = field;
    // Inner quotes are doubled before the field is wrapped, e.g. say "hi" becomes "say ""hi""".
    quoted.replace('"', "\"\"");
    record += '"' + quoted + '"';
  } else {
    record += field;
  }
}

// "cannot write PATH: REASON", in the user's language.
std::string CannotWrite(const QString& path, const QSaveFile& file) {
  return QCoreApplication::translate("quillmere::HistoryExport", "无法写入 %1：%2")
      .arg(path, file.errorString())
      .toStdString();
}

// A field a spreadsheet would read as a formula gets a ' in front.
QByteArray Defused(const std::string& text) {
  QByteArray field = QByteArray::fromStdString(text);
  // E.g. "=SUM(A1)" becomes "'=SUM(A1)". An empty field stays empty.
  if (!field.isEmpty() && QByteArrayView("=+-@\t\r").contains(field.front())) field.prepend('\'');
  return field;
}

}  // namespace

QByteArray CsvHeader() {
  return "id,time,received_ms,sender,port,method,scheme,message,truncated,size\r\n";
}

QByteArray CsvRecord(const StoredMessage& message) {
  QByteArray record;
  AppendCsvField(record, QByteArray::number(message.id));
  AppendCsvField(record, IsoTime(message.receivedMs).toUtf8());
  AppendCsvField(record, QByteArray::number(message.receivedMs));
  AppendCsvField(record, Defused(message.peerAddress));
  AppendCsvField(record, QByteArray::number(message.peerPort));
  AppendCsvField(record, Defused(message.method));
  AppendCsvField(record, Defused(message.scheme));
  AppendCsvField(record, Defused(message.text));
  AppendCsvField(record, message.truncated ? "true" : "false");
  // The cast picks the QByteArray::number overload for an unsigned 64-bit value.
  AppendCsvField(record, QByteArray::number(static_cast<qulonglong>(message.size)));
  return record + "\r\n";
}

QByteArray JsonLine(const StoredMessage& message) {
  QJsonObject object{
      {QStringLiteral("id"), static_cast<qint64>(message.id)},
      {QStringLiteral("time"), IsoTime(message.receivedMs)},
      {QStringLiteral("receivedMs"), static_cast<qint64>(message.receivedMs)},
      {QStringLiteral("sender"), QString::fromStdString(message.peerAddress)},
      {QStringLiteral("port"), message.peerPort},
      {QStringLiteral("method"), QString::fromStdString(message.method)},
      {QStringLiteral("scheme"), QString::fromStdString(message.scheme)},
      {QStringLiteral("message"), QString::fromStdString(message.text)},
      {QStringLiteral("truncated"), message.truncated},
      {QStringLiteral("size"), static_cast<qint64>(message.size)},
  };
  // The runLogStamp key is present only when the message has one.
  if (message.runLogStamp) {
    object.insert(QStringLiteral("runLogStamp"), static_cast<qint64>(*message.runLogStamp));
  }
  // Compact output escapes line breaks inside strings, so each object stays on a single line.
  return QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n';
}

std::int64_t ExportHistory(HistoryReader& reader, MessageQuery query, ExportFormat format,
                           const QString& path, const std::atomic<bool>& cancel,
                           const std::function<void(std::uint64_t)>& progress, std::string& error,
                           std::size_t pageRows) {
  QSaveFile file(path);
  if (!file.open(QIODevice::WriteOnly)) {
    error = CannotWrite(path, file);
    return -1;
  }
  // The header goes out before the first page, so a query with no matches still leaves a file with
  // the header line.
  if (format == ExportFormat::kCsv) file.write(CsvHeader());
  // The caller's order and paging are replaced: the export always walks from the newest message
  // down, by id.
  query.order = MessageQuery::Order::kNewestFirst;
  query.afterId.reset();
  query.beforeId.reset();
  query.limit = pageRows;
  std::uint64_t written = 0;
  std::vector<StoredMessage> rows;
  for (;;) {
    // Cancellation is checked only between pages, so one page may still be read after the flag is
    // set.
    if (cancel.load(std::memory_order_relaxed)) {
      error = QCoreApplication::translate("quillmere::HistoryExport", "导出已取消").toStdString();
      return -1;  // QSaveFile discards what it wrote
    }
    rows.clear();
    if (!reader.Find(query, rows, error)) return -1;
    QByteArray chunk;
    for (const StoredMessage& message : rows) {
      chunk += format == ExportFormat::kCsv ? CsvRecord(message) : JsonLine(message);
    }
    // A short write means the disk or the file failed, and the export ends with nothing committed.
    if (file.write(chunk) != chunk.size()) {
      error = CannotWrite(path, file);
      return -1;
    }
    written += rows.size();
    if (progress) progress(written);
    // A short page is the last one. E.g. 2500 rows with pageRows 1000 gives pages of 1000, 1000
    // and 500. With exactly 3000 rows, one more Find returns 0 rows and ends the loop.
    if (rows.size() < pageRows) break;
    query.beforeId = rows.back().id;
  }
  // commit puts the file in place at `path`. Before this point, `path` is untouched.
  if (!file.commit()) {
    error = CannotWrite(path, file);
    return -1;
  }
  return static_cast<std::int64_t>(written);
}

HistoryExport::HistoryExport(HistoryReaderFactory factory, MessageQuery query, ExportFormat format,
                             QString path, QObject* parent)
    : QObject(parent),
      factory_(std::move(factory)),
      query_(std::move(query)),
      format_(format),
      path_(std::move(path)) {}

HistoryExport::~HistoryExport() {
  // The export stops at its next page check. The wait keeps the thread from using `this` after the
  // object is gone.
  cancel_.store(true, std::memory_order_relaxed);
  if (thread_ != nullptr) thread_->wait();
}

void HistoryExport::Start() {
  // A second Start does nothing.
  if (thread_ != nullptr) return;
  thread_ = QThread::create([this] {
    std::string error;
    std::int64_t written = -1;
    try {
      // Without a factory, or when it fails, `reader` is null and `error` receives a fallback
      // text.
      std::unique_ptr<HistoryReader> reader = factory_ ? factory_(error) : nullptr;
      if (!reader) {
        if (error.empty()) error = tr("无法打开历史记录").toStdString();
      } else {
        written = ExportHistory(
            *reader, query_, format_, path_, cancel_,
            [this](std::uint64_t rows) {
              // Posted from the export thread to the object's thread for each page.
              QMetaObject::invokeMethod(
                  this, [this, rows] { emit Progress(rows); }, Qt::QueuedConnection);
            },
            error);
      }
    } catch (const std::exception& problem) {
      written = -1;
      error = problem.what();
    }
    // Queued: the object outlives the thread (its destructor waits for it).
    QMetaObject::invokeMethod(
        this,
        [this, written, error = QString::fromStdString(error)] {
          // On failure, `rows` is 0 and `error` is set. On success, `error` is empty.
          emit Finished(written < 0 ? 0 : written, written < 0 ? error : QString());
        },
        Qt::QueuedConnection);
  });
  // As a child, the thread is deleted with the object, after the destructor has waited for it.
  thread_->setParent(this);
  thread_->setObjectName(QStringLiteral("history export"));
  thread_->start();
}

}  // namespace quillmere
