// The main window's measurement list: its Autosave box and Clear button, File > Save and
// File > Open, with real files in a temporary folder standing in for the executable's folder.
#include "datafiletest.h"
#include "support/windowtesting.h"

#include "ui/controls.h"
#include "platform/wirecodec.h"

#include <QCheckBox>
#include <QFile>
#include <QtTest>

using namespace kelvor;
using namespace kelvor::test;

namespace {

// The window's list with its Autosave box ticked or not.
struct Listing : ListingOf<StationFixture> {
    // The tests set autosave by ticking the window's own Autosave box, as an operator would,
    // instead of calling the recorder directly.
    explicit Listing(bool autosave = true)
    {
        control<QCheckBox>(&dlg(), CKelvorDlg::IDC_AUTOSAVE)->setChecked(autosave);
    }
};

} // namespace

// Each slot builds its own Listing, so no list, clock or file state carries over from one test to
// the next.
class TestDataFilesWindow : public QObject {
    Q_OBJECT
private slots:
    void emptyTimeIsShownButNotSaved();
    void autosaveFailureIsShownUntilItWorksAgain_data();
    void autosaveFailureIsShownUntilItWorksAgain();
    void newDataFileStarts_data();
    void newDataFileStarts();
    void rowsThatCouldNotBeWrittenWait();
    void fileOpenReadsTheWireCodePage();
    void fileSaveAppendsHeaderAndRows();
    void fileSaveWritesTheRowsOfItsStart();
    void fileSaveRefusalsAndCancel();
    void fileSaveFailureIsNeverOk_data();
    void fileSaveFailureIsNeverOk();
    void fileOpenLoadsTheFirstReport_data();
    void fileOpenLoadsTheFirstReport();
    void fileOpenRefusals();
    void fileOpenWithTotalAbove32EmptiesTheList();
};

void TestDataFilesWindow::emptyTimeIsShownButNotSaved()
{
    Listing s;
    s.report(1);
    // The empty third argument gives this report of two rows no time; those rows still appear in
    // the list but never reach the data file.
    s.station().recorder().recordReport(reportText(2, "U001", ""));
    QCOMPARE(s.listModel()->size(), 3);
    QCOMPARE(fileBytes(s.dataFile()), header() + expectedRows(1)); // nothing added
    // File > Save then acts as it does on an empty list: it shows the refusal text and asks for no
    // file.
    s.dlg().OnFileSave();
    QCOMPARE(s.desktop.texts(), QStringList{"Noting in the list box!"});
    QVERIFY(s.desktop.fileRequests.empty());
}

void TestDataFilesWindow::autosaveFailureIsShownUntilItWorksAgain_data()
{
    QTest::addColumn<QString>("fault");
    // Each fault blocks the data file differently: a plain file where the data folder must go, a
    // folder that cannot be written, or a directory at the data file's own path.
    QTest::newRow("folder cannot be created") << "folder-is-a-file";
    QTest::newRow("read-only folder") << "read-only";
    QTest::newRow("file path is a directory") << "file-is-a-directory";
}

void TestDataFilesWindow::autosaveFailureIsShownUntilItWorksAgain()
{
    QFETCH(QString, fault);
    Listing s;
    std::unique_ptr<ReadOnlyFolder> readOnly;
    if (fault == "folder-is-a-file")
        s.writeFile("Sensor_data", "not a folder");
    else if (fault == "file-is-a-directory")
        QVERIFY(QDir().mkpath(s.dataFile()));
    else {
        QVERIFY(QDir().mkpath(s.dataFolder()));
        // ReadOnlyFolder keeps the folder unwritable only while it lives, so reset() below lifts
        // the fault.
        readOnly = std::make_unique<ReadOnlyFolder>(s.dataFolder());
    }
    s.report(2);
    s.report(3);
    QCOMPARE(s.listModel()->size(), 5); // the rows stay
    const QString warning = s.station().recorder().autosaveWarning();
    QVERIFY2(warning.contains(s.dataFile()), qPrintable(warning));
    // The pattern accepts several wordings of the system's error text, because each fault yields a
    // different reason.
    QVERIFY2(warning.contains(QRegularExpression("(directory|Permission|Not a)", QRegularExpression::CaseInsensitiveOption)),
             qPrintable(warning));
    QVERIFY(s.desktop.messages.empty()); // no modal box while reports keep arriving

    // Repaired: the rows that waited are written first, then the next report's, and the
    // warning goes.
    readOnly.reset();
    // Each removal clears one fault case; in the other cases there is nothing at that path to
    // remove.
    QFile::remove(s.moduleDir() + "/Sensor_data");
    QDir(s.dataFile()).removeRecursively();
    // One second on from kStamp the clock reads 20261214165608. The failed attempts created no
    // file, so the first file to exist takes this later stamp.
    s.advanceClock(1);
    s.report(1);
    QVERIFY(s.station().recorder().autosaveWarning().isEmpty());
    // The two waiting reports, 2 and then 3 rows in arrival order, come before the new report's
    // single row, all under one header.
    QCOMPARE(fileBytes(s.dataFile("20261214165608")),
             header("20261214165608") + expectedRows(2) + expectedRows(3) + expectedRows(1));
}

