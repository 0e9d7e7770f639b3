// The real station executable: one copy per user.
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <unistd.h>

namespace {

QString stationPath()
{
    return qEnvironmentVariable("KELVOR_STATION");
}

// Starts the station offscreen with its lock in the given runtime folder.
void startStation(QProcess& process, const QString& runtimeDir)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("XDG_RUNTIME_DIR", runtimeDir);
    process.setProcessEnvironment(env);
    process.setProgram(stationPath());
    process.start();
}

// The process id written in the lock file, 0 while there is none.
qint64 lockHolder(const QString& runtimeDir)
{
    QFile lock(runtimeDir + "/QRM-TL600.lock");
    if (!lock.open(QIODevice::ReadOnly))
        return 0;
    return lock.readLine().trimmed().toLongLong();
}

} // namespace

class TestStationProcess : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void secondCopyEndsAtOnce();
    void lockOfAKilledStationIsTakenOver();
    void secondCopyAnswersItsOptions_data();
    void secondCopyAnswersItsOptions();
    void withoutRuntimeFolderTheLockIsPerUser();
};

void TestStationProcess::initTestCase()
{
    QVERIFY2(QFile::exists(stationPath()), "KELVOR_STATION must name the built station");
}

void TestStationProcess::secondCopyEndsAtOnce()
{
    QTemporaryDir runtime;
    QFile::setPermissions(runtime.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    QProcess first;
    startStation(first, runtime.path());
    QVERIFY(first.waitForStarted());
    QTRY_COMPARE_WITH_TIMEOUT(lockHolder(runtime.path()), first.processId(), 10000);

    QProcess second;
    startStation(second, runtime.path());
    QVERIFY(second.waitForFinished(10000));
    QCOMPARE(second.exitStatus(), QProcess::NormalExit);
    QCOMPARE(second.exitCode(), 0);
    QCOMPARE(second.readAllStandardOutput(), QByteArray());

    QCOMPARE(first.state(), QProcess::Running);
    first.kill();
    first.waitForFinished();
}

void TestStationProcess::lockOfAKilledStationIsTakenOver()
{
    QTemporaryDir runtime;
    QFile::setPermissions(runtime.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    QProcess killed;
    startStation(killed, runtime.path());
    QVERIFY(killed.waitForStarted());
    QTRY_COMPARE_WITH_TIMEOUT(lockHolder(runtime.path()), killed.processId(), 10000);
    ::kill(static_cast<pid_t>(killed.processId()), SIGKILL);
    QVERIFY(killed.waitForFinished());
    QVERIFY(QFile::exists(runtime.path() + "/QRM-TL600.lock"));

    QProcess next;
    startStation(next, runtime.path());
    QVERIFY(next.waitForStarted());
    QTRY_COMPARE_WITH_TIMEOUT(lockHolder(runtime.path()), next.processId(), 10000);
    QCOMPARE(next.state(), QProcess::Running);
    next.kill();
    next.waitForFinished();
}

// The options are read before the lock is looked at: beside a running station, --help and
// --version still answer and a bad option still ends with status 2 and its reason; only a
// second station that would run ends at once, silently. (A second copy once left silently
// whatever it was asked.)
void TestStationProcess::secondCopyAnswersItsOptions_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("out");
    QTest::addColumn<QByteArray>("err");
    QTest::newRow("help") << QStringList{"--help"} << 0 << QByteArray("usage: kelvor [options]") << QByteArray();
    QTest::newRow("version") << QStringList{"--version"} << 0 << QByteArray("kelvor " KELVOR_VERSION) << QByteArray();
    QTest::newRow("unknown option") << QStringList{"--bogus"} << 2 << QByteArray()
                                    << QByteArray("kelvor: unknown option --bogus");
    QTest::newRow("port not a number") << QStringList{"--port", "x"} << 2 << QByteArray()
                                       << QByteArray("kelvor: --port needs a number, not \"x\"");
    QTest::newRow("headless, no value") << QStringList{"--headless", "--keepalive"} << 2 << QByteArray()
                                        << QByteArray("kelvor: --keepalive needs a value");
    QTest::newRow("a station that would run") << QStringList{"--port", "1234"} << 0 << QByteArray() << QByteArray();
    QTest::newRow("a headless one") << QStringList{"--headless", "--port", "1234"} << 0 << QByteArray() << QByteArray();
}

void TestStationProcess::secondCopyAnswersItsOptions()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, status);
    QFETCH(QByteArray, out);
    QFETCH(QByteArray, err);
    QTemporaryDir runtime;
    QFile::setPermissions(runtime.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    QProcess first;
    startStation(first, runtime.path());
    QTRY_COMPARE_WITH_TIMEOUT(lockHolder(runtime.path()), first.processId(), 10000);
    QProcess second;
    second.setProgram(stationPath());
    second.setArguments(arguments);
    second.setProcessEnvironment(first.processEnvironment());
    second.start();
    QVERIFY(second.waitForFinished(10000));
    QCOMPARE(second.exitStatus(), QProcess::NormalExit);
    QCOMPARE(second.exitCode(), status);
    const QByteArray written = second.readAllStandardOutput();
    QVERIFY2(out.isEmpty() ? written.isEmpty() : written.startsWith(out), written.constData());
    const QByteArray said = second.readAllStandardError();
    QVERIFY2(err.isEmpty() ? said.isEmpty() : said.startsWith(err), said.constData());
    QCOMPARE(first.state(), QProcess::Running);
    first.kill();
    first.waitForFinished();
}

void TestStationProcess::withoutRuntimeFolderTheLockIsPerUser()
{
    QTemporaryDir temp;
    QProcess station;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.remove("XDG_RUNTIME_DIR");
    env.insert("TMPDIR", temp.path());
    station.setProcessEnvironment(env);
    station.setProgram(stationPath());
    station.start();
    const QString lock = temp.filePath(QString("QRM-TL600-%1.lock").arg(getuid()));
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(lock), 10000);
    station.kill();
    station.waitForFinished();
}

QTEST_GUILESS_MAIN(TestStationProcess)
#include "test_station_process.moc"
