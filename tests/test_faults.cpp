// Faults a station meets in the field, each with the real station executable and real
// sockets: descriptors running out, a data file that cannot grow, and peers that reset,
// stall or trickle.
#include "support/stationprocess.h"
#include "support/testsupport.h"

#include <QElapsedTimer>
#include <QFile>
#include <QHostAddress>
#include <QTcpSocket>
#include <QtTest>

#include <algorithm>
#include <csignal>
#include <sys/resource.h>

using namespace kelvor::test;

namespace {

// A client that connects and waits until the connection is up on its side.
std::unique_ptr<DtuClient> connectDtu(quint16 port)
{
    auto client = std::make_unique<DtuClient>(port);
    return client->connected() ? std::move(client) : nullptr;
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

void TestFaults::descriptorsRunningOut()
{
#ifdef KELVOR_SANITIZED
    QSKIP("the sanitizers' runtime needs spare descriptors of its own to check objects");
#endif
    StationProcess station;
    const quint16 port = station.startListening({}, [] {
        const rlimit few{64, 64};
        setrlimit(RLIMIT_NOFILE, &few);
    });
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
    const quint16 port = station.startListening({}, [] {
        const rlimit few{64, 64};
        setrlimit(RLIMIT_NOFILE, &few);
    });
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
    // Files may not grow past 6000 bytes, and going past does not kill the station.
    const quint16 port = station.startListening({}, [] {
        signal(SIGXFSZ, SIG_IGN);
        rlimit limit{};
        getrlimit(RLIMIT_FSIZE, &limit);
        limit.rlim_cur = 6000;
        setrlimit(RLIMIT_FSIZE, &limit);
    });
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
