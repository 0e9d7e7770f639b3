// `kelvor export` and `kelvor import` over real history files: the exact text of each export
// format, arrival times across the change from CEST to CET (the program runs in
// Europe/Berlin), filters, option errors, data files imported once however often they
// are given and what is left out of them named, histories that cannot be used named, and the
// end of a data file read as a start reads it.
#include "history/datafileread.h"
#include "history/historycli.h"
#include "history/historyreader.h"
#include "history/historystore.h"
#include "historytest.h"
#include "measurement/datafile.h"
#include "platform/textfile.h"
#include "platform/wirecodec.h"
#include "support/testsupport.h"

#include <QBuffer>
#include <QSysInfo>
#include <QtTest>

#include <ctime>
#include <sys/stat.h>

using namespace kelvor;
using namespace kelvor::test;

namespace {

// Used as the --collector filter and expected verbatim in every export format's text; import
// checks that it is written into the data file in the wire code page and read back unchanged.
const QString kNorth = QStringLiteral("北坡"); // a collector named in Chinese

// Reads an ISO 8601 time with optional milliseconds as milliseconds since the epoch; the strings
// given here end in Z, so the TZ set in main does not shift them. For example
// "2024-10-27T00:30:00.250Z" exports as 02:30:00.250+02:00 in Berlin summer time.
qint64 utc(const char* iso)
{
    return QDateTime::fromString(QString::fromLatin1(iso), Qt::ISODateWithMs).toMSecsSinceEpoch();
}

using Times = QMap<QString, qint64>;

// What one in-process run of a command left behind: its exit status and the exact bytes it wrote
// to standard output and standard error.
struct Run {
    int status = -1;
    QByteArray out;
    QByteArray err;
};

// Runs export or import with memory buffers in place of standard output and error, so cases
// compare exact bytes. history is the default history path; import cases may pass an empty one and
// name the history with --history instead.
Run run(bool exporting, const QStringList& args, const QString& history)
{
    // The buffers must be open for writing before the command gets them.
    QBuffer out, err;
    out.open(QIODevice::WriteOnly);
    err.open(QIODevice::WriteOnly);
    Run r;
    r.status = exporting ? runExport(args, history, out, err) : runImport(args, history, out, err);
    r.out = out.data();
    r.err = err.data();
    return r;
}

// Two reports of one borehole an hour apart in UTC, on either side of the end of summer time:
// both arrive at 02:30 local. The first has a failed reading; the second lacks sensor 2 and
// came through a DTU whose name needs quoting.
std::vector<ReceivedReport> dstReports()
{
    // The record {1, 1500, -1234, 567, -5} exports as "1,1.5,-1.234,0.567,-5": number, length and
    // X, Y divided by 1000, temperature as it is. Record 2 is the one every format shows as
    // failed.
    ReceivedReport a = historyReport(kNorth, "P001", "02:30", 3, 0, utc("2024-10-27T00:30:00.250Z"), "U001");
    a.report.records[0] = {1, 1500, -1234, 567, -5};
    a.report.records[1] = {2, 1500, 88888, 12, 7};
    a.report.records[2] = {3, 2000, -1000, 0, 21};
    // The DTU name holds a comma and quotes, so CSV must quote it and double each inner quote:
    // "A,""B""".
    ReceivedReport b = historyReport(kNorth, "P001", "02:30", 2, 0, utc("2024-10-27T01:30:00Z"), "A,\"B\"");
    b.report.records[0] = {1, 1500, -1200, 560, -5};
    b.report.records[1] = {3, 2000, -990, 1, 21};
    return {a, b};
}

// Builds a data file as the station writes it: a header carrying the time stamp, then every row of
// each report in order. Joining two results gives a file with a second header among the rows.
QByteArray dataFileOf(const std::vector<ReceivedReport>& reports, const QString& stamp)
{
    QByteArray bytes = datafile::header(stamp);
    for (const ReceivedReport& r : reports) {
        for (const ListRow& row : reportRows(r.report))
            datafile::appendRow(bytes, row);
    }
    return bytes;
}

} // namespace

// Each private slot is a Qt Test case; a slot ending in _data supplies the rows that the slot of
// the same name runs once each.
class TestHistoryExport : public QObject {
    Q_OBJECT
private slots:
    void formatsAreExact_data();
    void formatsAreExact();
    void filtersChooseReports_data();
    void filtersChooseReports();
    void outputFile();
    void readsAClosedHistoryInAReadOnlyFolder();
    void badOptionsExit2_data();
    void badOptionsExit2();
    void importTwiceStoresOnce();
    void importTakesEachReportsOwnTime_data();
    void importTakesEachReportsOwnTime();
    void importKnowsReportsStoredLive();
    void importNamesTheFileAsItIs();
    void importRefusesWhatItCannotRead_data();
    void importRefusesWhatItCannotRead();
    void importNamesTheLinesItLeavesOut();
    void aHistoryThatCannotBeUsedIsNamed_data();
    void aHistoryThatCannotBeUsedIsNamed();
    void theEndOfADataFileStartsAtAWholeReport_data();
    void theEndOfADataFileStartsAtAWholeReport();

private:
    QString storeDstReports(QTemporaryDir& dir, HistoryStore& store);
};

