// The measurement list of the main window, autosave, File > Save and File > Open, with real
// files in a temporary folder standing in for the executable's folder.
#include "support/testsupport.h"

#include "ui/controls.h"
#include "platform/textfile.h"
#include "platform/wirecodec.h"
#include "measurement/recorder.h"

#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QTableView>
#include <QtTest>

#include <cstdio>

using namespace kelvor;
using namespace kelvor::test;

namespace {

const QByteArray kStamp = "20261214165607";

QString reportText(int sensors, const QByteArray& collector = "U001", const QByteArray& time = "11:24")
{
    QByteArray text = sampleReport(collector, "P001", sensors);
    text.replace("11:24 = TIME", time + " = TIME");
    return QString::fromLatin1(text);
}

// The data-file lines of sampleReport's rows, formatted with printf.
QByteArray expectedRows(int sensors, const QByteArray& collector = "U001")
{
    QByteArray rows;
    for (int i = 1; i <= sensors; ++i) {
        char line[256];
        std::snprintf(line, sizeof line, "17/12/01,11:24,%s,P001,%d,%d,%.1f,%.3f,%.3f,%d\r\n",
                      collector.constData(), sensors, i, double(1500.0f / 1000.0f),
                      double(float(-(1000 + i)) / 1000.0f), double(float(500 + i) / 1000.0f), -5);
        rows += line;
    }
    return rows;
}

QByteArray header(const QByteArray& stamp = kStamp)
{
    return "KM-DATA-INFORMATION\r\n" + stamp + ",DATA_SAVE\r\nDate,Time,Collector,Channel,Total,NO.,Length,X,Y,T\r\n";
}

struct Listing : StationFixture {
    Listing(bool autosave = true)
    {
        control<QCheckBox>(&dlg(), CKelvorDlg::IDC_AUTOSAVE)->setChecked(autosave);
    }
    QString dataFolder() const { return moduleDir() + "/Sensor_data"; }
    QString dataFile(const QByteArray& stamp = kStamp) const { return dataFolder() + "/" + stamp + ".csv"; }
    QStringList dataFiles() const { return QDir(dataFolder()).entryList(QDir::Files, QDir::Name); }
    void report(int sensors, const QByteArray& collector = "U001") { station().recorder().recordReport(reportText(sensors, collector)); }
    void advanceClock(int seconds) { now = now.addSecs(seconds); }
    QStringList column(int column) const
    {
        QStringList cells;
        for (qsizetype r = 0; r < listModel()->size(); ++r)
            cells.append(listModel()->text(r, column));
        return cells;
    }
    MeasurementListModel* listModel() const { return const_cast<Listing*>(this)->station().recorder().listModel(); }
    QString writeFile(const QString& name, const QByteArray& bytes) const
    {
        const QString path = moduleDir() + "/" + name;
        textfile::write(path, bytes);
        return path;
    }
};

std::vector<ListRow> filler(int count)
{
    auto header = std::make_shared<ReportHeader>(ReportHeader{"01/01/26", "00:00", "U000", "P000", 1});
    return std::vector<ListRow>(size_t(count), ListRow{header, MeasurementRecord{}});
}

} // namespace

class TestDataFiles : public QObject {
    Q_OBJECT
private slots:
    void reportRowsGoOnTop();
    void rowLimit_data();
    void rowLimit();
    void emptyTimeIsShownButNotSaved();
    void autosaveFailureIsShownUntilItWorksAgain_data();
    void autosaveFailureIsShownUntilItWorksAgain();
    void newDataFileStarts_data();
    void newDataFileStarts();
    void rowsThatCouldNotBeWrittenWait();
    void rowsWaitingBeyondTheBoundAreCounted();
    void namesKeepTheirWireBytes_data();
    void namesKeepTheirWireBytes();
    void fileOpenReadsTheWireCodePage();
    void wideCharactersKeepTheirWireBytes();
    void fileSaveAppendsHeaderAndRows();
    void fileSaveWritesTheRowsOfItsStart();
    void fileSaveRefusalsAndCancel();
    void fileSaveFailureIsNeverOk_data();
    void fileSaveFailureIsNeverOk();
    void fileOpenLoadsTheFirstReport_data();
    void fileOpenLoadsTheFirstReport();
    void fileOpenRefusals();
    void fileOpenWithTotalAbove32EmptiesTheList();
    void reportsOverTcpAreSavedOnceInOrder();
};

