// Links that fail without a word, in a private network namespace of this test: the real
// station, a DTU that vanishes behind a firewall rule, and keepalive noticing it.
#include "support/stationprocess.h"
#include "support/testsupport.h"

#include <QProcess>
#include <QTcpSocket>
#include <QtTest>

#include <cerrno>
#include <cstring>
#include <sched.h>

using namespace kelvor::test;

namespace {

// Runs a command of the test's own network namespace; empty on success, else what it said.
QString run(const QString& program, const QStringList& arguments)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(program, arguments);
    if (!p.waitForFinished(10000))
        return program + ": did not finish";
    if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
        return program + ": " + QString::fromLocal8Bit(p.readAll()).trimmed() + " (" + p.errorString() + ")";
    return {};
}

} // namespace

class TestLinks : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void vanishedPeerIsClosedByKeepalive();

private:
    QString m_skip;
};

void TestLinks::initTestCase()
{
    // Everything from here on happens in a network of its own: the firewall rules below
    // touch nothing else on the machine.
    if (::unshare(CLONE_NEWNET) != 0) {
        m_skip = QStringLiteral("network namespaces are not permitted here (unshare: %1)")
                     .arg(QString::fromLocal8Bit(strerror(errno)));
        return;
    }
    if (const QString failed = run("ip", {"link", "set", "lo", "up"}); !failed.isEmpty())
        m_skip = QStringLiteral("cannot bring up loopback in the namespace: ") + failed;
}

void TestLinks::vanishedPeerIsClosedByKeepalive()
{
    if (!m_skip.isEmpty())
        QSKIP(qPrintable(m_skip));
    StationProcess station;
    const quint16 port = station.startListening({"--keepalive", "5"});
    QVERIFY2(port, station.log().constData());
    QTcpSocket dtu;
    dtu.connectToHost(QHostAddress::LocalHost, port);
    QVERIFY(dtu.waitForConnected(5000));
    dtu.write("DTU_NAME:GONE");
    QVERIFY(dtu.waitForBytesWritten(5000));
    QVERIFY(station.waitForLog("register GONE"));

    // From now on nothing the DTU sends reaches the station: not data, not the answers to the
    // station's keepalive probes. No FIN, no reset: the link is simply gone.
    const QString rule = QStringLiteral("tcp sport %1 drop").arg(dtu.localPort());
    if (const QString failed = run("nft", {"add", "table", "inet", "kelvortest"}); !failed.isEmpty())
        QSKIP(qPrintable("nft is not usable here: " + failed));
    QCOMPARE(run("nft", {"add chain inet kelvortest input { type filter hook input priority 0 ; }"}), QString());
    QCOMPARE(run("nft", {"add rule inet kelvortest input " + rule}), QString());
    QElapsedTimer clock;
    clock.start();

    // Idle 5 s, then 3 probes 10 s apart: gone after about 35 s, well before the system's two hours.
    QVERIFY2(station.waitForLog("close GONE", 60000), station.log().constData());
    const qint64 seconds = clock.elapsed() / 1000;
    QVERIFY2(seconds >= 30 && seconds <= 50, qPrintable(QString::number(seconds)));
    QVERIFY(station.log().contains("close GONE: Connection timed out"));
    QVERIFY(station.terminate());
}

QTEST_GUILESS_MAIN(TestLinks)
#include "test_links.moc"
