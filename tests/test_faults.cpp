// Faults a station meets in the field, each with the real station executable and real
// sockets: descriptors running out, a data file that cannot grow, a data folder that cannot be
// written, a stop while writes fail, and peers that reset, stall or trickle.
#include "support/stationprocess.h"
#include "support/testsupport.h"

#include "history/historyreader.h"
#include "platform/errnotext.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QHostAddress>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QtTest>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <linux/capability.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

using namespace kelvor::test;

namespace {

// A client that connects and waits until the connection is up on its side.
std::unique_ptr<DtuClient> connectDtu(quint16 port)
{
    auto client = std::make_unique<DtuClient>(port);
    return client->connected() ? std::move(client) : nullptr;
}

// A child that cannot be set up as the test needs (no right to make a mount namespace or to
// drop a capability) ends with this status before the station starts.
constexpr int kCannotSetUp = 77;

// In the child: files may not grow past `bytes`, and going past does not kill the station.
void limitFileSize(rlim_t bytes)
{
    signal(SIGXFSZ, SIG_IGN);
    rlimit limit{};
    getrlimit(RLIMIT_FSIZE, &limit);
    limit.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &limit);
}

// The rows of the data files: every line but the three of each file's header.
qsizetype dataRows(const StationProcess& station)
{
    return station.dataFileBytes().count('\n') - 3 * station.dataFiles().size();
}

qsizetype historyReports(const QString& path)
{
    kelvor::HistoryReader reader;
    return reader.open(path) ? qsizetype(reader.reports({}).size()) : -1;
}

} // namespace

class TestFaults : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void descriptorsRunningOut();
    void dtusWaitingForADescriptorKeepTheirReports();
    void dtusComingBackTogetherAreAllTaken();
    void dataFileThatCannotGrow();
    void dataFolderThatCannotBeWritten_data();
    void dataFolderThatCannotBeWritten();
    void stopWhileWritesFailNamesWhatIsLost();
    void resetStalledAndTricklingPeersLeaveOthersServed();
};

void TestFaults::initTestCase()
{
    // The test's own clients need descriptors too.
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
}

namespace {

// The station started listening with 64 descriptors at most: its port, or 0.
quint16 startWithFewDescriptors(StationProcess& station)
{
    return station.startListening({}, [] {
        const rlimit few{64, 64};
        setrlimit(RLIMIT_NOFILE, &few);
    });
}

} // namespace

void TestFaults::descriptorsRunningOut()
{
#ifdef KELVOR_SANITIZED
    QSKIP("the sanitizers' runtime needs spare descriptors of its own to check objects");
#endif
    StationProcess station;
    const quint16 port = startWithFewDescriptors(station);
    QVERIFY(port);

    // More DTUs than the station has descriptors for, one after another.
    std::vector<std::unique_ptr<DtuClient>> dtus;
    for (int i = 0; i < 64; ++i) {
        auto dtu = connectDtu(port);
        if (!dtu)
            break; // the listen backlog is full as well
        dtus.push_back(std::move(dtu));
        QTest::qWait(5);
    }
    QTest::qWait(500);
    const int accepted = station.logCount(" accept ");
    QVERIFY2(accepted > 10 && accepted < int(dtus.size()), qPrintable(QString("%1 of %2").arg(accepted).arg(dtus.size())));

    // Meanwhile the station does not spin on the connections it cannot take...
    const double before = station.cpuSeconds();
    QTest::qWait(2000);
    const double busy = station.cpuSeconds() - before;
    QVERIFY2(busy < 0.5, qPrintable(QString("%1 s of CPU in 2 s").arg(busy)));
    QCOMPARE(station.logCount(" accept "), accepted);

    // ...and serves the DTUs it holds.
    dtus[0]->registerName("FIRST");
    QVERIFY(station.waitForLog("register FIRST"));
    dtus[0]->send(sampleReport("FIRST"));
    QVERIFY2(station.waitForLog("report dtu=FIRST collector=FIRST channel=P001 rows=3"), station.log().right(2000).constData());

    // When descriptors come free, the waiting DTUs are taken.
    for (int i = 1; i <= 15; ++i)
        dtus[size_t(i)]->socket().disconnectFromHost();
    QVERIFY(QTest::qWaitFor([&] { return station.logCount(" accept ") > accepted; }, 5000));
    DtuClient* late = dtus[size_t(accepted)].get();
    late->registerName("LATE");
    QVERIFY(station.waitForLog("register LATE"));
    late->send(sampleReport("LATE"));
    QVERIFY(station.waitForLog("report dtu=LATE collector=LATE channel=P001 rows=3"));
    QVERIFY(station.terminate());
}