void TestDataFiles::reportRowsGoOnTop()
{
    Listing s(false);
    s.report(3);
    s.report(2);
    QCOMPARE(s.column(5), (QStringList{"1", "2", "1", "2", "3"}));
    QCOMPARE(s.column(4), (QStringList{"2", "2", "3", "3", "3"}));
    QTRY_COMPARE(s.listModel()->rowCount(), 5); // the view hears of them soon after
    QCOMPARE(s.listModel()->data(s.listModel()->index(0, 7), Qt::DisplayRole).toString(), QString("-1.001"));
    QCOMPARE(s.station().recorder().currentReport().total, 2);
}

void TestDataFiles::rowLimit_data()
{
    QTest::addColumn<int>("before");
    QTest::addColumn<int>("after");
    QTest::newRow("19989 + 10 stay") << 19989 << 19999;
    QTest::newRow("19990 + 10 go") << 19990 << 0;
}

void TestDataFiles::rowLimit()
{
    QFETCH(int, before);
    QFETCH(int, after);
    Listing s;
    s.listModel()->insertAtTop(filler(before));
    s.report(10);
    QCOMPARE(s.listModel()->size(), after);
    QTRY_COMPARE(s.listModel()->rowCount(), after);
    // Saved before the list let them go.
    QCOMPARE(fileBytes(s.dataFile()), header() + expectedRows(10));
    if (after == 0) { // the next report finds an empty list and starts a new file
        s.advanceClock(1);
        s.report(2);
        QCOMPARE(fileBytes(s.dataFile("20261214165608")), header("20261214165608") + expectedRows(2));
    }
}

void TestDataFiles::emptyTimeIsShownButNotSaved()
{
    Listing s;
    s.report(1);
    s.station().recorder().recordReport(reportText(2, "U001", ""));
    QCOMPARE(s.listModel()->size(), 3);
    QCOMPARE(fileBytes(s.dataFile()), header() + expectedRows(1)); // nothing added
    s.dlg().OnFileSave();
    QCOMPARE(s.desktop.texts(), QStringList{"Noting in the list box!"});
    QVERIFY(s.desktop.fileRequests.empty());
}

void TestDataFiles::autosaveFailureIsShownUntilItWorksAgain_data()
{
    QTest::addColumn<QString>("fault");
    QTest::newRow("folder cannot be created") << "folder-is-a-file";
    QTest::newRow("read-only folder") << "read-only";
    QTest::newRow("file path is a directory") << "file-is-a-directory";
}

void TestDataFiles::autosaveFailureIsShownUntilItWorksAgain()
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
        readOnly = std::make_unique<ReadOnlyFolder>(s.dataFolder());
    }
    s.report(2);
    s.report(3);
    QCOMPARE(s.listModel()->size(), 5); // the rows stay
    const QString warning = s.station().recorder().autosaveWarning();
    QVERIFY2(warning.contains(s.dataFile()), qPrintable(warning));
    QVERIFY2(warning.contains(QRegularExpression("(directory|Permission|Not a)", QRegularExpression::CaseInsensitiveOption)),
             qPrintable(warning));
    QVERIFY(s.desktop.messages.empty()); // no modal box while reports keep arriving

    // Repaired: the rows that waited are written first, then the next report's, and the
    // warning goes.
    readOnly.reset();
    QFile::remove(s.moduleDir() + "/Sensor_data");
    QDir(s.dataFile()).removeRecursively();
    s.advanceClock(1);
    s.report(1);
    QVERIFY(s.station().recorder().autosaveWarning().isEmpty());
    QCOMPARE(fileBytes(s.dataFile("20261214165608")),
             header("20261214165608") + expectedRows(2) + expectedRows(3) + expectedRows(1));
}

void TestDataFiles::newDataFileStarts_data()
{
    QTest::addColumn<QString>("between"); // what happens between a report of 2 rows and one of 3
    QTest::addColumn<QStringList>("files");
    QTest::addColumn<QList<QByteArray>>("contents");
    const QByteArray later = "20261214165612"; // five seconds on
    const QByteArray first = header() + expectedRows(2);
    const QByteArray fresh = header(later) + expectedRows(3);
    QTest::newRow("another report: the same file") << "nothing" << QStringList{kStamp + ".csv"}
                                                   << QList<QByteArray>{first + expectedRows(3)};
    QTest::newRow("the file was removed") << "remove" << QStringList{later + ".csv"} << QList<QByteArray>{fresh};
    QTest::newRow("Clear") << "clear" << QStringList{kStamp + ".csv", later + ".csv"} << QList<QByteArray>{first, fresh};
    QTest::newRow("File > Open") << "open" << QStringList{kStamp + ".csv", later + ".csv"} << QList<QByteArray>{first, fresh};
    QTest::newRow("the row limit") << "limit" << QStringList{kStamp + ".csv", later + ".csv"} << QList<QByteArray>{first, fresh};
    QTest::newRow("Autosave ticked after a report") << "tick" << QStringList{later + ".csv"} << QList<QByteArray>{fresh};
}