// Opens a history beside the temporary folder with the caller's store, adds both DST reports and
// flushes, so a command run next finds them. Returns the path, or an empty string if the open did
// not report Opened; the store stays the caller's, so its lifetime decides whether the history is
// still open during the command.
QString TestHistoryExport::storeDstReports(QTemporaryDir& dir, HistoryStore& store)
{
    const QString path = dir.filePath("history.sqlite");
    if (store.open(path).status != HistoryStore::OpenStatus::Opened)
        return {};
    for (const ReceivedReport& r : dstReports())
        store.add(r);
    store.flush();
    return path;
}

// One row per format with the whole expected output. Both reports show 02:30 wall time:
// 00:30:00.250Z plus two hours gives +02:00, and 01:30Z plus one hour gives +01:00 after the
// change.
void TestHistoryExport::formatsAreExact_data()
{
    QTest::addColumn<QString>("format");
    QTest::addColumn<QString>("expected");

    // One line per reading with CRLF endings; length has one decimal, X and Y three, and the
    // failed reading shows Error in its four measured columns.
    QTest::newRow("csv") << "csv"
                         << "Date,Time,Collector,Channel,Total,NO.,Length,X,Y,T,DTU,Arrival\r\n"
                            "24/10/27,02:30,北坡,P001,3,1,1.5,-1.234,0.567,-5,U001,2024-10-27T02:30:00.250+02:00\r\n"
                            "24/10/27,02:30,北坡,P001,3,2,Error,Error,Error,Error,U001,2024-10-27T02:30:00.250+02:00\r\n"
                            "24/10/27,02:30,北坡,P001,3,3,2.0,-1.000,0.000,21,U001,2024-10-27T02:30:00.250+02:00\r\n"
                            "24/10/27,02:30,北坡,P001,2,1,1.5,-1.200,0.560,-5,\"A,\"\"B\"\"\",2024-10-27T02:30:00.000+01:00\r\n"
                            "24/10/27,02:30,北坡,P001,2,3,2.0,-0.990,0.001,21,\"A,\"\"B\"\"\",2024-10-27T02:30:00.000+01:00\r\n";
    // One line per report with an X and Y pair for each sensor number up to the largest; sensor 2
    // failed in the first report and missing in the second, and both leave empty cells.
    QTest::newRow("wide") << "wide"
                          << "Arrival,DTU,Date,Time,Collector,Channel,Total,X_1,Y_1,X_2,Y_2,X_3,Y_3\r\n"
                             "2024-10-27T02:30:00.250+02:00,U001,24/10/27,02:30,北坡,P001,3,-1.234,0.567,,,-1.000,0.000\r\n"
                             "2024-10-27T02:30:00.000+01:00,\"A,\"\"B\"\"\",24/10/27,02:30,北坡,P001,2,-1.200,0.560,,,-0.990,0.001\r\n";
    // The host name goes into the first TOA5 header line, so this expected text is built at run
    // time; KELVOR_VERSION is joined as a string literal.
    const QString host = QSysInfo::machineHostName();
    // Four header lines, then one row per report with RECORD counted from 0. TIMESTAMP is local
    // wall time with no offset, so both rows read 02:30:00 and only RECORD tells them apart;
    // failed and missing sensors are "NAN".
    QTest::newRow("toa5") << "toa5"
                          << "\"TOA5\",\"" + host + "\",\"kelvor\",\"\",\"" KELVOR_VERSION "\",\"北坡\",\"\",\"P001\"\r\n"
                             "\"TIMESTAMP\",\"RECORD\",\"DTU\",\"Length_1\",\"X_1\",\"Y_1\",\"T_1\",\"Length_2\",\"X_2\",\"Y_2\",\"T_2\","
                             "\"Length_3\",\"X_3\",\"Y_3\",\"T_3\"\r\n"
                             "\"TS\",\"RN\",\"\",\"m\",\"deg\",\"deg\",\"degC\",\"m\",\"deg\",\"deg\",\"degC\",\"m\",\"deg\",\"deg\",\"degC\"\r\n"
                             "\"\",\"\",\"\",\"Smp\",\"Smp\",\"Smp\",\"Smp\",\"Smp\",\"Smp\",\"Smp\",\"Smp\",\"Smp\",\"Smp\",\"Smp\",\"Smp\"\r\n"
                             "\"2024-10-27 02:30:00\",0,\"U001\",1.5,-1.234,0.567,-5,\"NAN\",\"NAN\",\"NAN\",\"NAN\",2.0,-1.000,0.000,21\r\n"
                             "\"2024-10-27 02:30:00\",1,\"A,\"\"B\"\"\",1.5,-1.200,0.560,-5,\"NAN\",\"NAN\",\"NAN\",\"NAN\",2.0,-0.990,0.001,21\r\n";
}

