// The history window over a fake store: pages read on the model's own thread as the table
// scrolls, search and method filter, new messages at the top, copy, and export to files.
#include "app/history_window.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTableView>
#include <QTemporaryDir>
#include <QTest>
#include <string>
#include <thread>
#include <vector>

#include "app/history_export.h"
#include "app/history_model.h"
#include "tests/app/fake_history_reader.h"
#include "tests/app/qt_environment.h"

namespace quillmere {
namespace {

using testing_support::FakeHistory;
using testing_support::ProcessEventsUntil;

// The ids of the rows a model holds, top to bottom.
std::vector<std::int64_t> Ids(const HistoryModel& model) {
  std::vector<std::int64_t> ids;
  for (int row = 0; row < model.rowCount(); ++row) ids.push_back(model.At(row).id);
  return ids;
}

// Gives ids in descending order, both ends included. Range(250, 151) is the 100 newest of 250 ids.
// It is empty when from < downTo.
std::vector<std::int64_t> Range(std::int64_t from, std::int64_t downTo) {
  std::vector<std::int64_t> ids;
  for (std::int64_t id = from; id >= downTo; --id) ids.push_back(id);
  return ids;
}

// Tests ASSERT on this, so a model left loading fails the test instead of checking half-read rows.
bool Settled(const HistoryModel& model) {
  return ProcessEventsUntil([&] { return !model.loading(); });
}

// The size is taken from the text's bytes, so a message is untruncated unless a test changes it.
// The fixed sender, port and time let expected strings be written once.
StoredMessage Message(std::string method, std::string text,
                      std::int64_t receivedMs = 1'714'000'000'123) {
  StoredMessage message;
  message.receivedMs = receivedMs;
  message.scheme = "http";
  message.method = std::move(method);
  message.peerAddress = "192.0.2.7";
  message.peerPort = 50123;
  message.text = std::move(text);
  message.size = message.text.size();
  return message;
}

// A page is 100 rows. The first read gives 250..151, the second 150..51, and the third 50..1,
// which marks the model complete. The reader's thread is recorded by the factory, so it must be
// set and must differ from the test thread.
TEST(HistoryModel, ReadsPagesOnItsOwnThreadAsMoreIsFetched) {
  FakeHistory history(250);
  HistoryModel model(history.Factory());
  ASSERT_TRUE(Settled(model));
  EXPECT_EQ(Ids(model), Range(250, 151)) << "the first page: the newest 100";
  EXPECT_NE(history.readerThread(), std::this_thread::get_id());
  EXPECT_NE(history.readerThread(), std::thread::id());
  EXPECT_TRUE(model.canFetchMore({}));
  EXPECT_FALSE(model.complete());

  model.fetchMore({});
  // While a page is being read, the model refuses another fetch, so pages cannot arrive out of
  // order or twice.
  EXPECT_FALSE(model.canFetchMore({})) << "one read in flight at a time";
  ASSERT_TRUE(Settled(model));
  model.fetchMore({});
  ASSERT_TRUE(Settled(model));
  EXPECT_EQ(Ids(model), Range(250, 1));
  EXPECT_TRUE(model.complete());
  EXPECT_FALSE(model.canFetchMore({}));

  // The columns: time, sender, method, scheme, message.
  EXPECT_EQ(model.columnCount(), 5);
  // The expected time is derived from the same message the fake returns, so it follows the test
  // zone. Id 250 is even, so the method is POST.
  const StoredMessage newest = history.Make(250);
  EXPECT_EQ(model.index(0, HistoryModel::kTime).data().toString(),
            QDateTime::fromMSecsSinceEpoch(newest.receivedMs).toString("yyyy-MM-dd HH:mm:ss"));
  EXPECT_EQ(model.index(0, HistoryModel::kSender).data().toString(), "192.0.2.7");
  EXPECT_EQ(model.index(0, HistoryModel::kMethod).data().toString(), "POST");
  EXPECT_EQ(model.index(0, HistoryModel::kScheme).data().toString(), "http");
  EXPECT_EQ(model.index(0, HistoryModel::kMessage).data().toString(), "message 250");
  EXPECT_EQ(model.headerData(HistoryModel::kMessage, Qt::Horizontal).toString(), "消息");
}

// A million stored messages: the window shows the newest page and reads more only as the user
// scrolls to the end of what it holds.
TEST(HistoryModel, MillionMessagesAreReadAPageAtATime) {
  FakeHistory history(1'000'000);
  HistoryWindow window(history.Factory());
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  HistoryModel& model = *window.model();
  ASSERT_TRUE(ProcessEventsUntil([&] { return model.rowCount() > 0 && !model.loading(); }));
  // The view asks for more rows only if the ones it has do not fill it, so the wait lets that
  // happen before counting. At most two pages and two Finds show that the million messages are not
  // all read.
  QTest::qWait(50);  // the view asks for more only if its rows do not fill it
  ASSERT_TRUE(Settled(model));
  EXPECT_LE(model.rowCount(), 200);
  EXPECT_LE(history.finds(), 2);

  auto* table = window.findChild<QTableView*>("table");
  ASSERT_NE(table, nullptr);
  const int before = model.rowCount();
  // Scrolling to the bottom is what makes the view call fetchMore.
  table->verticalScrollBar()->setValue(table->verticalScrollBar()->maximum());
  ASSERT_TRUE(ProcessEventsUntil([&] { return model.rowCount() > before && !model.loading(); }));
  // For example, 300 rows held means the oldest is 999'701. Pages join with no gap or overlap.
  EXPECT_EQ(model.At(model.rowCount() - 1).id, 1'000'000 - model.rowCount() + 1)
      << "each page continues below the oldest row held";
}

TEST(HistoryModel, SearchAndMethodFilter) {
  // "message 1" matches as a substring: ids 1 and 10..19. With GET, only the odd ones remain: 19,
  // 17, 15, 13, 11, 1.
  FakeHistory history(30);  // "message 1" … "message 30"; odd ids GET, even POST
  HistoryModel model(history.Factory());
  ASSERT_TRUE(Settled(model));
  struct Case {
    const char* search;
    std::optional<std::string> method;
    std::vector<std::int64_t> ids;
    const char* why;
  } cases[] = {
      {"", std::nullopt, Range(30, 1), "nothing chosen: everything"},
      {"message 1", std::nullopt, {19, 18, 17, 16, 15, 14, 13, 12, 11, 10, 1}, "text anywhere"},
      {"MESSAGE 2", std::nullopt, {29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 2}, "Latin in any case"},
      {"", "POST", {30, 28, 26, 24, 22, 20, 18, 16, 14, 12, 10, 8, 6, 4, 2}, "method alone"},
      {"message 1", "GET", {19, 17, 15, 13, 11, 1}, "both"},
      {"nowhere", std::nullopt, {}, "no match"},
  };
  // One model serves every case, and each SetFilter replaces the whole previous filter. Thirty
  // rows fit one page, so every result is complete.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    model.SetFilter(QString::fromUtf8(c.search), c.method);
    ASSERT_TRUE(Settled(model));
    EXPECT_EQ(Ids(model), c.ids);
    EXPECT_TRUE(model.complete());
    EXPECT_EQ(model.CurrentQuery().search, c.search);
    EXPECT_EQ(model.CurrentQuery().method, c.method);
  }
}

// The window's controls drive the filter: typing searches once typing stops, the method box at
// once; an answer to a filter replaced since is dropped.
TEST(HistoryWindow, SearchBoxAndMethodBoxFilterTheTable) {
  FakeHistory history(30);
  HistoryWindow window(history.Factory());
  window.show();
  HistoryModel& model = *window.model();
  ASSERT_TRUE(Settled(model));
  auto* search = window.findChild<QLineEdit*>("search");
  auto* method = window.findChild<QComboBox*>("methodFilter");
  ASSERT_NE(search, nullptr);
  ASSERT_NE(method, nullptr);

  QTest::keyClicks(search, "message 2");
  // The search waits for typing to pause, so right after the keys the table still holds all 30
  // rows.
  EXPECT_EQ(model.rowCount(), 30) << "not before typing stops";
  ASSERT_TRUE(ProcessEventsUntil([&] { return model.CurrentQuery().search == "message 2"; }));
  ASSERT_TRUE(Settled(model));
  EXPECT_EQ(Ids(model), (std::vector<std::int64_t>{29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 2}));

  // GET is added to the typed search: the odd ids among 20..29 plus 2. Since 2 is even, it drops
  // out.
  method->setCurrentIndex(method->findText("GET"));
  ASSERT_TRUE(Settled(model));
  EXPECT_EQ(Ids(model), (std::vector<std::int64_t>{29, 27, 25, 23, 21}));

  // Two filters in a row: only the second one's rows arrive.
  model.SetFilter("message 3", std::nullopt);
  // This filter replaces "message 3" before that read can land. "message 1" with POST leaves the
  // even ids 18..10; id 1 is odd.
  model.SetFilter("message 1", std::string("POST"));
  ASSERT_TRUE(Settled(model));
  // This gives an answer to the replaced filter time to arrive. If it were applied, its ids would
  // show.
  QTest::qWait(20);  // an answer to the first, had it been read, would have come by now
  EXPECT_EQ(Ids(model), (std::vector<std::int64_t>{18, 16, 14, 12, 10}));
}

TEST(HistoryModel, NewerMessagesGoOnTop) {
  FakeHistory history(5);
  HistoryModel model(history.Factory());
  ASSERT_TRUE(Settled(model));
  // Raising the count adds ids 6..8 above the rows already held.
  history.SetCount(8);
  model.FetchNewer();
  ASSERT_TRUE(Settled(model));
  EXPECT_EQ(Ids(model), Range(8, 1));

  // 250 new rows are more than one page, so FetchNewer keeps reading until it reaches the old top.
  // The wait is for all 258 rows, not just the first page.
  history.SetCount(8 + 250);  // more than a page at once
  model.FetchNewer();
  ASSERT_TRUE(ProcessEventsUntil([&] { return model.rowCount() == 258 && !model.loading(); }));
  EXPECT_EQ(Ids(model), Range(258, 1));

  // With a filter, only what matches comes.
  model.SetFilter("", std::string("GET"));
  ASSERT_TRUE(Settled(model));
  // Ids 259..262 are added, and only the odd ones match GET, so 261 and 259 go on top.
  history.SetCount(262);
  model.FetchNewer();
  ASSERT_TRUE(Settled(model));
  EXPECT_EQ(model.At(0).id, 261);
  EXPECT_EQ(model.At(1).id, 259);
}

// The first Find fails, so the model holds no rows, shows the store's message as its problem and
// offers no further fetch.
TEST(HistoryModel, ReaderProblemIsShownAndRefreshTriesAgain) {
  FakeHistory history(3);
  history.FailWith("database disk image is malformed");
  HistoryWindow window(history.Factory());
  HistoryModel& model = *window.model();
  ASSERT_TRUE(Settled(model));
  EXPECT_EQ(model.rowCount(), 0);
  EXPECT_EQ(model.problem(), "database disk image is malformed");
  EXPECT_FALSE(model.canFetchMore({}));
  EXPECT_TRUE(
      window.findChild<QLabel*>("status")->text().contains("database disk image is malformed"));

  // Clearing the failure alone changes nothing; the refresh button must start a new read, which
  // then clears the problem.
  history.FailWith("");
  QTest::mouseClick(window.findChild<QPushButton*>("refresh"), Qt::LeftButton);
  ASSERT_TRUE(Settled(model));
  EXPECT_EQ(Ids(model), Range(3, 1));
  EXPECT_TRUE(model.problem().isEmpty());
}

// 复制 and Ctrl+C: the selected rows as tab-separated lines, top to bottom.
TEST(HistoryWindow, CopiesTheSelectedRows) {
  // The ids are 1..3, shown newest first, so row 1 is id 2 and row 2 is id 1. The copy follows
  // table order, not the order of selection. The tab, CR and LF in the text each become a space,
  // which gives the two spaces in "lines  here".
  FakeHistory history(
      {Message("GET", "first"), Message("POST", "two\tlines\r\nhere"), Message("GET", "你好")});
  HistoryWindow window(history.Factory());
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  ASSERT_TRUE(Settled(*window.model()));
  auto* table = window.findChild<QTableView*>("table");
  table->selectionModel()->select(table->model()->index(2, 0),
                                  QItemSelectionModel::Select | QItemSelectionModel::Rows);
  table->selectionModel()->select(table->model()->index(1, 0),
                                  QItemSelectionModel::Select | QItemSelectionModel::Rows);
  // Taking the expected time from HistoryTimeText keeps the expectation in the same zone and form
  // as the table.
  const QString time = HistoryTimeText(1'714'000'000'123);
  const QString expected = time + "\t192.0.2.7\tPOST\thttp\ttwo lines  here\n" + time +
                           "\t192.0.2.7\tGET\thttp\tfirst\n";
  // The clipboard is cleared first, so text left from an earlier copy cannot satisfy the check.
  QApplication::clipboard()->clear();
  QTest::mouseClick(window.findChild<QPushButton*>("copyRows"), Qt::LeftButton);
  EXPECT_EQ(QApplication::clipboard()->text(), expected);

  QApplication::clipboard()->clear();
  // The shortcut is sent to the table after it gets focus; the second check repeats the button's
  // result.
  table->setFocus();
  QTest::keyClick(table, Qt::Key_C, Qt::ControlModifier);
  EXPECT_EQ(QApplication::clipboard()->text(), expected);
}

// The messages every export test writes: quotes, commas, line breaks, a formula, Chinese, a
// truncated one and a GET with its run-log stamp.
std::vector<StoredMessage> ExportSample() {
  // These become ids 1..4. Only id 1 gets a run-log stamp. Id 4 is marked truncated with a
  // 2'000'000-byte size while its text stays short.
  std::vector<StoredMessage> messages = {
      Message("GET", "plain"),
      Message("POST", "say \"hi\", then\r\nbye"),
      Message("POST", "=1+2"),
      Message("GET", "你好"),
  };
  messages[0].runLogStamp = 1'714'000'000;
  messages[3].truncated = true;
  messages[3].size = 2'000'000;
  return messages;
}

// Returns empty contents when the file cannot be opened, so a missing file fails the non-empty
// checks.
QByteArray ReadFile(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Requires millisecond ISO form with either Z or a numeric offset, and that it parses back to the
// same instant. This lets the export write UTC or local time.
bool IsIsoTimeOf(const QString& text, std::int64_t receivedMs) {
  static const QRegularExpression format(
      R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d\d:\d\d)$)");
  return format.match(text).hasMatch() &&
         QDateTime::fromString(text, Qt::ISODateWithMs).toMSecsSinceEpoch() == receivedMs;
}

// Each record is split at ",1714000000123". The part before it must be exactly an id and a time
// with no comma in it. The part after is compared byte for byte. A leading '=' gets a quote prefix
// so a spreadsheet shows it as text. Message 1's size is 19 bytes, with CR and LF counted.
TEST(HistoryExport, CsvRecordsQuoteAndDefuse) {
  const std::vector<StoredMessage> messages = ExportSample();
  EXPECT_EQ(CsvHeader(),
            "id,time,received_ms,sender,port,method,scheme,message,truncated,size\r\n");
  struct Case {
    std::size_t index;
    const char* afterTime;  // the record from received_ms on
    const char* why;
  } cases[] = {
      {0, "1714000000123,192.0.2.7,50123,GET,http,plain,false,5\r\n", "plain"},
      {1, "1714000000123,192.0.2.7,50123,POST,http,\"say \"\"hi\"\", then\r\nbye\",false,19\r\n",
       "quotes doubled, comma and line break quoted"},
      {2, "1714000000123,192.0.2.7,50123,POST,http,'=1+2,false,4\r\n", "no formula"},
      {3, "1714000000123,192.0.2.7,50123,GET,http,你好,true,2000000\r\n", "UTF-8, truncated"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    StoredMessage message = messages[c.index];
    message.id = 7;
    const QByteArray record = CsvRecord(message);
    const QList<QByteArray> head = record.left(record.indexOf(",1714000000123")).split(',');
    ASSERT_EQ(head.size(), 2);
    EXPECT_EQ(head[0], "7");
    EXPECT_TRUE(IsIsoTimeOf(QString::fromUtf8(head[1]), 1'714'000'000'123))
        << head[1].toStdString();
    EXPECT_EQ(record.mid(record.indexOf(",1714000000123") + 1).toStdString(), c.afterTime);
  }
}

// ExportHistory pages through the whole result, whatever the page size, and keeps the filter.
TEST(HistoryExport, WritesEveryMatchingMessageAcrossPages) {
  FakeHistory history(10);
  std::string error;
  // The reader is opened on the test's own thread, and the export runs synchronously on it.
  std::unique_ptr<HistoryReader> reader = history.Factory()(error);
  QTemporaryDir folder;
  const QString path = folder.filePath("all.jsonl");
  std::atomic<bool> cancel{false};
  std::vector<std::uint64_t> progress;
  MessageQuery query;
  query.method = "GET";
  // With GET over ids 1..10, five match. Pages of 2 give progress after 2, 4 and 5 rows, whatever
  // limit the query carried.
  query.limit = 2;  // replaced by the export's own paging
  const std::int64_t written = ExportHistory(
      *reader, query, ExportFormat::kJsonLines, path, cancel,
      [&](std::uint64_t rows) { progress.push_back(rows); }, error, /*pageRows=*/2);
  ASSERT_EQ(written, 5) << error;
  const QList<QByteArray> lines = ReadFile(path).split('\n');
  ASSERT_EQ(lines.size(), 6);  // and the empty rest after the last LF
  std::vector<std::int64_t> ids;
  for (int i = 0; i < 5; ++i) {
    ids.push_back(QJsonDocument::fromJson(lines[i]).object().value("id").toInteger());
  }
  EXPECT_EQ(ids, (std::vector<std::int64_t>{9, 7, 5, 3, 1}));
  EXPECT_EQ(progress, (std::vector<std::uint64_t>{2, 4, 5}));

  // Cancelling before the start gives -1 and no output file, even for another format.
  cancel = true;
  EXPECT_EQ(ExportHistory(*reader, query, ExportFormat::kCsv, folder.filePath("no.csv"), cancel, {},
                          error),
            -1);
  EXPECT_FALSE(QFile::exists(folder.filePath("no.csv"))) << "a cancelled export leaves no file";
}

// The whole way a user takes: 导出…, a file name and a type in the dialog, the file written on
// the export's own thread, with the filter of the table.
TEST(HistoryWindow, ExportsTheCurrentResultThroughTheFileDialog) {
  FakeHistory history(ExportSample());
  HistoryWindow window(history.Factory());
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  ASSERT_TRUE(Settled(*window.model()));
  QTemporaryDir folder;
  QSignalSpy finished(&window, &HistoryWindow::ExportFinished);

  struct Case {
    int filter;          // 0 CSV, 1 JSON lines
    const char* name;    // typed without a suffix: the filter's suffix is added
    const char* method;  // the table's filter at the time
    std::vector<std::int64_t> ids;
  } cases[] = {{0, "posts", "POST", {3, 2}}, {1, "everything", "", {4, 3, 2, 1}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty method in the table means no method filter at all. The POST case expects ids 3 and
    // 2.
    window.model()->SetFilter("", *c.method ? std::optional<std::string>(c.method) : std::nullopt);
    ASSERT_TRUE(Settled(*window.model()));
    QTest::mouseClick(window.findChild<QPushButton*>("export"), Qt::LeftButton);
    auto* dialog = window.findChild<QFileDialog*>("exportDialog");
    ASSERT_NE(dialog, nullptr);
    dialog->selectNameFilter(dialog->nameFilters().at(c.filter));
    // The dialog's type is set by the test, so the signal is emitted by hand, as a user's pick
    // would emit it.
    emit dialog->filterSelected(dialog->nameFilters().at(c.filter));
    dialog->selectFile(folder.filePath(c.name));
    const int before = finished.count();
    static_cast<QDialog*>(dialog)->accept();  // the dialog's Save button
    ASSERT_TRUE(ProcessEventsUntil([&] { return finished.count() > before; }));
    // The signal's arguments: the row count first, then an error text that is empty on success.
    EXPECT_EQ(finished.last().at(1).toString(), "");
    EXPECT_EQ(finished.last().at(0).toLongLong(), static_cast<qint64>(c.ids.size()));
    // Deferred deletions are flushed before the next case looks the dialog up again by name.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

    // The name was typed bare, so the file carries the suffix of the chosen type.
    const QString path = folder.filePath(QString(c.name) + (c.filter == 0 ? ".csv" : ".jsonl"));
    const QByteArray contents = ReadFile(path);
    ASSERT_FALSE(contents.isEmpty()) << path.toStdString();
    QByteArray expected;
    if (c.filter == 0) {
      expected = CsvHeader();
      // The expected bytes come from CsvRecord and JsonLine on the same messages. This checks
      // which rows were written, their order and the header, not the formats themselves.
      for (std::int64_t id : c.ids) expected += CsvRecord(history.Make(id));
    } else {
      for (std::int64_t id : c.ids) expected += JsonLine(history.Make(id));
    }
    EXPECT_EQ(contents.toStdString(), expected.toStdString());
  }

  // One JSON line in full: every field, the text exactly as stored.
  const QJsonObject line = QJsonDocument::fromJson(JsonLine(history.Make(2))).object();
  EXPECT_EQ(line.value("id").toInteger(), 2);
  EXPECT_TRUE(IsIsoTimeOf(line.value("time").toString(), 1'714'000'000'123));
  EXPECT_EQ(line.value("receivedMs").toInteger(), 1'714'000'000'123);
  EXPECT_EQ(line.value("sender").toString(), "192.0.2.7");
  EXPECT_EQ(line.value("port").toInteger(), 50123);
  EXPECT_EQ(line.value("method").toString(), "POST");
  EXPECT_EQ(line.value("scheme").toString(), "http");
  EXPECT_EQ(line.value("message").toString(), "say \"hi\", then\r\nbye");
  EXPECT_EQ(line.value("truncated").toBool(), false);
  EXPECT_EQ(line.value("size").toInteger(), 19);
  // A run-log stamp key appears only when the message has one: none for POST id 2, and one for GET
  // id 1.
  EXPECT_FALSE(line.contains("runLogStamp")) << "a POST has none";
  EXPECT_EQ(
      QJsonDocument::fromJson(JsonLine(history.Make(1))).object().value("runLogStamp").toInteger(),
      1'714'000'000);
  EXPECT_EQ(QJsonDocument::fromJson(JsonLine(history.Make(4))).object().value("message").toString(),
            "你好");
}

TEST(HistoryWindow, ExportThatCannotBeWrittenSaysWhy) {
  FakeHistory history(3);
  HistoryWindow window(history.Factory());
  ASSERT_TRUE(Settled(*window.model()));
  QSignalSpy finished(&window, &HistoryWindow::ExportFinished);
  // The folder does not exist, so the write fails.
  window.ExportTo("/nonexistent-folder/out.csv", ExportFormat::kCsv);
  ASSERT_TRUE(ProcessEventsUntil([&] { return finished.count() == 1; }));
  EXPECT_TRUE(finished.at(0).at(1).toString().contains("/nonexistent-folder/out.csv"));
  EXPECT_TRUE(window.findChild<QLabel*>("status")->text().contains("导出失败"));
  // After a failure the export button is enabled again.
  EXPECT_TRUE(window.findChild<QPushButton*>("export")->isEnabled()) << "the user may try again";
}

}  // namespace
}  // namespace quillmere
