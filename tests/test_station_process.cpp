// The real station executable: one window per user, one station per data folder, and a command
// line that answers whatever else runs.
#include "support/stationprocess.h"
#include "support/testsupport.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <csignal>
#include <unistd.h>

using namespace kelvor::test;

namespace {

QString stationPath()
{
    return qEnvironmentVariable("KELVOR_STATION");
}

// A station's process, killed when the test is done with it, whether it passed or not.
class StationRun : public QProcess {
public:
    ~StationRun() override
    {
        if (state() != NotRunning) {
            kill();
            waitForFinished();
        }
    }
};

// A runtime folder as a session has one: only its user may enter it.
void makePrivate(const QTemporaryDir& dir)
{
    QFile::setPermissions(dir.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

// Starts the station offscreen with its per-user lock in the given runtime folder.
void startStation(QProcess& process, const QString& runtimeDir, const QStringList& arguments = {})
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("XDG_RUNTIME_DIR", runtimeDir);
    process.setProcessEnvironment(env);
    process.setProgram(stationPath());
    process.setArguments(arguments);
    process.start();
}

// The process id written in a lock file, 0 while there is none.
qint64 lockHolder(const QString& lockPath)
{
    QFile lock(lockPath);
    if (!lock.open(QIODevice::ReadOnly))
        return 0;
    return lock.readLine().trimmed().toLongLong();
}

QString userLock(const QString& runtimeDir)
{
    return runtimeDir + "/QRM-TL600.lock";
}

QString folderLock(const QString& dataDir)
{
    return dataDir + "/kelvor.lock";
}

// The text with @data standing for the data folder and @pid for a process id.
QByteArray filledIn(QByteArray text, const QString& dataDir, qint64 pid)
{
    return text.replace("@data", QDir::toNativeSeparators(dataDir).toUtf8()).replace("@pid", QByteArray::number(pid));
}

const QStringList kSubcommands{"export", "import", "boreholes", "profile", "trend", "base"};

} // namespace

class TestStationProcess : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void secondCopyEndsAtOnce();
    void lockOfAKilledStationIsTakenOver();
    void secondCopyAnswersItsOptions_data();
    void secondCopyAnswersItsOptions();
    void subcommandsAnswerBesideAStation_data();
    void subcommandsAnswerBesideAStation();
    void oneStationPerDataFolder_data();
    void oneStationPerDataFolder();
    void portInUseSaysWhy_data();
    void portInUseSaysWhy();
    void withoutRuntimeFolderTheLockIsPerUser();
};

void TestStationProcess::initTestCase()
{
    QVERIFY2(QFile::exists(stationPath()), "KELVOR_STATION must name the built station");
}

void TestStationProcess::secondCopyEndsAtOnce()
{
    QTemporaryDir runtime;
    makePrivate(runtime);
    QTemporaryDir data;
    StationRun first;
    startStation(first, runtime.path(), {"--data-dir", data.path()});
    QVERIFY(first.waitForStarted());
    QTRY_COMPARE_WITH_TIMEOUT(lockHolder(userLock(runtime.path())), first.processId(), 10000);

    StationRun second;
    startStation(second, runtime.path(), {"--data-dir", data.path()});
    QVERIFY(second.waitForFinished(10000));
    QCOMPARE(second.exitStatus(), QProcess::NormalExit);
    QCOMPARE(second.exitCode(), 0);
    QCOMPARE(second.readAllStandardOutput(), QByteArray());
    QCOMPARE(second.readAllStandardError(), QByteArray());

    QCOMPARE(first.state(), QProcess::Running);
}

void TestStationProcess::lockOfAKilledStationIsTakenOver()
{
    QTemporaryDir runtime;
    makePrivate(runtime);
    QTemporaryDir data;
    StationRun killed;
    startStation(killed, runtime.path(), {"--data-dir", data.path()});
    QVERIFY(killed.waitForStarted());
    QTRY_COMPARE_WITH_TIMEOUT(lockHolder(userLock(runtime.path())), killed.processId(), 10000);
    ::kill(static_cast<pid_t>(killed.processId()), SIGKILL);
    QVERIFY(killed.waitForFinished());
    QVERIFY(QFile::exists(userLock(runtime.path())));

    StationRun next;
    startStation(next, runtime.path(), {"--data-dir", data.path()});
    QVERIFY(next.waitForStarted());
    QTRY_COMPARE_WITH_TIMEOUT(lockHolder(userLock(runtime.path())), next.processId(), 10000);
    QTRY_COMPARE_WITH_TIMEOUT(lockHolder(folderLock(data.path())), next.processId(), 10000);
    QCOMPARE(next.state(), QProcess::Running);
}