void TestFaults::dtusWaitingForADescriptorKeepTheirReports()
{
#ifdef KELVOR_SANITIZED
    QSKIP("the sanitizers' runtime needs spare descriptors of its own to check objects");
#endif
    StationProcess station;
    const quint16 port = startWithFewDescriptors(station);
    QVERIFY(port);
    // More DTUs than the station has descriptors for: those it cannot take yet register and
    // report into the kernel's buffer, and hang up. Taken later, each has all of it in one read.
    constexpr int kDtus = 100;
    constexpr int kReports = 3;
    QByteArray output;
    QCOMPARE(runSimulator({"--port", QString::number(port), "--dtus", QString::number(kDtus), "--reports",
                           QString::number(kReports), "--interval", "20", "--sensors", "4", "--register-wait", "0",
                           "--linger", "200"},
                          &output),
             0);
    QVERIFY2(QTest::qWaitFor([&] { return station.logCount(" close U") == kDtus; }, 20000), output.constData());
    const QByteArray log = station.log();
    QVERIFY2(log.indexOf(" close ") < log.lastIndexOf(" accept "), "no DTU had to wait for a descriptor");
    QCOMPARE(station.logCount(" register U"), kDtus);
    QVERIFY2(station.logCount("report dtu=U") == kDtus * kReports, station.log().right(3000).constData());
    for (int i = 1; i <= kDtus; ++i) {
        const QByteArray dtu = "U" + QByteArray::number(i).rightJustified(3, '0');
        QCOMPARE(station.logCount("register " + dtu + " ("), 1);
        QCOMPARE(station.logCount("report dtu=" + dtu + " collector=" + dtu + " "), kReports);
    }
    QVERIFY(station.terminate());
}

void TestFaults::dtusComingBackTogetherAreAllTaken()
{
    StationProcess station;
    const quint16 port = station.startListening();
    QVERIFY(port);
    // The station is busy (here: stopped) while a whole site reconnects: the kernel finishes
    // every handshake and keeps it for the station, none is dropped to be retried or reset.
    const auto pid = static_cast<pid_t>(station.process().processId());
    QCOMPARE(::kill(pid, SIGSTOP), 0);
    // As many as the kernel keeps for a listener, at most 200.
    int dtuCount = 200;
    if (QFile limit("/proc/sys/net/core/somaxconn"); limit.open(QIODevice::ReadOnly))
        dtuCount = std::min(dtuCount, limit.readAll().trimmed().toInt());
    QVERIFY(dtuCount > 50);
    std::vector<std::unique_ptr<QTcpSocket>> dtus;
    for (int i = 0; i < dtuCount; ++i) {
        dtus.push_back(std::make_unique<QTcpSocket>());
        dtus.back()->connectToHost(QHostAddress::LocalHost, port);
    }
    const auto connectedCount = [&] {
        return int(std::count_if(dtus.begin(), dtus.end(), [](const auto& s) { return s->state() == QAbstractSocket::ConnectedState; }));
    };
    QTRY_COMPARE_WITH_TIMEOUT(connectedCount(), dtuCount, 800); // before a dropped handshake's retry at 1 s
    for (int i = 0; i < dtuCount; ++i)
        dtus[size_t(i)]->write("DTU_NAME:R" + QByteArray::number(1000 + i));
    QCOMPARE(::kill(pid, SIGCONT), 0);
    QTRY_COMPARE_WITH_TIMEOUT(station.logCount(" register R"), dtuCount, 10000);
    QCOMPARE(station.logCount(" close R"), 0);
    QVERIFY(station.terminate());
}

void TestFaults::dataFileThatCannotGrow()
{
    StationProcess station;
    const quint16 port = station.startListening({}, [] { limitFileSize(6000); });
    QVERIFY(port);
    DtuClient dtu(port);
    dtu.registerName("U001");
    QVERIFY(station.waitForLog("register U001"));
    int reports = 0;
    while (!station.log().contains("Autosave failed") && reports < 40) {
        dtu.send(sampleReport("U001", "P001", 32));
        ++reports;
        QTest::qWait(30);
    }
    QVERIFY(station.waitForLog("Autosave failed"));
    QVERIFY(station.log().contains("File too large"));
    // Every report was shown all the same, and the file holds whole rows only.
    QTRY_COMPARE(station.logCount("report dtu=U001 collector=U001 channel=P001 rows=32"), reports);
    QByteArray saved = station.dataFileBytes();
    QVERIFY(saved.size() <= 6000);
    QVERIFY(saved.endsWith("\r\n"));
    const qsizetype savedRows = saved.count('\n') - 3;
    QVERIFY(savedRows > 0);
    QCOMPARE(savedRows % 32, 0);

    // The limit is lifted: the rows that waited are written, then the next report's, after
    // the rows saved before: nothing was lost.
    rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
    rlimit current{};
    prlimit(pid_t(station.process().processId()), RLIMIT_FSIZE, nullptr, &current);
    unlimited.rlim_max = current.rlim_max;
    unlimited.rlim_cur = current.rlim_max;
    QCOMPARE(prlimit(pid_t(station.process().processId()), RLIMIT_FSIZE, &unlimited, nullptr), 0);
    const int failures = station.logCount("Autosave failed");
    dtu.send(sampleReport("U001", "P001", 32));
    QTRY_COMPARE(station.logCount("report dtu=U001"), reports + 1);
    QTRY_COMPARE(station.dataFileBytes().count('\n') - 3, 32 * (reports + 1)); // every report's rows
    QCOMPARE(station.logCount("Autosave failed"), failures);
    QVERIFY(station.dataFileBytes().startsWith(saved));
    QVERIFY(station.terminate());
}

