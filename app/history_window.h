// The history window (历史记录): the stored messages in a table, with search, a method filter,
// copy and export.
#ifndef QUILLMERE_APP_HISTORY_WINDOW_H
#define QUILLMERE_APP_HISTORY_WINDOW_H

#include <QPointer>
#include <QTimer>
#include <QWidget>

#include "app/history_export.h"
#include "app/history_model.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTableView;

namespace quillmere {

/// A window over a HistoryModel: a search box (applied a moment after typing stops, or at Enter),
/// a method filter (all, GET, POST), 刷新, the table (rows selectable, more read as it scrolls),
/// a status line, 复制 (also Ctrl+C: the selected rows as text to the clipboard) and 导出… (a file
/// dialog, then the whole current result written as CSV or JSON lines on a thread of its own).
/// Its controls carry the object names search, methodFilter, refresh, table, status, copyRows and
/// export. Closing it does not end the program. Window thread only.
class HistoryWindow : public QWidget {
  Q_OBJECT

 public:
  /// The time the search box waits after the last key before it searches.
  static constexpr int kSearchDelayMs = 300;

  explicit HistoryWindow(HistoryReaderFactory factory, QWidget* parent = nullptr);
  ~HistoryWindow() override;

  HistoryModel* model() const { return model_; }

  /// 复制: the selected rows (HistoryModel::RowsText, in table order) to the clipboard.
  void CopySelection();
  /// 导出…: the save dialog (window-modal, no nested event loop); the file chosen is exported in
  /// the format of the filter chosen (CSV by default).
  void ChooseExportFile();
  /// Exports the current result to `path` now. Ignored while an export runs.
  void ExportTo(const QString& path, ExportFormat format);
  /// Reads what was stored since the newest row shown (the store committed more).
  void ShowNewMessages() { model_->FetchNewer(); }

 signals:
  /// An export ended: `rows` written, or `error` (one line) when it failed.
  void ExportFinished(qint64 rows, const QString& error);

 private:
  void ApplyFilter();
  void UpdateStatus();

  const HistoryReaderFactory factory_;
  HistoryModel* model_;
  QLineEdit* search_;
  QComboBox* method_;
  QTableView* table_;
  QLabel* status_;
  QPushButton* export_;
  QTimer searchDelay_;
  QPointer<HistoryExport> exportJob_;
  QString exportStatus_;  // the last export's outcome, shown beside the model's status
};

}  // namespace quillmere

#endif  // QUILLMERE_APP_HISTORY_WINDOW_H