// The options are read before any lock is looked at: beside a running window, --help and
// --version still answer and a bad option still ends with status 2 and its reason; a second
// window ends at once, silently, and a headless station on the window's data folder says who
// holds it. (A second copy once left silently whatever it was asked.) @data: the running
// station's data folder, @pid: its process.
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
    QTest::newRow("a window that would run") << QStringList{"--port", "1234", "--data-dir", "@data"} << 0 << QByteArray()
                                             << QByteArray();
    QTest::newRow("a headless one on its folder")
        << QStringList{"--headless", "--port", "1234", "--data-dir", "@data"} << 1 << QByteArray()
        << QByteArray("kelvor: data folder @data is in use by process @pid\n");
}

void TestStationProcess::secondCopyAnswersItsOptions()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, status);
    QFETCH(QByteArray, out);
    QFETCH(QByteArray, err);
    QTemporaryDir runtime;
    makePrivate(runtime);
    QTemporaryDir data;
    StationRun first;
    startStation(first, runtime.path(), {"--data-dir", data.path()});
    QTRY_COMPARE_WITH_TIMEOUT(lockHolder(folderLock(data.path())), first.processId(), 10000);
    StationRun second;
    second.setProgram(stationPath());
    second.setArguments(arguments.replaceInStrings("@data", data.path()));
    second.setProcessEnvironment(first.processEnvironment());
    second.start();
    QVERIFY(second.waitForFinished(10000));
    QCOMPARE(second.exitStatus(), QProcess::NormalExit);
    QCOMPARE(second.exitCode(), status);
    const QByteArray written = second.readAllStandardOutput();
    QVERIFY2(out.isEmpty() ? written.isEmpty() : written.startsWith(out), written.constData());
    const QByteArray said = second.readAllStandardError();
    err = filledIn(err, data.path(), first.processId());
    QVERIFY2(err.isEmpty() ? said.isEmpty() : said.startsWith(err), said.constData());
    QCOMPARE(first.state(), QProcess::Running);
}

// Every subcommand is listed by `kelvor --help` on one line, and answers its own --help and a
// bad option beside a running station, naming itself as it is typed (not by the program's
// path) and its --data-dir.
void TestStationProcess::subcommandsAnswerBesideAStation_data()
{
    QTest::addColumn<QString>("command");
    for (const QString& command : kSubcommands)
        QTest::newRow(qPrintable(command)) << command;
}

void TestStationProcess::subcommandsAnswerBesideAStation()
{
    QFETCH(QString, command);
    QTemporaryDir runtime;
    makePrivate(runtime);
    QTemporaryDir data;
    StationRun station;
    startStation(station, runtime.path(), {"--data-dir", data.path()});
    QTRY_COMPARE_WITH_TIMEOUT(lockHolder(userLock(runtime.path())), station.processId(), 10000);

    auto run = [&](const QStringList& arguments, int* status, QByteArray* err) {
        QProcess process;
        process.setProcessEnvironment(station.processEnvironment());
        process.start(stationPath(), arguments);
        if (!process.waitForFinished(10000) || process.exitStatus() != QProcess::NormalExit)
            return QByteArray("(did not end)");
        *status = process.exitCode();
        *err = process.readAllStandardError();
        return process.readAllStandardOutput();
    };
    int status = -1;
    QByteArray err;
    const QByteArray help = run({"--help"}, &status, &err);
    QCOMPARE(status, 0);
    const QList<QByteArray> lines = help.split('\n');
    const qsizetype listed = std::count_if(lines.begin(), lines.end(), [&](const QByteArray& line) {
        return line.startsWith("  " + command.toUtf8() + "  ") && line.size() > command.size() + 6;
    });
    QVERIFY2(listed == 1, help.constData());

    const QByteArray own = run({command, "--help"}, &status, &err);
    QCOMPARE(status, 0);
    QVERIFY2(own.startsWith("usage: kelvor " + command.toUtf8() + ' '), own.constData());
    QVERIFY2(own.contains("--data-dir <folder>"), own.constData());
    QVERIFY2(!own.contains(stationPath().toUtf8()), own.constData());
    QCOMPARE(err, QByteArray());

    QCOMPARE(run({command, "--data-dir", data.path(), "--bogus"}, &status, &err), QByteArray());
    QCOMPARE(status, 2);
    QVERIFY2(err.startsWith("kelvor " + command.toUtf8() + ": unknown option --bogus\nusage: kelvor " + command.toUtf8()),
             err.constData());
    QCOMPARE(station.state(), QProcess::Running);
}