void TestDataFilesWindow::newDataFileStarts_data()
{
    // contents lines up with files by index: contents[i] is the exact byte content expected in
    // files[i].
    QTest::addColumn<QString>("between"); // what happens between a report of 2 rows and one of 3
    QTest::addColumn<QStringList>("files");
    QTest::addColumn<QList<QByteArray>>("contents");
    const QByteArray later = "20261214165612"; // five seconds on
    const QByteArray first = header() + expectedRows(2);
    const QByteArray fresh = header(later) + expectedRows(3);
    // With nothing in between, the 3 new rows are appended to the first file under its original
    // header.
    QTest::newRow("another report: the same file") << "nothing" << QStringList{kStamp + ".csv"}
                                                   << QList<QByteArray>{first + expectedRows(3)};
    // When the file is removed, the next report starts a new file stamped five seconds later, and
    // the removed file does not come back.
    QTest::newRow("the file was removed") << "remove" << QStringList{later + ".csv"} << QList<QByteArray>{fresh};
    QTest::newRow("Clear") << "clear" << QStringList{kStamp + ".csv", later + ".csv"} << QList<QByteArray>{first, fresh};
    QTest::newRow("File > Open") << "open" << QStringList{kStamp + ".csv", later + ".csv"} << QList<QByteArray>{first, fresh};
    QTest::newRow("the row limit") << "limit" << QStringList{kStamp + ".csv", later + ".csv"} << QList<QByteArray>{first, fresh};
    // With the box unticked the first report is never written, so only the later file exists once
    // the box is ticked.
    QTest::newRow("Autosave ticked after a report") << "tick" << QStringList{later + ".csv"} << QList<QByteArray>{fresh};
}

void TestDataFilesWindow::newDataFileStarts()
{
    QFETCH(QString, between);
    QFETCH(QStringList, files);
    QFETCH(QList<QByteArray>, contents);
    // Autosave starts off only in the "tick" case; every other case writes the first report at
    // once.
    Listing s(between != "tick");
    // The filler plus the 2 rows of the first report bring the list exactly to kListRowLimit, so
    // that report empties the list once its rows are saved.
    if (between == "limit") // the first report takes the list to its limit
        s.listModel()->insertAtTop(filler(MeasurementRecorder::kListRowLimit - 2));
    s.report(2);
    s.advanceClock(5);
    if (between == "remove") {
        QVERIFY(QFile::remove(s.dataFile()));
    } else if (between == "clear") {
        s.dlg().OnClearList();
    } else if (between == "limit") {
        QCOMPARE(s.listModel()->size(), 0);
    } else if (between == "tick") {
        QVERIFY(!QFileInfo::exists(s.dataFolder())); // unticked: nothing was written
        control<QCheckBox>(&s.dlg(), CKelvorDlg::IDC_AUTOSAVE)->setChecked(true);
    }
    // The opened file counts as the next report. The fresh file holds the 3 rows of sampleReport's
    // default content.
    if (between == "open") { // the opened report is the next one
        s.desktop.fileAnswers.push_back(s.writeFile("report.txt", sampleReport()));
        s.dlg().OnFileOpen();
    } else {
        s.report(3);
    }
    // Only the listed names may exist in the data folder, so a stray or missing file fails this
    // check.
    QCOMPARE(s.dataFiles(), files);
    for (qsizetype i = 0; i < files.size(); ++i)
        QCOMPARE(fileBytes(s.dataFolder() + "/" + files[i]), contents[i]);
    // None of these cases is a fault, so no autosave warning may remain afterward.
    QVERIFY(s.station().recorder().autosaveWarning().isEmpty());
}

