// The real station executable, started unattended in a folder of its own, driven by the DTU
// simulator over TCP; its data files are compared byte for byte with what the simulator
// says the station must write.
#include "support/stationprocess.h"
#include "support/testsupport.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>

using namespace kelvor::test;

namespace {

// Data-file row lines grouped by collector and channel, in file order.
using Rows = QMap<QByteArray, QList<QByteArray>>;

void addRows(Rows& rows, const QByteArray& bytes, const QByteArray& channel)
{
    // Splitting on LF leaves each line's CR in place for the check below. The empty piece after
    // the final LF is skipped.
    for (const QByteArray& line : bytes.split('\n')) {
        if (line.isEmpty())
            continue;
        QVERIFY2(line.endsWith('\r'), line.constData()); // every line ends in CR LF
        const QList<QByteArray> fields = line.split(',');
        // Only data rows split into exactly ten comma-separated fields.
        if (fields.size() != 10)
            continue; // the three header lines
        if (fields[3] == channel)
            rows[fields[2] + '/' + fields[3]].append(line);
    }
}

// The station's data-file rows of one channel, grouped by collector.
Rows dataRows(const StationProcess& station, const QByteArray& channel)
{
    Rows rows;
    // Rows from several files are appended in the order dataFiles() returns them, so one group can
    // span files.
    for (const QString& path : station.dataFiles())
        addRows(rows, fileBytes(path), channel); // file by file: each must end its lines in CR LF
    return rows;
}

} // namespace

class TestEndToEnd : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void reportsArriveInTheDataFilesByteForByte_data();
    void reportsArriveInTheDataFilesByteForByte();
    void misbehavingDtusLeaveTheOthersWhole();
    void simulatorRefusesBadArguments_data();
    void simulatorRefusesBadArguments();
    void portThatCannotBeOpenedEndsWithStatus1();
    void headlessWritesWhatTheWindowWrites();
    void dataFolderAndVersion();
    void badOptionsEndWithStatus2_data();
    void badOptionsEndWithStatus2();
    void secondCopyEndsAtOnceAndSigtermEndsCleanly();
    void cleanupTestCase();

private:
    // One station, started in initTestCase, serves the traffic tests; m_port is its listening
    // port. m_scratch holds the expected CSV files the simulator writes.
    std::unique_ptr<StationProcess> m_station;
    quint16 m_port = 0;
    QTemporaryDir m_scratch;
};

void TestEndToEnd::initTestCase()
{
    // Both environment variables must name existing executables, or the whole case stops here.
    QVERIFY(QFile::exists(qEnvironmentVariable("KELVOR_STATION")));
    QVERIFY(QFile::exists(qEnvironmentVariable("KELVOR_DTU_SIM")));
    m_station = std::make_unique<StationProcess>();
    m_port = m_station->startListening();
    QVERIFY(m_port);
}

void TestEndToEnd::reportsArriveInTheDataFilesByteForByte_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::newRow("whole") << QStringList{"--split", "none"};
    QTest::newRow("header then end") << QStringList{"--split", "header-end"};
    QTest::newRow("three pieces") << QStringList{"--split", "three"};
    QTest::newRow("seven bytes a write") << QStringList{"--split", "bytes:7", "--sensors", "4"};
    QTest::newRow("random pieces") << QStringList{"--split", "random", "--fault-rate", "0.2"};
    QTest::newRow("three reports a write") << QStringList{"--merge", "3", "--split", "random"};
    QTest::newRow("marked registration") << QStringList{"--marked", "--split", "three"};
    QTest::newRow("no pause after registering") << QStringList{"--register-wait", "0"};
    QTest::newRow("marked, no pause") << QStringList{"--marked", "--register-wait", "0"};
}

void TestEndToEnd::reportsArriveInTheDataFilesByteForByte()
{
    QFETCH(QStringList, arguments);
    // The counter is static, so each data row gets its own channel (P101, P102, …). Rows from
    // earlier rows' runs, written into the same station's files, are then never compared.
    static int run = 0;
    const QByteArray channel = "P" + QByteArray::number(100 + ++run);
    const QString expect = m_scratch.filePath(QString("expect-%1.csv").arg(run));
    QByteArray output;
    const int code = runSimulator(QStringList{"--port", QString::number(m_port), "--dtus", "3", "--reports", "5",
                                              "--interval", "30", "--sensors", "12", "--channel", channel,
                                              "--seed", QString::number(run), "--expect-csv", expect,
                                              "--register-wait", "200", "--linger", "100"}
                                      + arguments,
                                  &output);
    // The simulator's own output is printed when it fails, to show why.
    QVERIFY2(code == 0, output.constData());
    Rows expected;
    addRows(expected, fileBytes(expect), channel);
    // Three DTUs yield three collector/channel groups in the expected file.
    QCOMPARE(expected.size(), 3);
    // The station writes in its own time, so the comparison is retried for up to 10 s.
    QTRY_COMPARE_WITH_TIMEOUT(dataRows(*m_station, channel), expected, 10000);
}