// A station holds its data folder: stations of folders of their own run side by side, however
// many are headless, while a second on a folder in use ends with status 1 and names the process
// that holds it. The window stays one per user, the second leaving silently. A lock left by a
// killed station is taken over.
void TestStationProcess::oneStationPerDataFolder_data()
{
    QTest::addColumn<bool>("firstWindow");
    QTest::addColumn<bool>("secondWindow");
    QTest::addColumn<bool>("sameFolder");
    QTest::addColumn<bool>("killFirst");
    QTest::addColumn<int>("status"); // of the second; -1: it runs
    QTest::addColumn<QByteArray>("err");
    const QByteArray inUse("kelvor: data folder @data is in use by process @pid\n");
    QTest::newRow("headless beside headless") << false << false << false << false << -1 << QByteArray();
    QTest::newRow("headless on a headless one's folder") << false << false << true << false << 1 << inUse;
    QTest::newRow("headless on a window's folder") << true << false << true << false << 1 << inUse;
    QTest::newRow("window on a headless one's folder") << false << true << true << false << 1 << inUse;
    QTest::newRow("window beside headless") << false << true << false << false << -1 << QByteArray();
    QTest::newRow("window beside a window") << true << true << false << false << 0 << QByteArray();
    QTest::newRow("headless on a killed one's folder") << false << false << true << true << -1 << QByteArray();
}

void TestStationProcess::oneStationPerDataFolder()
{
    QFETCH(bool, firstWindow);
    QFETCH(bool, secondWindow);
    QFETCH(bool, sameFolder);
    QFETCH(bool, killFirst);
    QFETCH(int, status);
    QFETCH(QByteArray, err);
    QTemporaryDir runtime; // shared, as one user's session has one
    makePrivate(runtime);
    QTemporaryDir folders[2];
    const QString firstData = folders[0].path();
    const QString secondData = folders[sameFolder ? 0 : 1].path();
    const quint16 ports[2] = {freePort(), freePort()};
    auto arguments = [](bool window, const QString& data, quint16 port) {
        const QStringList common{"--data-dir", data, "--port", QString::number(port)};
        return window ? common : QStringList{"--headless"} + common;
    };

    StationRun first;
    startStation(first, runtime.path(), arguments(firstWindow, firstData, ports[0]));
    QTRY_COMPARE_WITH_TIMEOUT(lockHolder(folderLock(firstData)), first.processId(), 10000);
    const qint64 firstPid = first.processId();
    if (killFirst) {
        ::kill(static_cast<pid_t>(firstPid), SIGKILL);
        QVERIFY(first.waitForFinished());
    }

    StationRun second;
    startStation(second, runtime.path(), arguments(secondWindow, secondData, ports[1]));
    if (status >= 0) {
        QVERIFY(second.waitForFinished(10000));
        QCOMPARE(second.exitStatus(), QProcess::NormalExit);
        QCOMPARE(second.exitCode(), status);
        QCOMPARE(second.readAllStandardError(), filledIn(err, secondData, firstPid));
    } else {
        QTRY_COMPARE_WITH_TIMEOUT(lockHolder(folderLock(secondData)), second.processId(), 10000);
        if (!secondWindow)
            QTRY_VERIFY_WITH_TIMEOUT(acceptsConnections(ports[1]), 10000);
        QCOMPARE(second.state(), QProcess::Running);
    }
    if (!killFirst) {
        QCOMPARE(first.state(), QProcess::Running);
        if (!firstWindow)
            QTRY_VERIFY_WITH_TIMEOUT(acceptsConnections(ports[0]), 10000);
    }
}

// A port that cannot be opened keeps its message box's words and adds the system's reason on
// standard error, with and without the window.
void TestStationProcess::portInUseSaysWhy_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::newRow("headless") << QStringList{"--headless"};
    QTest::newRow("window, --open") << QStringList{"--open"};
}

void TestStationProcess::portInUseSaysWhy()
{
    QFETCH(QStringList, arguments);
    QTcpServer holder;
    QVERIFY(holder.listen(QHostAddress::AnyIPv4, 0));
    QTemporaryDir runtime;
    makePrivate(runtime);
    QTemporaryDir data;
    StationRun station;
    startStation(station, runtime.path(),
                 arguments + QStringList{"--port", QString::number(holder.serverPort()), "--data-dir", data.path()});
    QVERIFY(station.waitForFinished(10000));
    QCOMPARE(station.exitCode(), 1);
    QCOMPARE(station.readAllStandardError(),
             QStringLiteral("kelvor: Create socket error！ port %1: Address already in use\n").arg(holder.serverPort()).toUtf8());
}

void TestStationProcess::withoutRuntimeFolderTheLockIsPerUser()
{
    QTemporaryDir temp;
    StationRun station;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.remove("XDG_RUNTIME_DIR");
    env.insert("TMPDIR", temp.path());
    station.setProcessEnvironment(env);
    station.setProgram(stationPath());
    station.setArguments({"--data-dir", temp.filePath("data")});
    station.start();
    const QString lock = temp.filePath(QString("QRM-TL600-%1.lock").arg(getuid()));
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(lock), 10000);
}

QTEST_GUILESS_MAIN(TestStationProcess)
#include "test_station_process.moc"