void TestDataFilesWindow::rowsThatCouldNotBeWrittenWait()
{
    Listing s;
    QVERIFY(QDir().mkpath(s.dataFolder()));
    // The data folder exists but cannot be written, so every report in this test fails to autosave
    // until the reset.
    auto readOnly = std::make_unique<ReadOnlyFolder>(s.dataFolder());
    // The list is nearly full of rows that are in a data file already.
    s.listModel()->insertAtTop(filler(MeasurementRecorder::kListRowLimit - 5));
    s.report(10, "U010"); // cannot be written: the limit keeps these rows
    // The filler left at the limit because it was already saved. The ten unwritten rows stayed,
    // even though their report is the one that crossed the limit.
    QCOMPARE(s.listModel()->size(), 10);
    QCOMPARE(s.column(2), QStringList(10, "U010"));
    QVERIFY2(s.station().recorder().autosaveWarning().contains("(10 rows wait"),
             qPrintable(s.station().recorder().autosaveWarning()));
    // Still unwritable: the count of waiting rows grows from 10 to 15.
    s.report(5, "U005");
    QCOMPARE(s.listModel()->size(), 15);
    QVERIFY(s.station().recorder().autosaveWarning().contains("(15 rows wait"));
    s.dlg().OnClearList(); // the list may be cleared; the rows still wait
    QCOMPARE(s.station().recorder().unsavedRows(), 15);

    // The folder becomes writable again, and the next report writes every waiting row in one go.
    readOnly.reset();
    s.advanceClock(1);
    s.report(2, "U002");
    QVERIFY(s.station().recorder().autosaveWarning().isEmpty());
    QCOMPARE(s.station().recorder().unsavedRows(), 0);
    // In the order they came, before the newer rows, in one new data file.
    QCOMPARE(s.dataFiles(), QStringList{"20261214165608.csv"});
    QCOMPARE(fileBytes(s.dataFile("20261214165608")),
             header("20261214165608") + expectedRows(10, "U010") + expectedRows(5, "U005") + expectedRows(2, "U002"));
    // Written now, they may go at the limit like any other.
    s.listModel()->insertAtTop(filler(MeasurementRecorder::kListRowLimit));
    s.report(1);
    QCOMPARE(s.listModel()->size(), 0);
}

void TestDataFilesWindow::fileOpenReadsTheWireCodePage()
{
    if (wireCodePageName() != "GBK")
        QSKIP("code page overridden in the environment");
    // Autosave is off, so this test checks only what the list shows from the opened file.
    Listing s(false);
    s.desktop.fileAnswers.push_back(s.writeFile("gbk.txt", sampleReport("\xB2\xE2\xD5\xBE", "P\xA1\xE3")));
    s.dlg().OnFileOpen();
    QVERIFY(s.desktop.messages.empty());
    // Column 2 is the collector and column 3 the channel. Both are decoded from the file's bytes
    // with the wire code page, as in the skip check above.
    QCOMPARE(s.column(2), QStringList(3, QStringLiteral("测站")));
    QCOMPARE(s.column(3), QStringList(3, QStringLiteral("P\u00B0")));
}