void TestEndToEnd::misbehavingDtusLeaveTheOthersWhole()
{
    const int seconds = qEnvironmentVariableIntValue("KELVOR_E2E_GARBAGE_SECONDS");
    // At least 10 reports: with the variable unset (0) this gives 10, and with 4 seconds it gives
    // 20. The simulator's timeout grows by 2 s per second asked for.
    const int reports = std::max(10, seconds * 5);
    const QByteArray channel = "P900";
    const QString expect = m_scratch.filePath("expect-garbage.csv");
    QByteArray output;
    const int code = runSimulator({"--port", QString::number(m_port), "--dtus", "8", "--reports", QString::number(reports),
                                   "--interval", "200", "--sensors", "32", "--channel", channel, "--split", "random",
                                   "--fault-rate", "0.2", "--garbage", "--expect-csv", expect, "--linger", "300"},
                                  &output, 60000 + seconds * 2000);
    QVERIFY2(code == 0, output.constData());
    Rows expected;
    addRows(expected, fileBytes(expect), channel);
    QCOMPARE(expected.size(), 6); // DTUs 3 and 7 misbehaved
    // Every report of a well-behaved DTU is there once, in order; misbehaving DTUs' rows (G...)
    // may be there too and are not compared.
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
            const Rows got = dataRows(*m_station, channel);
            // Only the expected groups are checked. Any extra group in the station's files, such
            // as a misbehaving DTU's rows, is ignored.
            for (auto it = expected.cbegin(); it != expected.cend(); ++it) {
                if (got.value(it.key()) != it.value())
                    return false;
            }
            return true;
        }(),
        15000);
    // The station must still be running after the garbage traffic, since the later tests reuse it.
    QCOMPARE(m_station->process().state(), QProcess::Running);
}

void TestEndToEnd::simulatorRefusesBadArguments_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::newRow("unknown option") << QStringList{"--frobnicate"};
    QTest::newRow("sensors above 32") << QStringList{"--sensors", "33"};
    QTest::newRow("bad split") << QStringList{"--split", "halves"};
    QTest::newRow("bytes:0") << QStringList{"--split", "bytes:0"};
    QTest::newRow("fault rate above 1") << QStringList{"--fault-rate", "1.5"};
    QTest::newRow("port not a number") << QStringList{"--port", "http"};
    QTest::newRow("history without a folder") << QStringList{"--history", "3"};
    QTest::newRow("history of no days") << QStringList{"--history", "0", "--out", "site"};
    QTest::newRow("a folder without history") << QStringList{"--out", "site"};
    QTest::newRow("end not a time") << QStringList{"--site", "--end", "yesterday"};
    QTest::newRow("site with random readings") << QStringList{"--site", "--random"};
}

void TestEndToEnd::simulatorRefusesBadArguments()
{
    QFETCH(QStringList, arguments);
    QByteArray output;
    // Status 2 and a "dtu-sim: " prefix mark a refused argument, as opposed to a failed run.
    QCOMPARE(runSimulator(arguments, &output), 2);
    QVERIFY2(output.startsWith("dtu-sim: "), output.constData());
}

void TestEndToEnd::portThatCannotBeOpenedEndsWithStatus1()
{
    StationProcess other;
    // Another station is asked to listen on the port the shared station already holds, so it must
    // end with status 1.
    other.start({"--port", QString::number(m_port), "--open"});
    QVERIFY(other.process().waitForFinished(10000));
    QCOMPARE(other.process().exitCode(), 1);
    QVERIFY(other.log().contains("Create socket error！"));
}

void TestEndToEnd::headlessWritesWhatTheWindowWrites()
{
    // The same simulated traffic, once to a station with its window (drawn offscreen) and once
    // to one started with --headless where there is no display at all.
    QByteArray files[2];
    // The loop runs twice: first with the window drawn offscreen, then with --headless.
    for (int headless = 0; headless < 2; ++headless) {
        StationProcess station;
        station.setHeadless(headless == 1);
        const quint16 port = station.startListening();
        QVERIFY2(port, station.log().constData());
        QByteArray output;
        const int code = runSimulator({"--port", QString::number(port), "--reports", "20", "--interval", "20",
                                       "--sensors", "32", "--fault-rate", "0.2", "--seed", "7", "--split", "random",
                                       "--register-wait", "200", "--linger", "300"},
                                      &output);
        QVERIFY2(code == 0, output.constData());
        // 3 header lines plus 20 reports of 32 sensors give 643 LF bytes once every row is
        // written.
        QTRY_COMPARE_WITH_TIMEOUT(station.dataFileBytes().count('\n'), qsizetype(3 + 20 * 32), 10000);
        // The station is ended before its file count and bytes are taken.
        QVERIFY(station.terminate());
        QCOMPARE(station.dataFiles().size(), 1);
        files[headless] = station.dataFileBytes();
        // The header's time stamp is the only thing that may differ.
        const qsizetype stamp = files[headless].indexOf(",DATA_SAVE");
        // The header's stamp fills bytes 21 to 34, so ",DATA_SAVE" starts at 35. The same 14 bytes
        // are masked on the next line so that the two files compare equal.
        QCOMPARE(stamp, qsizetype(21 + 14));
        files[headless].replace(21, 14, "YYYYMMDDhhmmss");
    }
    QCOMPARE(files[1], files[0]);
}

