// The measurement list and autosave: reports recorded directly and over real loopback
// connections, real files in a temporary folder standing in for the executable's folder.
// (File > Open, File > Save and the list's controls: test_datafiles_window.)
#include "datafiletest.h"

#include "platform/wirecodec.h"

#include <QFile>
#include <QtTest>

using namespace kelvor;
using namespace kelvor::test;

namespace {

// The list with autosave on or off, as the station's options set it.
struct Listing : ListingOf<TestStation> {
    explicit Listing(bool autosave = true) { station().recorder().setAutosave(autosave); }
};

} // namespace

class TestDataFiles : public QObject {
    Q_OBJECT
private slots:
    void reportRowsGoOnTop();
    void rowLimit_data();
    void rowLimit();
    void rowsWaitingBeyondTheBoundAreCounted();
    void waitingRowsGetALastTry();
    void namesKeepTheirWireBytes_data();
    void namesKeepTheirWireBytes();
    void wideCharactersKeepTheirWireBytes();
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

// At a stop the rows that wait get one more try, even with autosave unticked meanwhile; the
// log says when they are written.
void TestDataFiles::waitingRowsGetALastTry()
{
    Listing s;
    s.writeFile("Sensor_data", "not a folder");
    QStringList log;
    MeasurementRecorder recorder({[&] { return s.now; }, s.moduleDir(), 1000, [&](const QString& line) { log.append(line); }});
    recorder.setAutosave(true);
    recorder.recordReport(reportText(4));
    recorder.recordReport(reportText(2, "U002"));
    QCOMPARE(log.size(), 2);
    QVERIFY2(log.constLast().startsWith("Autosave failed: "), qPrintable(log.constLast()));
    QCOMPARE(recorder.writeWaitingRows(), 6); // the same fault: nothing new to say
    QCOMPARE(log.size(), 2);

    recorder.setAutosave(false);
    QFile::remove(s.moduleDir() + "/Sensor_data");
    QCOMPARE(recorder.writeWaitingRows(), 0);
    QCOMPARE(fileBytes(s.dataFile()), header() + expectedRows(4) + expectedRows(2, "U002"));
    QCOMPARE(log.size(), 3);
    QCOMPARE(log.constLast(), "autosave " + QDir::toNativeSeparators(s.dataFile()) + ": 6 rows written again; none wait");
    QVERIFY(recorder.autosaveWarning().isEmpty());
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

QTEST_GUILESS_MAIN(TestDataFiles)
#include "test_datafiles.moc"