void TestDataFilesWindow::fileSaveAppendsHeaderAndRows()
{
    Listing s(false);
    s.report(2);
    s.report(1, "U002");
    // The chosen file already holds a line; Save appends after it and does not overwrite.
    const QString path = s.writeFile("saved.csv", "earlier\r\n");
    s.desktop.fileAnswers.push_back(path);
    s.dlg().OnFileSave();
    QCOMPARE(s.desktop.fileRequests.size(), size_t(1));
    const FileDialogRequest& request = s.desktop.fileRequests.front();
    QCOMPARE(request.mode, FileDialogRequest::Mode::Save);
    QCOMPARE(request.proposedName, QString(kStamp));
    QCOMPARE(request.filter, QStringLiteral("txt Files(*.csv) | *.csv |"));
    QCOMPARE(request.defaultSuffix, QStringLiteral("csv"));
    QVERIFY(request.confirmOverwrite);
    // A successful save shows "Save OK!" with no icon.
    QCOMPARE(s.desktop.texts(), QStringList{"Save OK!"});
    QCOMPARE(s.desktop.messages.front().icon, MessageIcon::None);
    // The rows follow the list's order from the top: the later U002 report comes first, then the
    // two U001 rows.
    QCOMPARE(fileBytes(path), "earlier\r\n" + header() + expectedRows(1, "U002") + expectedRows(2));

    // Saving again appends a second block; its stamp is the time the command began.
    s.desktop.clear();
    s.desktop.fileAnswers.push_back(path);
    // The hook runs while the save dialog is open. It moves the clock 90 s so the test can check
    // which time the header stamp uses.
    s.desktop.whileFileDialogOpen = [&] { s.advanceClock(90); };
    s.dlg().OnFileSave();
    QCOMPARE(s.desktop.texts(), QStringList{"Save OK!"});
    QCOMPARE(fileBytes(path), "earlier\r\n" + header() + expectedRows(1, "U002") + expectedRows(2) + header()
                 + expectedRows(1, "U002") + expectedRows(2));
}

void TestDataFilesWindow::fileSaveWritesTheRowsOfItsStart()
{
    Listing s(false);
    s.report(2);
    const QString path = s.moduleDir() + "/saved.csv";
    s.desktop.fileAnswers.push_back(path);
    // A report arrives while the operator picks the file.
    s.desktop.whileFileDialogOpen = [&] { s.report(3, "U009"); };
    // The three U009 rows arrive while the dialog is open; they join the list but not the file.
    s.dlg().OnFileSave();
    QCOMPARE(s.listModel()->size(), 5);
    QCOMPARE(fileBytes(path), header() + expectedRows(2));
}

void TestDataFilesWindow::fileSaveRefusalsAndCancel()
{
    Listing s(false);
    s.dlg().OnFileSave();
    QCOMPARE(s.desktop.texts(), QStringList{"Noting in the list box!"});
    // An empty list is refused with a warning icon, before any file dialog is opened.
    QCOMPARE(s.desktop.messages.front().icon, MessageIcon::Warning);
    QVERIFY(s.desktop.fileRequests.empty());

    s.desktop.clear();
    s.report(1);
    // A nullopt answer stands for the operator closing the dialog without choosing a file.
    s.desktop.fileAnswers.push_back(std::nullopt); // cancelled
    s.dlg().OnFileSave();
    QCOMPARE(s.desktop.fileRequests.size(), size_t(1));
    QVERIFY(s.desktop.messages.empty());
    // A cancelled save writes nothing beside the executable and shows no message.
    QCOMPARE(QDir(s.moduleDir()).entryList(QDir::Files), QStringList{});
}

void TestDataFilesWindow::fileSaveFailureIsNeverOk_data()
{
    QTest::addColumn<QString>("fault");
    QTest::newRow("path is a directory") << "directory";
    QTest::newRow("read-only folder") << "read-only";
}

void TestDataFilesWindow::fileSaveFailureIsNeverOk()
{
    QFETCH(QString, fault);
    Listing s(false);
    s.report(1);
    const QString folder = s.moduleDir() + "/out";
    QVERIFY(QDir().mkpath(folder));
    QString path = folder + "/saved.csv";
    std::unique_ptr<ReadOnlyFolder> readOnly;
    // Either a directory sits where the file would go, or the folder holding the path cannot be
    // written.
    if (fault == "directory")
        QVERIFY(QDir().mkpath(path));
    else
        readOnly = std::make_unique<ReadOnlyFolder>(folder);
    s.desktop.fileAnswers.push_back(path);
    s.dlg().OnFileSave();
    QCOMPARE(s.desktop.messages.size(), size_t(1));
    const ShownMessage& shown = s.desktop.messages.front();
    QVERIFY2(shown.text.startsWith("Save failed: " + path + "\n"), qPrintable(shown.text));
    // "Save failed: " has 13 characters and the newline adds one, so 14. Any text longer than path
    // + 14 therefore carries a reason after the newline.
    QVERIFY(shown.text.size() > path.size() + 14); // with the reason
    QCOMPARE(shown.icon, MessageIcon::Warning);
}

