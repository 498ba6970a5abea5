/*
 * Builds the history window over a HistoryModel and routes user actions to it. The search box and
 * method list reach the model's SetFilter through ApplyFilter, the refresh button calls Refresh,
 * and the model's StatusChanged redraws the status line. Copying reads the selected rows back
 * through RowsText. Exporting hands the model's CurrentQuery and the same reader factory to a
 * HistoryExport job. At most one job runs at a time, held in a guarded pointer that is cleared
 * when it finishes, and its progress text is appended to the model's status.
 */
#include "app/history_window.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableView>
#include <QThread>
#include <QVBoxLayout>
#include <algorithm>
#include <utility>

namespace quillmere {

// factory_ is declared before model_, so it is filled before the model copies it. The window keeps
// its own copy because each export opens a fresh reader through it.
HistoryWindow::HistoryWindow(HistoryReaderFactory factory, QWidget* parent)
    : QWidget(parent), factory_(std::move(factory)), model_(new HistoryModel(factory_, this)) {
  setWindowTitle(tr("历史记录 - Quillmere"));
  setAttribute(Qt::WA_QuitOnClose, false);  // only closing the main window ends the program
  resize(900, 520);

  search_ = new QLineEdit(this);
  search_->setObjectName(QStringLiteral("search"));
  search_->setPlaceholderText(tr("搜索消息"));
  search_->setClearButtonEnabled(true);
  method_ = new QComboBox(this);
  method_->setObjectName(QStringLiteral("methodFilter"));
  // The first entry carries no data, so its currentData() is an empty string, which ApplyFilter
  // turns into an unset method; GET and POST carry their own text.
  method_->addItem(tr("全部方法"));
  method_->addItem(QStringLiteral("GET"), QStringLiteral("GET"));
  method_->addItem(QStringLiteral("POST"), QStringLiteral("POST"));
  auto* refresh = new QPushButton(tr("刷新"), this);
  refresh->setObjectName(QStringLiteral("refresh"));

  table_ = new QTableView(this);
  table_->setObjectName(QStringLiteral("table"));
  table_->setModel(model_);
  table_->setSelectionBehavior(QAbstractItemView::SelectRows);
  table_->setSelectionMode(QAbstractItemView::ExtendedSelection);
  table_->setWordWrap(false);
  table_->setAlternatingRowColors(true);
  table_->verticalHeader()->hide();
  table_->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);  // no row measured alone
  table_->verticalHeader()->setDefaultSectionSize(table_->fontMetrics().height() + 8);
  table_->horizontalHeader()->setStretchLastSection(true);
  table_->setColumnWidth(HistoryModel::kTime, 150);
  table_->setColumnWidth(HistoryModel::kSender, 110);
  table_->setColumnWidth(HistoryModel::kMethod, 60);
  table_->setColumnWidth(HistoryModel::kScheme, 60);

  status_ = new QLabel(this);
  status_->setObjectName(QStringLiteral("status"));
  auto* copy = new QPushButton(tr("复制"), this);
  copy->setObjectName(QStringLiteral("copyRows"));
  export_ = new QPushButton(tr("导出…"), this);
  export_->setObjectName(QStringLiteral("export"));

  auto* top = new QHBoxLayout;
  top->addWidget(search_, 1);
  top->addWidget(method_);
  top->addWidget(refresh);
  auto* bottom = new QHBoxLayout;
  bottom->addWidget(status_, 1);
  bottom->addWidget(copy);
  bottom->addWidget(export_);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(top);
  layout->addWidget(table_, 1);
  layout->addLayout(bottom);

  auto* copyKey = new QAction(this);
  copyKey->setShortcut(QKeySequence::Copy);
  // The shortcut is active only while the table or a child of it has focus, so Ctrl+C in the
  // search box still copies that box's text.
  copyKey->setShortcutContext(Qt::WidgetWithChildrenShortcut);
  table_->addAction(copyKey);
  connect(copyKey, &QAction::triggered, this, &HistoryWindow::CopySelection);
  connect(copy, &QPushButton::clicked, this, &HistoryWindow::CopySelection);
  connect(export_, &QPushButton::clicked, this, &HistoryWindow::ChooseExportFile);
  connect(refresh, &QPushButton::clicked, model_, &HistoryModel::Refresh);

  searchDelay_.setSingleShot(true);
  searchDelay_.setInterval(kSearchDelayMs);
  connect(&searchDelay_, &QTimer::timeout, this, &HistoryWindow::ApplyFilter);
  // Each keystroke restarts the single-shot timer, so typing "abc" quickly gives one search,
  // kSearchDelayMs after the last key, not three.
  connect(search_, &QLineEdit::textChanged, &searchDelay_, qOverload<>(&QTimer::start));
  // ApplyFilter stops the timer, so a search already pending does not run the same filter a second
  // time after Enter.
  connect(search_, &QLineEdit::returnPressed, this, &HistoryWindow::ApplyFilter);
  connect(method_, &QComboBox::currentIndexChanged, this, &HistoryWindow::ApplyFilter);
  connect(model_, &HistoryModel::StatusChanged, this, &HistoryWindow::UpdateStatus);
  UpdateStatus();
}