void TestFaults::dataFolderThatCannotBeWritten_data()
{
    QTest::addColumn<bool>("readOnlyFileSystem"); // else a folder without the right to write
    QTest::addColumn<int>("error");
    QTest::newRow("read-only file system") << true << EROFS;
    QTest::newRow("folder without write permission") << false << EACCES;
}

// The folder's own reason is shown, not that of the data file that then cannot be made in
// it ("No such file or directory"); at the stop the rows that waited are named as lost.
void TestFaults::dataFolderThatCannotBeWritten()
{
    QFETCH(bool, readOnlyFileSystem);
    QFETCH(int, error);
    StationProcess station;
    const QString dataDir = station.folder() + "/data";
    QVERIFY(QDir().mkpath(dataDir));
    std::function<void()> setup;
    if (readOnlyFileSystem) {
        // An empty read-only tmpfs over the data folder, in a mount namespace of the
        // station's own.
        setup = [target = QFile::encodeName(dataDir)] {
            if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0
                || ::mount("kelvor-test", target.constData(), "tmpfs", MS_RDONLY, "size=64k") != 0)
                ::_exit(kCannotSetUp);
        };
    } else {
        QVERIFY(QFile::setPermissions(dataDir, QFileDevice::ReadOwner | QFileDevice::ExeOwner));
        // Root writes anywhere unless it gives up overriding permissions.
        setup = [] {
            if (::geteuid() == 0
                && (::prctl(PR_CAPBSET_DROP, CAP_DAC_OVERRIDE, 0, 0, 0) != 0
                    || ::prctl(PR_CAPBSET_DROP, CAP_DAC_READ_SEARCH, 0, 0, 0) != 0))
                ::_exit(kCannotSetUp);
        };
    }
    const quint16 port = station.startListening({"--data-dir", dataDir, "--no-history"}, setup);
    if (!port && station.process().exitCode() == kCannotSetUp)
        QSKIP(readOnlyFileSystem ? "mount namespaces are not permitted here" : "capabilities cannot be dropped here");
    QVERIFY2(port, station.log().constData());

    DtuClient dtu(port);
    dtu.registerName("U001");
    QVERIFY(station.waitForLog("register U001"));
    dtu.send(sampleReport("U001"));
    const QString folder = QDir::toNativeSeparators(dataDir + "/Sensor_data");
    const QByteArray failed = ("Autosave failed: " + folder + ": " + kelvor::errnoText(error)).toUtf8();
    QVERIFY2(station.waitForLog(failed), station.log().constData());
    QVERIFY(!station.log().contains(kelvor::errnoText(ENOENT).toUtf8()));

    QCOMPARE(station.terminateForStatus(), 1);
    const QRegularExpression lost("3 rows for " + QRegularExpression::escape(folder)
                                  + "/\\d{14}\\.csv could not be written and are lost\n");
    QVERIFY2(lost.match(QString::fromUtf8(station.log())).hasMatch(), station.log().constData());
}