// Exact equality: any change to separators, decimals, quoting or line endings in a format fails
// here.
void TestHistoryExport::formatsAreExact()
{
    QFETCH(QString, format);
    QFETCH(QString, expected);
    QTemporaryDir dir;
    HistoryStore store; // stays open: the export reads beside the writer
    const QString path = storeDstReports(dir, store);
    QVERIFY(!path.isEmpty());
    // Narrowed to one borehole, which toa5 requires; the other formats give the same rows either
    // way.
    const Run r = run(true, {"--format", format, "--collector", kNorth, "--channel", "P001"}, path);
    QCOMPARE(r.err, QByteArray());
    QCOMPARE(r.status, 0);
    QCOMPARE(QString::fromUtf8(r.out), expected);
}

// The second column is how many report lines the wide format must print.
void TestHistoryExport::filtersChooseReports_data()
{
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<int>("reports");
    QTest::newRow("everything") << QStringList{} << 2;
    QTest::newRow("one DTU") << QStringList{"--dtu", "U001"} << 1;
    // The U001 report arrived at 00:30:00.250Z, before 01:00Z, so nothing is left.
    QTest::newRow("one DTU, after its report") << QStringList{"--dtu", "U001", "--from", "2024-10-27T01:00:00Z"} << 0;
    QTest::newRow("collector only") << QStringList{"--collector", kNorth} << 2;
    QTest::newRow("from, in UTC") << QStringList{"--from", "2024-10-27T00:45:00Z"} << 1;
    // 02:45+02:00 is 00:45Z: it keeps the report of 00:30:00.250Z and drops the one of 01:30Z.
    QTest::newRow("to, with an offset") << QStringList{"--to", "2024-10-27T02:45+02:00"} << 1;
    // --to equal to the first arrival, 00:30:00.250Z, excludes it; the other report is later, so
    // none remain.
    QTest::newRow("to is not included") << QStringList{"--to", "2024-10-27T02:30:00.250+02:00"} << 0;
    // A time without an offset is Berlin local: 03:00 after the change is 03:00+01:00, 02:00Z,
    // later than both arrivals.
    QTest::newRow("from, local time after the change") << QStringList{"--from", "2024-10-27 03:00"} << 0;
    // Bare dates are local days: 27 October from local midnight (22:00Z the day before) to the
    // next holds both reports.
    QTest::newRow("a day, local dates") << QStringList{"--from", "2024-10-27", "--to", "2024-10-28"} << 2;
}

void TestHistoryExport::filtersChooseReports()
{
    QFETCH(QStringList, options);
    QFETCH(int, reports);
    QTemporaryDir dir;
    HistoryStore store;
    const QString path = storeDstReports(dir, store);
    const Run r = run(true, options + QStringList{"--format", "wide"}, path);
    QCOMPARE(r.err, QByteArray());
    QCOMPARE(r.status, 0); // an empty result is no error
    // Every line but the header is one report: "everything" prints three CRLFs, giving 2.
    QCOMPARE(r.out.count("\r\n") - 1, reports);
}

// --output must write the bytes that standard output got and leave standard output empty. A file
// that cannot be created and a history that does not exist both end with status 1, naming the
// path.
void TestHistoryExport::outputFile()
{
    QTemporaryDir dir;
    HistoryStore store;
    const QString path = storeDstReports(dir, store);
    const Run toStdout = run(true, {}, path);
    const QString file = dir.filePath("out.csv");
    const Run toFile = run(true, {"--output", file}, path);
    QCOMPARE(toFile.status, 0);
    QCOMPARE(toFile.out, QByteArray());
    QCOMPARE(textfile::readAll(file).value_or(QString()).toLatin1(), toStdout.out);

    // The folder "missing" is never made, so the file cannot be opened; the options themselves are
    // valid, hence 1 and not 2.
    const Run unwritable = run(true, {"--output", dir.filePath("missing/out.csv")}, path);
    QCOMPARE(unwritable.status, 1);
    QVERIFY(unwritable.err.contains("missing/out.csv"));
    const Run noHistory = run(true, {}, dir.filePath("none.sqlite"));
    QCOMPARE(noHistory.status, 1);
    QVERIFY(noHistory.err.contains("none.sqlite"));
}

// The output taken while the store was open is the reference; after the store closes, the folder
// is made read-only and the export must give the same bytes with nothing on standard error.
void TestHistoryExport::readsAClosedHistoryInAReadOnlyFolder()
{
    QTemporaryDir dir;
    QString path;
    Run running;
    {
        HistoryStore store;
        path = storeDstReports(dir, store);
        running = run(true, {}, path);
    } // the last connection takes the log and its index away
    // With no -shm left, the read below has to work in a folder where none can be created.
    QVERIFY(!QFile::exists(path + "-shm"));
    ReadOnlyFolder readOnly(dir.path());
    const Run r = run(true, {}, path);
    QCOMPARE(r.err, QByteArray());
    QCOMPARE(r.status, 0);
    QCOMPARE(r.out, running.out);
}