void TestDataFiles::newDataFileStarts()
{
    QFETCH(QString, between);
    QFETCH(QStringList, files);
    QFETCH(QList<QByteArray>, contents);
    Listing s(between != "tick");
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
    if (between == "open") { // the opened report is the next one
        s.desktop.fileAnswers.push_back(s.writeFile("report.txt", sampleReport()));
        s.dlg().OnFileOpen();
    } else {
        s.report(3);
    }
    QCOMPARE(s.dataFiles(), files);
    for (qsizetype i = 0; i < files.size(); ++i)
        QCOMPARE(fileBytes(s.dataFolder() + "/" + files[i]), contents[i]);
    QVERIFY(s.station().recorder().autosaveWarning().isEmpty());
}

void TestDataFiles::rowsThatCouldNotBeWrittenWait()
{
    Listing s;
    QVERIFY(QDir().mkpath(s.dataFolder()));
    auto readOnly = std::make_unique<ReadOnlyFolder>(s.dataFolder());
    // The list is nearly full of rows that are in a data file already.
    s.listModel()->insertAtTop(filler(MeasurementRecorder::kListRowLimit - 5));
    s.report(10, "U010"); // cannot be written: the limit keeps these rows
    QCOMPARE(s.listModel()->size(), 10);
    QCOMPARE(s.column(2), QStringList(10, "U010"));
    QVERIFY2(s.station().recorder().autosaveWarning().contains("(10 rows wait"),
             qPrintable(s.station().recorder().autosaveWarning()));
    s.report(5, "U005");
    QCOMPARE(s.listModel()->size(), 15);
    QVERIFY(s.station().recorder().autosaveWarning().contains("(15 rows wait"));
    s.dlg().OnClearList(); // the list may be cleared; the rows still wait
    QCOMPARE(s.station().recorder().unsavedRows(), 15);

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

void TestDataFiles::rowsWaitingBeyondTheBoundAreCounted()
{
    Listing s;
    s.writeFile("Sensor_data", "not a folder");
    // The bound is a million rows in the station; the recorder is made with a small one here.
    MeasurementRecorder recorder({[&] { return s.now; }, s.moduleDir(), 20, {}});
    recorder.setAutosave(true);
    QStringList warnings;
    QObject::connect(&recorder, &MeasurementRecorder::autosaveFailing, [&](const QString& w) { warnings.append(w); });
    for (int i = 0; i < 6; ++i)
        recorder.recordReport(reportText(4, "U00" + QByteArray::number(i)));
    QCOMPARE(recorder.unsavedRows(), 20);
    QVERIFY2(warnings.constLast().contains("(20 rows wait to be written); the oldest 4 rows were given up"),
             qPrintable(warnings.constLast()));
    QFile::remove(s.moduleDir() + "/Sensor_data");
    recorder.recordReport(reportText(1, "U009"));
    QByteArray rows;
    for (int i = 1; i < 6; ++i)
        rows += expectedRows(4, "U00" + QByteArray::number(i));
    QCOMPARE(fileBytes(s.dataFile()), header() + rows + expectedRows(1, "U009"));
}

void TestDataFiles::namesKeepTheirWireBytes_data()
{
    QTest::addColumn<QByteArray>("collector"); // bytes as the DTU sends them (GBK)
    QTest::addColumn<QString>("shown");
    QTest::newRow("chinese") << QByteArray("\xB2\xE2\xD5\xBE") << QStringLiteral("测站");
    QTest::newRow("degree sign and chinese") << QByteArray("C\xA1\xE3" "2\xB2\xE2") << QStringLiteral("C\u00B02测");
    QTest::newRow("pound sign") << QByteArray("\xA1\xEA" "1") << QStringLiteral("\uFFE11");
}

void TestDataFiles::namesKeepTheirWireBytes()
{
    if (wireCodePageName() != "GBK")
        QSKIP("code page overridden in the environment");
    QFETCH(QByteArray, collector);
    QFETCH(QString, shown);
    Listing s;
    const quint16 port = s.openServer();
    QVERIFY(port);
    DtuClient dtu(port);
    dtu.registerName("U001");
    QTRY_VERIFY(s.station().server().findConnectionByName("U001"));
    dtu.send(sampleReport(collector, "P001", 2));
    QTRY_COMPARE(s.listModel()->size(), 2);
    QCOMPARE(s.column(2), (QStringList{shown, shown}));
    QByteArray rows = expectedRows(2);
    rows.replace("U001", collector);
    QCOMPARE(fileBytes(s.dataFile()), header() + rows); // the bytes the DTU sent
}

void TestDataFiles::fileOpenReadsTheWireCodePage()
{
    if (wireCodePageName() != "GBK")
        QSKIP("code page overridden in the environment");
    Listing s(false);
    s.desktop.fileAnswers.push_back(s.writeFile("gbk.txt", sampleReport("\xB2\xE2\xD5\xBE", "P\xA1\xE3")));
    s.dlg().OnFileOpen();
    QVERIFY(s.desktop.messages.empty());
    QCOMPARE(s.column(2), QStringList(3, QStringLiteral("测站")));
    QCOMPARE(s.column(3), QStringList(3, QStringLiteral("P\u00B0")));
}

void TestDataFiles::wideCharactersKeepTheirWireBytes()
{
    if (wireCodePageName() != "GBK")
        QSKIP("code page overridden in the environment");
    Listing s;
    QString text = reportText(1);
    text.replace("U001 = DTU", QStringLiteral("测站 = DTU"));
    s.station().recorder().recordReport(text);
    QCOMPARE(s.column(2), QStringList{QStringLiteral("测站")});
    QByteArray row = expectedRows(1);
    row.replace("U001", "\xB2\xE2\xD5\xBE");
    QCOMPARE(fileBytes(s.dataFile()), header() + row);
}

void TestDataFiles::fileSaveAppendsHeaderAndRows()
{
    Listing s(false);
    s.report(2);
    s.report(1, "U002");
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
    QCOMPARE(s.desktop.texts(), QStringList{"Save OK!"});
    QCOMPARE(s.desktop.messages.front().icon, MessageIcon::None);
    QCOMPARE(fileBytes(path), "earlier\r\n" + header() + expectedRows(1, "U002") + expectedRows(2));

    // Saving again appends a second block; its stamp is the time the command began.
    s.desktop.clear();
    s.desktop.fileAnswers.push_back(path);
    s.desktop.whileFileDialogOpen = [&] { s.advanceClock(90); };
    s.dlg().OnFileSave();
    QCOMPARE(s.desktop.texts(), QStringList{"Save OK!"});
    QCOMPARE(fileBytes(path), "earlier\r\n" + header() + expectedRows(1, "U002") + expectedRows(2) + header()
                 + expectedRows(1, "U002") + expectedRows(2));
}

void TestDataFiles::fileSaveWritesTheRowsOfItsStart()
{
    Listing s(false);
    s.report(2);
    const QString path = s.moduleDir() + "/saved.csv";
    s.desktop.fileAnswers.push_back(path);
    // A report arrives while the operator picks the file.
    s.desktop.whileFileDialogOpen = [&] { s.report(3, "U009"); };
    s.dlg().OnFileSave();
    QCOMPARE(s.listModel()->size(), 5);
    QCOMPARE(fileBytes(path), header() + expectedRows(2));
}

void TestDataFiles::fileSaveRefusalsAndCancel()
{
    Listing s(false);
    s.dlg().OnFileSave();
    QCOMPARE(s.desktop.texts(), QStringList{"Noting in the list box!"});
    QCOMPARE(s.desktop.messages.front().icon, MessageIcon::Warning);
    QVERIFY(s.desktop.fileRequests.empty());

    s.desktop.clear();
    s.report(1);
    s.desktop.fileAnswers.push_back(std::nullopt); // cancelled
    s.dlg().OnFileSave();
    QCOMPARE(s.desktop.fileRequests.size(), size_t(1));
    QVERIFY(s.desktop.messages.empty());
    QCOMPARE(QDir(s.moduleDir()).entryList(QDir::Files), QStringList{});
}

void TestDataFiles::fileSaveFailureIsNeverOk_data()
{
    QTest::addColumn<QString>("fault");
    QTest::newRow("path is a directory") << "directory";
    QTest::newRow("read-only folder") << "read-only";
}

void TestDataFiles::fileSaveFailureIsNeverOk()
{
    QFETCH(QString, fault);
    Listing s(false);
    s.report(1);
    const QString folder = s.moduleDir() + "/out";
    QVERIFY(QDir().mkpath(folder));
    QString path = folder + "/saved.csv";
    std::unique_ptr<ReadOnlyFolder> readOnly;
    if (fault == "directory")
        QVERIFY(QDir().mkpath(path));
    else
        readOnly = std::make_unique<ReadOnlyFolder>(folder);
    s.desktop.fileAnswers.push_back(path);
    s.dlg().OnFileSave();
    QCOMPARE(s.desktop.messages.size(), size_t(1));
    const ShownMessage& shown = s.desktop.messages.front();
    QVERIFY2(shown.text.startsWith("Save failed: " + path + "\n"), qPrintable(shown.text));
    QVERIFY(shown.text.size() > path.size() + 14); // with the reason
    QCOMPARE(shown.icon, MessageIcon::Warning);
}

void TestDataFiles::fileOpenLoadsTheFirstReport_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QStringList>("numbers");
    const QByteArray report = sampleReport("U001", "P001", 3);
    QByteArray lf = report;
    lf.replace("\r\n", "\n");
    QTest::newRow("CR LF") << report << QStringList{"1", "2", "3"};
    QTest::newRow("LF") << lf << QStringList{"1", "2", "3"};
    QTest::newRow("two reports: the first") << report + sampleReport("U002", "P002", 2) << QStringList{"1", "2", "3"};
    QTest::newRow("last sensor line without line end")
        << report.left(report.indexOf("END")) .chopped(2) << QStringList{"1", "2", "3"};
}