void TestEndToEnd::dataFolderAndVersion()
{
    StationProcess station;
    station.setHeadless(true);
    // The space in the folder name checks that the option takes the path whole.
    const QString folder = station.folder() + "/site data";
    const quint16 port = station.startListening({"--data-dir", folder});
    QVERIFY2(port, station.log().constData());
    // The log must echo the folder given on the command line before any traffic is sent.
    QVERIFY(station.waitForLog("data folder: " + folder.toUtf8()));
    QCOMPARE(runSimulator({"--port", QString::number(port), "--reports", "2", "--interval", "20", "--linger", "100"}), 0);
    QTRY_COMPARE(QDir(folder + "/Sensor_data").entryList({"*.csv"}, QDir::Files).size(), 1);
    QVERIFY(!QFileInfo::exists(station.dataFolder())); // nothing beside the program
    QVERIFY(station.terminate());

    QProcess version;
    version.start(station.exe(), {"--version"});
    QVERIFY(version.waitForFinished(10000));
    QCOMPARE(version.exitCode(), 0);
    // KELVOR_VERSION is pasted into the string literal, so the printed version must match the
    // build's exactly.
    QCOMPARE(version.readAllStandardOutput().trimmed(), QByteArray("kelvor " KELVOR_VERSION));
}

void TestEndToEnd::badOptionsEndWithStatus2_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArray>("reason");
    QTest::newRow("unknown option") << QStringList{"--frobnicate"} << QByteArray("frobnicate");
    // Each reason only has to appear somewhere in the station's log, not make up all of it.
    QTest::newRow("port not a number") << QStringList{"--port", "eighty"} << QByteArray("--port needs a number, not \"eighty\"");
    QTest::newRow("port without value") << QStringList{"--port"} << QByteArray("port");
    QTest::newRow("stray argument") << QStringList{"--open", "extra"} << QByteArray("unexpected argument: extra");
    QTest::newRow("headless, port not a number") << QStringList{"--headless", "--port", "x1"} << QByteArray("not \"x1\"");
    // The option is named once, where the reason starts.
    QTest::newRow("metrics allow list not a subnet")
        << QStringList{"--metrics", "9108", "--metrics-allow", "10.0.0.0/33"}
        << QByteArray("kelvor: --metrics-allow \"10.0.0.0/33\": \"10.0.0.0/33\" is not an IPv4 address or subnet");
    QTest::newRow("metrics port out of range")
        << QStringList{"--metrics", "0"} << QByteArray("kelvor: --metrics \"0\": the port lies outside 1-65535");
    QTest::newRow("quiet after zero minutes")
        << QStringList{"--quiet-after", "0"} << QByteArray("kelvor: --quiet-after takes whole minutes from 1 to 10080");
}

void TestEndToEnd::badOptionsEndWithStatus2()
{
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, reason);
    StationProcess station;
    station.start(arguments);
    QVERIFY(station.process().waitForFinished(10000));
    // A normal exit with status 2 separates refused options from a crash or a startup failure.
    QCOMPARE(station.process().exitStatus(), QProcess::NormalExit);
    QCOMPARE(station.process().exitCode(), 2);
    QVERIFY2(station.log().contains(reason), station.log().constData());
}

void TestEndToEnd::secondCopyEndsAtOnceAndSigtermEndsCleanly()
{
    StationProcess station;
    const quint16 port = station.startListening();
    QVERIFY(port);
    QProcess second;
    second.setProcessEnvironment(station.process().processEnvironment());
    // The second copy shares the first's environment and gets a free port of its own, yet it must
    // end at once with status 0.
    second.start(station.exe(), {"--port", QString::number(freePort()), "--open"});
    QVERIFY(second.waitForFinished(10000));
    QCOMPARE(second.exitCode(), 0);

    QVERIFY(station.terminate());
    // After terminate() the lock file is gone and the port refuses connections.
    QVERIFY(!QFile::exists(station.runtime() + "/QRM-TL600.lock")); // nothing left behind
    QVERIFY(!acceptsConnections(port));
    // The log must carry the "ui: worst stall" line.
    QVERIFY(station.log().contains("ui: worst stall"));
}

void TestEndToEnd::cleanupTestCase()
{
    // The shared station is ended only if a test has not already ended it.
    if (m_station && m_station->process().state() == QProcess::Running)
        QVERIFY(m_station->terminate());
}

// The GUI-less main suffices here, since these tests only drive separate processes.
QTEST_GUILESS_MAIN(TestEndToEnd)
#include "test_e2e.moc"
