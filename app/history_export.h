// Export of a history result to a file, as CSV or as JSON lines.
#ifndef QUILLMERE_APP_HISTORY_EXPORT_H
#define QUILLMERE_APP_HISTORY_EXPORT_H

#include <QByteArray>
#include <QObject>
#include <QString>
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "app/history_model.h"
#include "history/history_store.h"

class QThread;

namespace quillmere {

enum class ExportFormat { kCsv, kJsonLines };

/// The CSV file's first line: id,time,received_ms,sender,port,method,scheme,message,truncated,
/// size, then CR LF.
QByteArray CsvHeader();

/// One message as a CSV record (RFC 4180: fields with a comma, quote, CR or LF quoted, quotes
/// doubled; CR LF at the end). `time` is the local time in ISO 8601 with its offset. A message
/// that starts with = + - @ tab or CR gets a ' in front, so a spreadsheet never runs a sender's
/// text as a formula; the JSON lines keep the text exactly. Pure but for the local time zone.
QByteArray CsvRecord(const StoredMessage& message);

/// One message as one line of JSON and LF: an object with id, time, receivedMs, sender, port,
/// method, scheme, message, truncated, size, and runLogStamp for a GET. Pure but for the time zone.
QByteArray JsonLine(const StoredMessage& message);

/// Every message matching `query` (its search, time, method, scheme and sender; its paging,
/// limit and order are replaced), newest first, read in pages of `pageRows`, written to `path`
/// in `format`. The file appears only when everything was written (QSaveFile). `progress`, when
/// given, is told the rows written after each page. Stops early with an error when `cancel` is
/// set. Returns the rows written, or -1 with `error` set (one line).
std::int64_t ExportHistory(HistoryReader& reader, MessageQuery query, ExportFormat format,
                           const QString& path, const std::atomic<bool>& cancel,
                           const std::function<void(std::uint64_t)>& progress, std::string& error,
                           std::size_t pageRows = 1000);

/// One export running on a thread of its own, with a reader of its own from the factory, so the
/// window goes on while a million rows are written. Its signals arrive queued on the thread
/// that started it (the window thread). Destroying it cancels the export and waits for the
/// thread (the file is then not written).
class HistoryExport : public QObject {
  Q_OBJECT

 public:
  HistoryExport(HistoryReaderFactory factory, MessageQuery query, ExportFormat format, QString path,
                QObject* parent = nullptr);
  ~HistoryExport() override;

  void Start();
  const QString& path() const { return path_; }

 signals:
  void Progress(quint64 rows);
  /// `rows` written; `error` empty on success.
  void Finished(qint64 rows, const QString& error);

 private:
  const HistoryReaderFactory factory_;
  const MessageQuery query_;
  const ExportFormat format_;
  const QString path_;
  std::atomic<bool> cancel_{false};
  QThread* thread_ = nullptr;
};

}  // namespace quillmere

#endif  // QUILLMERE_APP_HISTORY_EXPORT_H