HistoryWindow::~HistoryWindow() = default;

void HistoryWindow::ApplyFilter() {
  searchDelay_.stop();
  const QString method = method_->currentData().toString();
  // Trimming makes a search of spaces alone an empty one, which the model reads as all messages.
  model_->SetFilter(search_->text().trimmed(),
                    method.isEmpty() ? std::nullopt : std::optional(method.toStdString()));
}

void HistoryWindow::UpdateStatus() {
  QString text;
  // A read problem outranks everything else. The reading text is shown only while no row is held,
  // so loading further pages keeps the count in view.
  if (!model_->problem().isEmpty()) {
    text = tr("无法读取历史记录：%1").arg(model_->problem());
  } else if (model_->loading() && model_->rowCount() == 0) {
    text = tr("正在读取…");
  } else if (model_->complete()) {
    text = tr("共 %n 条消息", nullptr, model_->rowCount());
  } else {
    text = tr("已显示最新的 %n 条消息，向下滚动显示更多", nullptr, model_->rowCount());
  }
  if (!exportStatus_.isEmpty()) text += QStringLiteral("    ") + exportStatus_;
  status_->setText(text);
}

void HistoryWindow::CopySelection() {
  std::vector<int> rows;
  // selectedRows need not follow table order, for example after picking rows one by one with Ctrl.
  // Sorting the rows makes the copied lines run top to bottom, newest first.
  for (const QModelIndex& index : table_->selectionModel()->selectedRows()) {
    rows.push_back(index.row());
  }
  if (rows.empty()) return;
  std::sort(rows.begin(), rows.end());
  QApplication::clipboard()->setText(model_->RowsText(rows));
}

void HistoryWindow::ChooseExportFile() {
  if (exportJob_) return;
  const QString csv = tr("CSV 文件 (*.csv)");
  const QString jsonLines = tr("JSON Lines 文件 (*.jsonl)");
  auto* dialog = new QFileDialog(this, tr("导出历史记录"));
  dialog->setObjectName(QStringLiteral("exportDialog"));
  // The dialog deletes itself when closed, and open() returns at once, so the chosen file arrives
  // later through fileSelected.
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setAcceptMode(QFileDialog::AcceptSave);
  dialog->setNameFilters({csv, jsonLines});
  dialog->setDefaultSuffix(QStringLiteral("csv"));
  dialog->selectFile(QStringLiteral("quillmere-history.csv"));
  connect(dialog, &QFileDialog::filterSelected, dialog, [dialog, jsonLines](const QString& filter) {
    dialog->setDefaultSuffix(filter == jsonLines ? QStringLiteral("jsonl") : QStringLiteral("csv"));
  });
  connect(dialog, &QFileDialog::fileSelected, this, [this, dialog, jsonLines](const QString& path) {
    // Either the chosen filter or the typed name selects JSON Lines: "log.json" typed under the
    // CSV filter is still written as JSON Lines. Any other name gives CSV.
    const bool json = dialog->selectedNameFilter() == jsonLines ||
                      path.endsWith(QLatin1String(".jsonl"), Qt::CaseInsensitive) ||
                      path.endsWith(QLatin1String(".json"), Qt::CaseInsensitive);
    ExportTo(path, json ? ExportFormat::kJsonLines : ExportFormat::kCsv);
  });
  dialog->open();
}

void HistoryWindow::ExportTo(const QString& path, ExportFormat format) {
  Q_ASSERT(QThread::currentThread() == thread());
  if (exportJob_) return;
  // The job gets the query without paging, so it writes the whole current result, not only the
  // rows fetched so far.
  exportJob_ = new HistoryExport(factory_, model_->CurrentQuery(), format, path, this);
  export_->setEnabled(false);
  exportStatus_ = tr("正在导出…");
  connect(exportJob_, &HistoryExport::Progress, this, [this](quint64 rows) {
    exportStatus_ =
        tr("正在导出… %n 条", nullptr, static_cast<int>(std::min<quint64>(rows, INT32_MAX)));
    UpdateStatus();
  });
  connect(
      exportJob_, &HistoryExport::Finished, this, [this, path](qint64 rows, const QString& error) {
        exportStatus_ = error.isEmpty() ? tr("已导出 %n 条到 %1", nullptr,
                                             static_cast<int>(std::min<qint64>(rows, INT32_MAX)))
                                              .arg(path)
                                        : tr("导出失败：%1").arg(error);
        export_->setEnabled(true);
        // deleteLater is used because the job is still emitting this signal. Clearing the pointer
        // at once lets the next export start immediately.
        exportJob_->deleteLater();
        exportJob_.clear();
        UpdateStatus();
        emit ExportFinished(rows, error);
      });
  exportJob_->Start();
  UpdateStatus();
}

}  // namespace quillmere
