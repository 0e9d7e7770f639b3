// The station's subcommands as an operator runs them: a subcommand that writes the history
// beside a running station.
#include "historytest.h"
#include "measurement/datafile.h"
#include "measurement/listrow.h"
#include "platform/textfile.h"
#include "support/stationprocess.h"

#include <QDeadlineTimer>
#include <QProcess>
#include <QtTest>

#include <ctime>

using namespace kelvor;
using namespace kelvor::test;

namespace {

qint64 utc(const char* iso)
{
    return QDateTime::fromString(QString::fromLatin1(iso), Qt::ISODateWithMs).toMSecsSinceEpoch();
}

// Two reports of one borehole: the first with three sensors, the second, an hour later (the
// same local time after the end of summer time), with two.
const qint64 kFirst = utc("2024-10-27T00:30:00.250Z");
const qint64 kSecond = utc("2024-10-27T01:30:00Z");

std::vector<ReceivedReport> twoReports()
{
    return {historyReport("U001", "P001", "02:30", 3, 0, kFirst), historyReport("U001", "P001", "02:30", 2, 0, kSecond)};
}

struct Run {
    int status = -1;
    QByteArray out;
    QByteArray err;
};

// The real kelvor.
Run runKelvor(const QStringList& args)
{
    QProcess process;
    process.start(qEnvironmentVariable("KELVOR_STATION"), args);
    Run r;
    if (!process.waitForFinished(20000) || process.exitStatus() != QProcess::NormalExit)
        return r;
    r.status = process.exitCode();
    r.out = process.readAllStandardOutput();
    r.err = process.readAllStandardError();
    return r;
}

// The reports that `kelvor export` finds in the history of a data folder; -1 when it fails.
int reportsInHistory(const QString& dataFolder)
{
    const Run r = runKelvor({"export", "--data-dir", dataFolder, "--format", "wide"});
    return r.status == 0 ? int(r.out.count("\r\n")) - 1 : -1;
}

// Waits, for 10 s at most, until it finds that many; what it finds then. (Each look runs a
// process: QTRY's count of its own steps would wait many times as long.)
int waitForReports(const QString& dataFolder, int count)
{
    const QDeadlineTimer deadline(10000);
    int found = reportsInHistory(dataFolder);
    while (found != count && !deadline.hasExpired()) {
        QTest::qWait(100);
        found = reportsInHistory(dataFolder);
    }
    return found;
}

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

class TestSubcommands : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void liveReportsReachTheHistoryBesideAnImport();
};

void TestSubcommands::initTestCase()
{
    QVERIFY2(QFile::exists(qEnvironmentVariable("KELVOR_STATION")), "KELVOR_STATION must name the built station");
}

// The subcommands take no lock and may write the history the station writes. After an import
// has come and gone, what the station stores must still reach the file that every other
// reader sees, at once, not when the station ends.
void TestSubcommands::liveReportsReachTheHistoryBesideAnImport()
{
    StationProcess station;
    station.setHeadless(true);
    const quint16 port = station.startListening();
    QVERIFY2(port, station.log().constData());
    const QStringList dtu{"--port", QString::number(port), "--reports", "3", "--interval", "20",
                          "--register-wait", "50", "--linger", "100"};
    QCOMPARE(runSimulator(dtu), 0);
    QCOMPARE(waitForReports(station.folder(), 3), 3);

    const QString file = station.folder() + "/20241027023000.csv";
    QVERIFY(textfile::write(file, dataFileOf(twoReports(), "20241027023000")));
    const Run imported = runKelvor({"import", "--data-dir", station.folder(), file});
    QCOMPARE(imported.status, 0);
    QVERIFY2(imported.out.contains("2 reports read, 2 new"), imported.out.constData());
    QCOMPARE(reportsInHistory(station.folder()), 5);

    QCOMPARE(runSimulator(dtu + QStringList{"--name-prefix", "V", "--seed", "5"}), 0);
    QCOMPARE(waitForReports(station.folder(), 8), 8);
    QVERIFY2(!station.log().contains("cannot be written"), station.log().constData());
    QVERIFY(station.terminate());
    QCOMPARE(reportsInHistory(station.folder()), 8);
}

int main(int argc, char** argv)
{
    qputenv("TZ", "Europe/Berlin");
    tzset();
    QCoreApplication app(argc, argv);
    TestSubcommands test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_subcommands.moc"