// Each row gives options and a part of the message expected on standard error; the history is
// valid, so only the options cause exit 2.
void TestHistoryExport::badOptionsExit2_data()
{
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<QString>("reason");
    QTest::newRow("unknown format") << QStringList{"--format", "xml"} << "unknown format xml";
    // The station's subcommands name a bad time and a stray word alike.
    QTest::newRow("not a time") << QStringList{"--from", "yesterday"} << "--from \"yesterday\" is not an ISO 8601 time";
    QTest::newRow("from after to") << QStringList{"--from", "2024-10-28", "--to", "2024-10-27"} << "--from must come before --to";
    QTest::newRow("unknown option") << QStringList{"--bogus", "1"} << "unknown option --bogus";
    QTest::newRow("missing value") << QStringList{"--output"} << "--output needs a value";
    QTest::newRow("option twice") << QStringList{"--dtu", "A", "--dtu", "B"} << "--dtu is given twice";
    QTest::newRow("stray word") << QStringList{"csv"} << "unexpected argument: csv";
    // toa5 names one borehole, so --collector alone is refused.
    QTest::newRow("toa5 without a borehole") << QStringList{"--format", "toa5", "--collector", "U001"} << "give --collector and --channel";
}

// A usage error prints nothing on standard output, and both the reason and the usage line on
// standard error.
void TestHistoryExport::badOptionsExit2()
{
    QFETCH(QStringList, options);
    QFETCH(QString, reason);
    QTemporaryDir dir;
    HistoryStore store;
    const QString path = storeDstReports(dir, store);
    const Run r = run(true, options, path);
    QCOMPARE(r.status, 2);
    QCOMPARE(r.out, QByteArray());
    QVERIFY2(QString::fromUtf8(r.err).contains(reason), r.err.constData());
    QVERIFY(r.err.contains("usage: kelvor export"));
}

// Imports a file holding two appended data files (three reports), then that file and a copy under
// a later stamp into the same history. Every report must be stored once, marked imported, with no
// DTU and the time of its own rows.
void TestHistoryExport::importTwiceStoresOnce()
{
    QTemporaryDir dir;
    const QString history = dir.filePath("history.sqlite");
    const QString file = dir.filePath("20241027023000.csv");
    // File > Save appends a header and the rows to a file chosen again.
    QByteArray bytes = dataFileOf(dstReports(), "20241027023000");
    // A third report, of collector U002 at 03:00, after a second header.
    bytes += dataFileOf({historyReport("U002", "P001", "03:00", 2)}, "20241027023000");
    QVERIFY(textfile::write(file, bytes));
    QVERIFY(bytes.contains(encodeForWire(kNorth))); // the name is in the wire code page

    // The default history is empty here, so --history names it.
    const Run first = run(false, {"--history", history, file}, QString());
    QCOMPARE(first.err, QByteArray());
    QCOMPARE(first.status, 0);
    QVERIFY2(first.out.contains("3 reports read, 3 new, 0 already in the history"), first.out.constData());
    // Again, and under another time stamp: nothing new, and the times stay.
    const QString again = dir.filePath("20250101120000.csv");
    QVERIFY(QFile::copy(file, again));
    // Each file gets its own summary line, so the same summary appears twice.
    const Run second = run(false, {file, again}, history);
    QCOMPARE(second.status, 0);
    QCOMPARE(second.out.count("3 reports read, 0 new, 3 already in the history"), 2);

    HistoryReader reader;
    QVERIFY(reader.open(history));
    const std::vector<StoredReport> stored = reader.reports({});
    QCOMPARE(stored.size(), size_t(3));
    // Their own times, "24/10/27" being 24 October 2027; the two of 02:30 in file order.
    const qint64 halfPastTwo = QDateTime(QDate(2027, 10, 24), QTime(2, 30)).toMSecsSinceEpoch();
    const qint64 three = QDateTime(QDate(2027, 10, 24), QTime(3, 0)).toMSecsSinceEpoch();
    // The two reports of 02:30 are one millisecond apart in file order, keeping them distinct and
    // ordered; the third keeps its 03:00.
    const qint64 expected[] = {halfPastTwo, halfPastTwo + 1, three};
    for (size_t i = 0; i < stored.size(); ++i) {
        QVERIFY(stored[i].imported);
        QCOMPARE(stored[i].received.dtu, QString());
        QCOMPARE(stored[i].received.receivedMs, expected[i]);
    }
    // The first stored report keeps the values set in dstReports, and its failed reading keeps its
    // number 2.
    const MeasurementReport& a = stored[0].received.report;
    QCOMPARE(a.collector, kNorth);
    QCOMPARE(a.total, 3);
    QCOMPARE(a.records[0].length, 1500);
    QCOMPARE(a.records[0].x, -1234);
    QCOMPARE(a.records[2].y, 0);
    QCOMPARE(a.records[2].temperature, 21);
    QVERIFY(isFailedReading(a.records[1]));
    QCOMPARE(a.records[1].number, 2);
    // Sensor 2 missing from the second report is not renumbered: its second reading is still
    // number 3.
    QCOMPARE(stored[1].received.report.records[1].number, 3);
    QCOMPARE(stored[2].received.report.collector, QString("U002"));
}