// The station is stopped while its data file and its history cannot grow (a full disk), with
// thousands of rows and hundreds of reports waiting: it tries once more, names what is lost
// and ends with status 1. Started again with room, it keeps exactly what the log did not name.
void TestFaults::stopWhileWritesFailNamesWhatIsLost()
{
    constexpr int dtus = 10;
    constexpr int reportsEach = 100;
    constexpr int sensors = 32;
    constexpr int reports = dtus * reportsEach;
    StationProcess station;
    station.setHeadless(true);
    const QStringList arguments{"--data-dir", station.folder()};
    // Room for a few hundred reports in the data file, fewer in the history's log, and for all
    // of the station's own log.
    const quint16 port = station.startListening(arguments, [] { limitFileSize(512 * 1024); });
    QVERIFY(port);
    QByteArray output;
    QCOMPARE(runSimulator({"--port", QString::number(port), "--dtus", QString::number(dtus), "--reports",
                           QString::number(reportsEach), "--sensors", QString::number(sensors), "--interval", "20",
                           "--register-wait", "100", "--linger", "100"},
                          &output),
             0);
    QTRY_COMPARE_WITH_TIMEOUT(station.logCount(" report dtu="), reports, 20000);
    QVERIFY(station.log().contains("Autosave failed: "));
    QVERIFY(station.log().contains("History cannot be written: "));
    const qsizetype rowsBefore = dataRows(station);
    QVERIFY(rowsBefore > 0 && rowsBefore < reports * sensors);

    QCOMPARE(station.terminateForStatus(), 1);
    const QRegularExpression lostLine("\\n\\S+ \\S+ (\\d+) rows for (\\S+) and (\\d+) reports for the history "
                                      "could not be written and are lost\\n");
    const QRegularExpressionMatch lost = lostLine.match(QString::fromUtf8(station.log()));
    QVERIFY2(lost.hasMatch(), station.log().right(3000).constData());
    const qsizetype rowsLost = lost.captured(1).toLongLong();
    const qsizetype reportsLost = lost.captured(3).toLongLong();
    // Every row is on disk or named: the last try could not write them either.
    QCOMPARE(rowsLost, reports * sensors - rowsBefore);
    QCOMPARE(dataRows(station), rowsBefore);
    QVERIFY(station.dataFiles().contains(QDir::fromNativeSeparators(lost.captured(2))));
    QVERIFY(reportsLost > 0 && reportsLost < reports);
    qInfo("at the stop %lld rows and %lld reports waited and were named as lost", qlonglong(rowsLost),
          qlonglong(reportsLost));

    // Started again with room: what was not named is there, and the station goes on.
    const QString history = station.dataFolder() + "/history.sqlite";
    const qsizetype logBefore = station.log().size();
    const quint16 again = station.startListening(arguments);
    QVERIFY(again);
    QCOMPARE(runSimulator({"--port", QString::number(again), "--reports", "5", "--sensors", QString::number(sensors),
                           "--interval", "20", "--channel", "P002", "--register-wait", "100", "--linger", "100"}),
             0);
    QTRY_COMPARE(station.logCount(" report dtu="), reports + 5);
    QVERIFY(station.terminate());
    QVERIFY(!station.log().mid(logBefore).contains("lost"));
    QCOMPARE(dataRows(station), reports * sensors - rowsLost + 5 * sensors);
    // The start takes back into the history what the end of the data file holds and it lacks.
    const QRegularExpressionMatch added =
        QRegularExpression("history: (\\d+) reports from \\S+ added to the history").match(QString::fromUtf8(station.log().mid(logBefore)));
    const qsizetype recovered = added.hasMatch() ? added.captured(1).toLongLong() : 0;
    QVERIFY(recovered <= reportsLost);
    QCOMPARE(historyReports(history), reports - reportsLost + recovered + 5);
}

void TestFaults::resetStalledAndTricklingPeersLeaveOthersServed()
{
    StationProcess station;
    const quint16 port = station.startListening();
    QVERIFY(port);
    DtuClient good(port);
    good.registerName("GOOD");
    DtuClient stalled(port);
    stalled.registerName("STALLED");
    DtuClient trickle(port);
    trickle.registerName("TRICKLE");
    DtuClient reset(port);
    reset.registerName("RESET");
    QVERIFY(station.waitForLog("register RESET"));
    QVERIFY(station.waitForLog("register GOOD"));

    const QByteArray report = sampleReport("TRICKLE");
    stalled.send(sampleReport("STALLED").left(100)); // and then nothing
    reset.send(sampleReport("RESET").left(120));
    reset.socket().abort();                          // reset in the middle of a frame
    QVERIFY(station.waitForLog("close RESET"));

    // While one DTU trickles a byte at a time, the good one's reports come through at once.
    qsizetype sent = 0;
    for (int round = 1; round <= 3; ++round) {
        QElapsedTimer clock;
        clock.start();
        good.send(sampleReport("GOOD"));
        QVERIFY(QTest::qWaitFor([&] { return station.logCount("report dtu=GOOD") == round; }, 3000));
        QVERIFY2(clock.elapsed() < 1000, qPrintable(QString::number(clock.elapsed())));
        for (int i = 0; i < 4 && sent < report.size(); ++i) {
            trickle.send(report.mid(sent++, 1));
            QTest::qWait(100);
        }
    }
    trickle.send(report.mid(sent));
    QVERIFY(station.waitForLog("report dtu=TRICKLE collector=TRICKLE"));
    QCOMPARE(station.logCount("report dtu=STALLED"), 0);
    QVERIFY(station.terminate());
}

QTEST_GUILESS_MAIN(TestFaults)
#include "test_faults.moc"