void TestDataFilesWindow::fileOpenLoadsTheFirstReport_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QStringList>("numbers");
    const QByteArray report = sampleReport("U001", "P001", 3);
    QByteArray lf = report;
    lf.replace("\r\n", "\n");
    QTest::newRow("CR LF") << report << QStringList{"1", "2", "3"};
    QTest::newRow("LF") << lf << QStringList{"1", "2", "3"};
    QTest::newRow("two reports: the first") << report + sampleReport("U002", "P002", 2) << QStringList{"1", "2", "3"};
    // The cut stops just before "END" and chop(2) removes the CR LF before it, so the last sensor
    // line ends the file with no line end and no END line.
    QTest::newRow("last sensor line without line end")
        << report.left(report.indexOf("END")) .chopped(2) << QStringList{"1", "2", "3"};
}

void TestDataFilesWindow::fileOpenLoadsTheFirstReport()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QStringList, numbers);
    Listing s(false);
    // Two OLD rows are listed first; the checks below see only U001, so opening a file replaces
    // the list rather than adding to it.
    s.report(2, "OLD");
    s.desktop.fileAnswers.push_back(s.writeFile("report.txt", bytes));
    s.dlg().OnFileOpen();
    QVERIFY(s.desktop.messages.empty());
    QCOMPARE(s.column(5), numbers);
    QCOMPARE(s.column(2), QStringList(numbers.size(), "U001"));
    // The last row of column 7 must hold the value of the report's third sensor.
    QCOMPARE(s.column(7).constLast(), QString("-1.003"));
    const FileDialogRequest& request = s.desktop.fileRequests.front();
    QCOMPARE(request.mode, FileDialogRequest::Mode::Open);
    QCOMPARE(request.filter, QStringLiteral("文件 (*.txt)|*.txt||"));
    QVERIFY(request.initialFolder.isEmpty()); // the platform's default folder
}

void TestDataFilesWindow::fileOpenRefusals()
{
    Listing s;
    s.report(2);
    // A data file lacks the frame header.
    s.desktop.fileAnswers.push_back(s.dataFile());
    s.dlg().OnFileOpen();
    QCOMPARE(s.desktop.texts(), QStringList{"不是有效文件"});
    QCOMPARE(s.desktop.messages.back().icon, MessageIcon::Warning);
    // A path that does not exist gets a different message from a file that is merely invalid.
    s.desktop.fileAnswers.push_back(s.moduleDir() + "/missing.txt");
    s.dlg().OnFileOpen();
    QCOMPARE(s.desktop.texts(), (QStringList{"不是有效文件", "can not open file!"}));
    // Cancelling File > Open shows no message: the count stays at the two from before.
    s.desktop.fileAnswers.push_back(std::nullopt);
    s.dlg().OnFileOpen();
    QCOMPARE(s.desktop.messages.size(), size_t(2));
    QCOMPARE(s.listModel()->size(), 2); // unchanged throughout
    // A binary file of a few megabytes is refused as well, without a hang.
    QByteArray binary(4 * 1024 * 1024, '\0');
    for (qsizetype i = 0; i < binary.size(); ++i)
        binary[i] = char(i * 7919 % 251);
    s.desktop.fileAnswers.push_back(s.writeFile("blob.txt", binary));
    s.dlg().OnFileOpen();
    QCOMPARE(s.desktop.texts().constLast(), QString("不是有效文件"));
}

void TestDataFilesWindow::fileOpenWithTotalAbove32EmptiesTheList()
{
    Listing s(false);
    s.report(2);
    QByteArray bytes = sampleReport();
    // The report states a total of 33 instead of 3.
    bytes.replace("3 = TOTAL", "33 = TOTAL");
    s.desktop.fileAnswers.push_back(s.writeFile("big.txt", bytes));
    s.dlg().OnFileOpen();
    QVERIFY(s.desktop.messages.empty());
    // A total above 32 empties the list and shows no message.
    QCOMPARE(s.listModel()->size(), 0);
}

// QTEST_MAIN rather than the GUI-less form, since the window and its controls need a widget
// application.
QTEST_MAIN(TestDataFilesWindow)
#include "test_datafiles_window.moc"