// Each report arrives at its own date and time, local time; the reports of one minute a
// millisecond apart in file order; a report whose date or time cannot be read at the file's
// time stamp plus its place in the file, counted. --dtu names the DTU they came through.
void TestHistoryExport::importTakesEachReportsOwnTime_data()
{
    // times maps each collector to the arrival it must get; every row here is a whole report with
    // its own collector, so the collector tells reports apart.
    QTest::addColumn<QByteArray>("rows");
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<Times>("times"); // by collector
    QTest::addColumn<QString>("dtu");
    QTest::addColumn<QString>("summary");
    // Wall times in the zone set in main.
    const auto local = [](int y, int mo, int d, int h, int mi, int s = 0) {
        return QDateTime(QDate(y, mo, d), QTime(h, mi, s)).toMSecsSinceEpoch();
    };
    const qint64 stamp = local(2026, 3, 1, 8, 0); // the file's name
    // A one-row report with total 1, sensor 1, length 1.0, X 0.100, Y -0.200 and temperature 12.
    const auto row = [](const char* date, const char* time, const char* collector) {
        return QByteArray(date) + ',' + time + ',' + collector + ",P001,1,1,1.0,0.100,-0.200,12\r\n";
    };
    // The summary after the count; the slot puts the file name and the count in front.
    const QString plain = QStringLiteral("reports read, %1 new, 0 already in the history\n");
    QTest::newRow("dd/MM/yy") << row("05/03/26", "14:30", "C1") << QStringList() << Times{{"C1", local(2026, 3, 5, 14, 30)}}
                              << QString() << plain.arg(1);
    QTest::newRow("dd/MM/yyyy") << row("05/03/2026", "14:30", "C1") << QStringList()
                                << Times{{"C1", local(2026, 3, 5, 14, 30)}} << QString() << plain.arg(1);
    // Single-digit day, month and hour with seconds: 5/3/26 9:05:40 is 5 March 2026 at 09:05:40.
    QTest::newRow("with seconds, single digits") << row("5/3/26", "9:05:40", "C1") << QStringList()
                                                 << Times{{"C1", local(2026, 3, 5, 9, 5, 40)}} << QString() << plain.arg(1);
    // July is summer time: 12:00 local must be stored as 10:00Z.
    QTest::newRow("in summer time") << row("01/07/26", "12:00", "C1") << QStringList()
                                    << Times{{"C1", local(2026, 7, 1, 12, 0)}} << QString() << plain.arg(1);
    // C2, C1 and C3 share 14:30 and get +0, +1 and +2 ms in file order; C4, at another minute,
    // keeps 15:00 exactly.
    QTest::newRow("one minute, ordered by position")
        << row("05/03/26", "14:30", "C2") + row("05/03/26", "14:30", "C1") + row("05/03/26", "14:30", "C3")
               + row("05/03/26", "15:00", "C4")
        << QStringList()
        << Times{{"C2", local(2026, 3, 5, 14, 30)}, {"C1", local(2026, 3, 5, 14, 30) + 1},
                 {"C3", local(2026, 3, 5, 14, 30) + 2}, {"C4", local(2026, 3, 5, 15, 0)}}
        << QString() << plain.arg(4);
    // An ISO date, 31 February, hour 25 and a three-digit year are each unreadable; each of those
    // rows gets the stamp plus its position in the file counted from 0, so C2 at +1 up to C5 at
    // +4, and the four are counted in the summary.
    QTest::newRow("unreadable dates and times: by the file, counted")
        << row("05/03/26", "14:30", "C1") + row("2026-03-05", "14:30", "C2") + row("31/02/26", "14:30", "C3")
               + row("05/03/26", "25:00", "C4") + row("05/03/126", "14:30", "C5")
        << QStringList()
        << Times{{"C1", local(2026, 3, 5, 14, 30)}, {"C2", stamp + 1}, {"C3", stamp + 2}, {"C4", stamp + 3}, {"C5", stamp + 4}}
        << QString()
        << plain.arg(5).chopped(1) + QStringLiteral(", 4 timed by the file for want of a readable date and time\n");
    // --dtu gives every stored report that DTU; without it the DTU stays empty.
    QTest::newRow("--dtu") << row("05/03/26", "14:30", "C1") << QStringList{"--dtu", "U042"}
                           << Times{{"C1", local(2026, 3, 5, 14, 30)}} << QStringLiteral("U042") << plain.arg(1);
}