void TestDataFiles::fileOpenLoadsTheFirstReport()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QStringList, numbers);
    Listing s(false);
    s.report(2, "OLD");
    s.desktop.fileAnswers.push_back(s.writeFile("report.txt", bytes));
    s.dlg().OnFileOpen();
    QVERIFY(s.desktop.messages.empty());
    QCOMPARE(s.column(5), numbers);
    QCOMPARE(s.column(2), QStringList(numbers.size(), "U001"));
    QCOMPARE(s.column(7).constLast(), QString("-1.003"));
    const FileDialogRequest& request = s.desktop.fileRequests.front();
    QCOMPARE(request.mode, FileDialogRequest::Mode::Open);
    QCOMPARE(request.filter, QStringLiteral("文件 (*.txt)|*.txt||"));
    QVERIFY(request.initialFolder.isEmpty()); // the platform's default folder
}

void TestDataFiles::fileOpenRefusals()
{
    Listing s;
    s.report(2);
    // A data file lacks the frame header.
    s.desktop.fileAnswers.push_back(s.dataFile());
    s.dlg().OnFileOpen();
    QCOMPARE(s.desktop.texts(), QStringList{"不是有效文件"});
    QCOMPARE(s.desktop.messages.back().icon, MessageIcon::Warning);
    s.desktop.fileAnswers.push_back(s.moduleDir() + "/missing.txt");
    s.dlg().OnFileOpen();
    QCOMPARE(s.desktop.texts(), (QStringList{"不是有效文件", "can not open file!"}));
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

void TestDataFiles::fileOpenWithTotalAbove32EmptiesTheList()
{
    Listing s(false);
    s.report(2);
    QByteArray bytes = sampleReport();
    bytes.replace("3 = TOTAL", "33 = TOTAL");
    s.desktop.fileAnswers.push_back(s.writeFile("big.txt", bytes));
    s.dlg().OnFileOpen();
    QVERIFY(s.desktop.messages.empty());
    QCOMPARE(s.listModel()->size(), 0);
}

void TestDataFiles::reportsOverTcpAreSavedOnceInOrder()
{
    Listing s;
    const quint16 port = s.openServer();
    QVERIFY(port);
    DtuClient dtu(port);
    QVERIFY(dtu.connected());
    dtu.registerName("U001");
    QTRY_VERIFY(s.station().server().findConnectionByName("U001"));

    auto sendInPieces = [&](const QByteArray& bytes, int pieces) {
        const qsizetype step = (bytes.size() + pieces - 1) / pieces;
        for (qsizetype at = 0; at < bytes.size(); at += step) {
            dtu.send(bytes.mid(at, step));
            QTest::qWait(15);
        }
    };
    QByteArray expected = header();
    int rows = 0;
    for (int pieces = 1; pieces <= 3; ++pieces) {
        const QByteArray report = sampleReport("U001", "P001", pieces + 1);
        sendInPieces(report, pieces);
        expected += expectedRows(pieces + 1);
        rows += pieces + 1;
        QTRY_COMPARE(s.listModel()->size(), rows);
    }
    dtu.send(sampleReport("U001", "P001", 5) + sampleReport("U002", "P001", 4));
    expected += expectedRows(5) + expectedRows(4, "U002");
    QTRY_COMPARE(s.listModel()->size(), rows + 9);
    QCOMPARE(fileBytes(s.dataFile()), expected);
}

QTEST_MAIN(TestDataFiles)
#include "test_datafiles.moc"