// The file name and header carry the same stamp that the fallback times are based on. Output must
// be exactly the path, the report count and the summary; then each stored report's arrival is
// compared by collector.
void TestHistoryExport::importTakesEachReportsOwnTime()
{
    QFETCH(QByteArray, rows);
    QFETCH(QStringList, options);
    QFETCH(Times, times);
    QFETCH(QString, dtu);
    QFETCH(QString, summary);
    QTemporaryDir dir;
    const QString history = dir.filePath("history.sqlite");
    const QString file = dir.filePath("20260301080000.csv");
    QVERIFY(textfile::write(file, datafile::header("20260301080000") + rows));
    const Run r = run(false, options + QStringList{file}, history);
    QCOMPARE(r.err, QByteArray());
    QCOMPARE(r.status, 0);
    QCOMPARE(QString::fromUtf8(r.out), file + QStringLiteral(": %1 ").arg(times.size()) + summary);

    HistoryReader reader;
    QVERIFY(reader.open(history));
    const std::vector<StoredReport> stored = reader.reports({});
    QCOMPARE(stored.size(), size_t(times.size()));
    Times found;
    for (const StoredReport& s : stored) {
        // Collectors differ within each case; the size check above already catches a report stored
        // twice.
        found.insert(s.received.report.collector, s.received.receivedMs);
        QCOMPARE(s.received.dtu, dtu);
    }
    QCOMPARE(found, times);
}

// The data file holds the same two reports that the running store already has, so both must be
// found as already present and none added.
void TestHistoryExport::importKnowsReportsStoredLive()
{
    QTemporaryDir dir;
    HistoryStore store; // the station, running
    const QString history = storeDstReports(dir, store);
    const QString file = dir.filePath("20241027023000.csv");
    QVERIFY(textfile::write(file, dataFileOf(dstReports(), "20241027023000")));
    const Run r = run(false, {file}, history);
    QCOMPARE(r.status, 0);
    QVERIFY2(r.out.contains("2 reports read, 0 new, 2 already in the history"), r.out.constData());
}

// A folder's name with place markers is shown as it is.
void TestHistoryExport::importNamesTheFileAsItIs()
{
    QTemporaryDir dir;
    // A folder named with QString::arg place markers: the path must be printed as given, not
    // filled in.
    QVERIFY(QDir(dir.path()).mkdir("%1 %2"));
    const QString file = dir.filePath("%1 %2/20241027023000.csv");
    QVERIFY(textfile::write(file, dataFileOf(dstReports(), "20241027023000")));
    const Run r = run(false, {"--history", dir.filePath("history.sqlite"), file}, QString());
    QCOMPARE(r.err, QByteArray());
    QCOMPARE(r.status, 0);
    QCOMPARE(QString::fromUtf8(r.out), QDir::toNativeSeparators(file) + ": 2 reports read, 2 new, 0 already in the history\n");
}

// name is a file in the temporary folder, an absolute path used as it is, the special names fifo
// and folder, or empty for a file never written; message is looked for in both output streams.
void TestHistoryExport::importRefusesWhatItCannotRead_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("message");
    const QByteArray rows = "24/10/27,02:30,U001,P001,2,1,1.5,-1.234,0.567,-5\r\n"
                            "24/10/27,02:30,U001,P001,2,2,1.5,-1.234,0.567,-5\r\n";
    // The name carries no stamp, but the header does, so the file is read.
    QTest::newRow("stamp in the header only") << "saved.csv" << datafile::header("20241027023000") + rows << 0
                                              << "1 reports read, 1 new";
    // The first row of the report again: a second report starts with 1 of its 2 rows, so it is
    // left out and counted, and the status stays 0.
    QTest::newRow("a report cut short") << "20241027023000.csv"
                                        << datafile::header("20241027023000") + rows + rows.left(rows.indexOf('\n') + 1)
                                        << 0 << "1 incomplete left out";
    QTest::newRow("lines that are no rows") << "20241027023000.csv"
                                            << datafile::header("20241027023000") + "hello\r\n" + rows << 0
                                            << "1 unreadable lines left out";
    // No header at all: nothing is imported and the status is 1.
    QTest::newRow("not a data file") << "20241027023000.csv" << QByteArray("just text\r\n") << 1
                                     << "not a data file";
    QTest::newRow("no time stamp") << "saved.csv" << "KM-DATA-INFORMATION\r\n" + rows << 1 << "no time stamp";
    QTest::newRow("missing file") << "" << QByteArray() << 1 << "missing.csv";
    // What is no regular file is never read: a device or a pipe may never end.
    QTest::newRow("a device") << "/dev/zero" << QByteArray() << 1 << "/dev/zero: it is not a regular file but a device";
    QTest::newRow("a named pipe") << "fifo" << QByteArray() << 1 << "it is not a regular file but a named pipe";
    QTest::newRow("a folder") << "folder" << QByteArray() << 1 << "it is a folder";
}

// Builds what the case names: a named pipe with mode 0600, a folder, or a written file; an
// absolute path and an empty name create nothing.
void TestHistoryExport::importRefusesWhatItCannotRead()
{
    QFETCH(QString, name);
    QFETCH(QByteArray, bytes);
    QFETCH(int, status);
    QFETCH(QString, message);
    QTemporaryDir dir;
    const QString file = name.startsWith(u'/') ? name : dir.filePath(name.isEmpty() ? QStringLiteral("missing.csv") : name);
    if (name.startsWith(u'/'))
        ; // as it is
    else if (name == "fifo")
        QCOMPARE(mkfifo(QFile::encodeName(file).constData(), 0600), 0);
    else if (name == "folder")
        QVERIFY(QDir().mkpath(file));
    else if (!name.isEmpty())
        QVERIFY(textfile::write(file, bytes));
    const Run r = run(false, {file}, dir.filePath("history.sqlite"));
    QCOMPARE(r.status, status);
    QVERIFY2(QString::fromUtf8(r.out + r.err).contains(message), (r.out + r.err).constData());

    // Without any data file, import is a usage error with exit 2, whatever the case.
    const Run noFiles = run(false, {"--history", dir.filePath("history.sqlite")}, QString());
    QCOMPARE(noFiles.status, 2);
    QVERIFY(noFiles.err.contains("usage: kelvor import"));
}

// Each part left out is named by its lines, in file order, the first ten of them; a line
// that is no row shows how it begins, its control characters spelled out.
void TestHistoryExport::importNamesTheLinesItLeavesOut()
{
    QTemporaryDir dir;
    const QString file = dir.filePath("20241027023000.csv");
    QByteArray bytes = datafile::header("20241027023000");                      // lines 1-3
    bytes += "hello\x1b[31m\r\n";                                                // 4
    bytes += "24/10/27,02:30,U001,P001,2,1,1.5,-1.234,0.567,-5\r\n"              // 5-6: a report
             "24/10/27,02:30,U001,P001,2,2,1.5,-1.234,0.567,-5\r\n";
    bytes += "24/10/27,02:40,U001,P001,3,1,1.5,-1.234,0.567,-5\r\n"              // 7-8: cut short
             "24/10/27,02:40,U001,P001,3,2,1.5,-1.234,0.567,-5\r\n";
    // 100 bytes: the listing shows the first 60 and then "...".
    bytes += QByteArray(100, 'y') + "\r\n";                                      // 9
    for (int i = 1; i <= 11; ++i)                                                // 10-20
        bytes += "x" + QByteArray::number(i) + "\r\n";
    bytes += "24/10/27,02:50,U001,P001,1,1,1.5,-1.234,0.567,-5\r\n";             // 21: a report
    QVERIFY(textfile::write(file, bytes));

    const Run r = run(false, {file}, dir.filePath("history.sqlite"));
    QCOMPARE(r.err, QByteArray());
    QCOMPARE(r.status, 0);
    // Two whole reports (rows 5-6 and the last), one report cut short (2 of 3 rows), and 13
    // unreadable lines: the one with the escape, the long one and the eleven x lines.
    QString expected = file + ": 2 reports read, 2 new, 0 already in the history, 1 incomplete left out, "
                              "13 unreadable lines left out\n"
                              "  line 4: not a row of a data file: \"hello\\x1b[31m\"\n"
                              "  lines 7-8: a report cut short: 2 of its 3 rows\n"
                              "  line 9: not a row of a data file: \"" + QString(60, u'y') + "...\"\n";
    for (int i = 1; i <= 7; ++i)
        expected += QStringLiteral("  line %1: not a row of a data file: \"x%2\"\n").arg(9 + i).arg(i);
    expected += "  and 4 more lines left out\n";
    QCOMPARE(QString::fromUtf8(r.out), expected);
}

// A history that is damaged, or no file at all, is named by both commands, and never written.
void TestHistoryExport::aHistoryThatCannotBeUsedIsNamed_data()
{
    // Each kind of unusable history is tried with both export and import.
    QTest::addColumn<QString>("kind");
    QTest::addColumn<bool>("exporting");
    QTest::addColumn<QString>("reason");
    for (const bool exporting : {true, false}) {
        const char* command = exporting ? "export" : "import";
        QTest::addRow("%s, damaged in a middle page", command) << "damaged" << exporting << " is damaged: ";
        QTest::addRow("%s, a named pipe", command) << "fifo" << exporting << "not a regular file but a named pipe";
        QTest::addRow("%s, a folder", command) << "folder" << exporting << "it is a folder";
    }
}

// The damaged history gets 400 reports with 32 readings each, so it has middle pages to damage;
// the store closes before damaging. Both commands must exit 1 with "kelvor export: " or "kelvor
// import: ", the path and the reason, and a damaged file must keep its bytes.
void TestHistoryExport::aHistoryThatCannotBeUsedIsNamed()
{
    QFETCH(QString, kind);
    QFETCH(bool, exporting);
    QFETCH(QString, reason);
    QTemporaryDir dir;
    const QString history = dir.filePath("history.sqlite");
    if (kind == "damaged") {
        {
            HistoryStore store;
            QCOMPARE(store.open(history).status, HistoryStore::OpenStatus::Opened);
            for (int i = 0; i < 400; ++i)
                store.add(historyReport("U001", "P001", QString::number(i), 32, 0, i));
        }
        QVERIFY(damageMiddlePage(history));
    } else if (kind == "fifo") {
        QCOMPARE(mkfifo(QFile::encodeName(history).constData(), 0600), 0);
    } else {
        QVERIFY(QDir().mkpath(history));
    }
    const QByteArray before = kind == "damaged" ? fileBytes(history) : QByteArray();
    const QString file = dir.filePath("20241027023000.csv");
    QVERIFY(textfile::write(file, dataFileOf(dstReports(), "20241027023000")));

    // Export is given a format, import the data file.
    const Run r = run(exporting, exporting ? QStringList{"--format", "wide"} : QStringList{file}, history);
    QCOMPARE(r.status, 1);
    const QString err = QString::fromUtf8(r.err);
    QVERIFY2(err.startsWith(QStringLiteral("kelvor %1: ").arg(exporting ? "export" : "import")), r.err.constData());
    QVERIFY2(err.contains(history), r.err.constData());
    QVERIFY2(err.contains(reason), r.err.constData());
    if (kind == "damaged")
        QCOMPARE(fileBytes(history), before);
}

// The end of a data file, as a start reads it: from the first line that begins in it, and
// from the first report that surely begins there.
void TestHistoryExport::theEndOfADataFileStartsAtAWholeReport_data()
{
    // tail is how many bytes from the end the reader gets; each expected report is its collector,
    // time and sensor numbers.
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<qint64>("tail");
    QTest::addColumn<QStringList>("reports"); // collector, time and sensor numbers of each
    const ReceivedReport a = historyReport("U001", "P001", "10:00");
    const ReceivedReport b = historyReport("U002", "P001", "10:10");
    const ReceivedReport c = historyReport("U003", "P001", "10:20");
    const QByteArray abc = dataFileOf({a, b, c}, "20241027100000");
    // Length of the last row including its CRLF: the search starts before the final CRLF and finds
    // the one ending the previous row. The cases below count in rows of that length.
    const qsizetype row = abc.size() - abc.lastIndexOf("\r\n", abc.size() - 3) - 2; // one row's bytes
    const QStringList all{"U001 10:00 1,2,3", "U002 10:10 1,2,3", "U003 10:20 1,2,3"};
    QTest::newRow("the whole file") << abc << qint64(abc.size()) << all;
    QTest::newRow("more than the file") << abc << qint64(abc.size() + 100) << all;
    QTest::newRow("nothing") << abc << qint64(0) << QStringList();
    QTest::newRow("all but the first byte") << abc << qint64(abc.size() - 1) << all.mid(1);
    // It cannot know that a report began at its first row.
    QTest::newRow("exactly the last report") << abc << qint64(3 * row) << QStringList();
    // One row more shows where b ends, so c is read whole.
    QTest::newRow("the last row of the report before") << abc << qint64(4 * row) << all.mid(2);
    // Starting seven bytes before the end of b's second row, the partial row and the rest of b are
    // passed over; c is read whole.
    QTest::newRow("in the middle of a row") << abc << qint64(5 * row - 7) << all.mid(2);
    // A DTU sent b again: the rows of both are passed over, never put together as one.
    const QByteArray again = dataFileOf({a, b, b, c}, "20241027100000");
    // Seven rows: the last row of the first b, all of the second b, then c; only c comes out
    // whole.
    QTest::newRow("a report sent again") << again << qint64(7 * row) << all.mid(2);
    // File > Save appended a header within it.
    const QByteArray saved = dataFileOf({a, b}, "20241027100000") + dataFileOf({c}, "20241027102000");
    QTest::newRow("a header among the rows") << saved << qint64(saved.size() - 1) << all.mid(1);
}

// Every report passed to the callback is recorded as text. The count in the summary must match
// what was read, and no case may count a bad line, not even a row cut at the start.
void TestHistoryExport::theEndOfADataFileStartsAtAWholeReport()
{
    QFETCH(QByteArray, bytes);
    QFETCH(qint64, tail);
    QFETCH(QStringList, reports);
    QTemporaryDir dir;
    const QString file = dir.filePath("20241027100000.csv");
    QVERIFY(textfile::write(file, bytes));
    QStringList read;
    QString error;
    const std::optional<history::DataFileSummary> summary =
        history::readDataFileTail(file, tail, [&](const ReceivedReport& r) {
            QStringList numbers;
            for (int i = 0; i < r.report.total; ++i)
                numbers << QString::number(r.report.records[size_t(i)].number);
            read << r.report.collector + u' ' + r.report.time + u' ' + numbers.join(u',');
            return true;
        }, &error);
    QVERIFY2(summary, qPrintable(error));
    QCOMPARE(read, reports);
    QCOMPARE(summary->reports, qint64(reports.size()));
    QCOMPARE(summary->badLines, qint64(0));
}

// Arrival times are shown in the local time of a zone with summer time.
int main(int argc, char** argv)
{
    // The expected texts rely on Berlin's +02:00 and +01:00; tzset makes the C library read the
    // changed TZ before anything uses local time.
    qputenv("TZ", "Europe/Berlin");
    tzset();
    QCoreApplication app(argc, argv);
    TestHistoryExport test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_history_export.moc"
