/*
 * Drives the built station as a separate process for end-to-end tests. The constructor copies the
 * executable from KELVOR_STATION into a private temporary folder and creates an owner-only runtime
 * folder; start then launches it with XDG_RUNTIME_DIR pointing there and standard error appended
 * to a log file. Other methods read that log, the CSV data files and /proc CPU times, or end the
 * process with SIGTERM. Free functions run the station as a one-shot command, or the simulator
 * from KELVOR_DTU_SIM, each to completion.
 */
#include "stationprocess.h"

#include "testsupport.h"

#include <QDir>
#include <QFile>
#include <QTcpSocket>
#include <QTest>

#include <csignal>
#include <unistd.h>

namespace kelvor::test {

StationProcess::StationProcess()
{
    QDir().mkpath(runtime());
    // Permissions are set to owner-only (0700), which the XDG base directory rules expect of a
    // runtime directory.
    QFile::setPermissions(runtime(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    QFile::copy(qEnvironmentVariable("KELVOR_STATION"), exe());
}

StationProcess::~StationProcess()
{
    if (m_process.state() == QProcess::Running) {
        m_process.kill();
        m_process.waitForFinished();
    }
}

QByteArray StationProcess::log() const
{
    return fileBytes(logPath());
}

QStringList StationProcess::dataFiles() const
{
    const QDir data(dataFolder());
    QStringList paths;
    for (const QString& name : data.entryList({"*.csv"}, QDir::Files, QDir::Name))
        paths.append(data.filePath(name));
    return paths;
}

QByteArray StationProcess::dataFileBytes() const
{
    QByteArray all;
    for (const QString& path : dataFiles())
        all += fileBytes(path);
    return all;
}

void StationProcess::start(const QStringList& arguments, std::function<void()> setup)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("XDG_RUNTIME_DIR", runtime());
    if (m_headless) { // nothing to draw on: a window could not even be made
        // An empty platform name with both display variables removed leaves no display for the
        // child to use.
        env.insert("QT_QPA_PLATFORM", "");
        env.remove("DISPLAY");
        env.remove("WAYLAND_DISPLAY");
    } else {
        env.insert("QT_QPA_PLATFORM", "offscreen");
    }
    m_process.setProcessEnvironment(env);
    // Append mode keeps the output of earlier runs in the same log across restarts.
    m_process.setStandardErrorFile(logPath(), QIODevice::Append);
    // The modifier runs in the child after fork and before exec, so limits or signal settings it
    // applies hold for the station itself.
    m_process.setChildProcessModifier(std::move(setup));
    m_process.start(exe(), m_headless ? QStringList{"--headless"} + arguments : arguments);
    m_process.waitForStarted();
}

quint16 StationProcess::startListening(const QStringList& extra, std::function<void()> setup)
{
    for (int attempt = 0; attempt < 5; ++attempt) {
        const quint16 port = freePort();
        start(QStringList{"--port", QString::number(port), "--open", "--autosave", "--log"} + extra, setup);
        // The wait ends early if the process exits, for example when another program took the
        // port. It counts as success only if the station is still running; a dead attempt is
        // reaped before a new port is tried, and 0 comes back after five failures.
        if (QTest::qWaitFor([&] { return acceptsConnections(port) || m_process.state() != QProcess::Running; }, 10000)
            && m_process.state() == QProcess::Running)
            return port;
        m_process.waitForFinished();
    }
    return 0;
}

bool StationProcess::waitForLog(const QByteArray& text, int timeoutMs) const
{
    // Rereads the whole log file on each poll.
    return QTest::qWaitFor([&] { return log().contains(text); }, timeoutMs);
}

double StationProcess::cpuSeconds() const
{
    const QByteArray stat = fileBytes(QString("/proc/%1/stat").arg(m_process.processId()));
    // Fields after the command name, which is in parentheses: utime is the 12th, stime the 13th.
    const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
    // Too few fields, for example an empty read once the process is gone, gives -1.
    if (fields.size() < 13)
        return -1;
    // utime plus stime, converted from clock ticks to seconds.
    return double(fields[11].toLongLong() + fields[12].toLongLong()) / double(sysconf(_SC_CLK_TCK));
}

int StationProcess::terminateForStatus()
{
    ::kill(static_cast<pid_t>(m_process.processId()), SIGTERM);
    // A crash or a process still running after 10 s gives -1 rather than an exit code.
    if (!m_process.waitForFinished(10000) || m_process.exitStatus() != QProcess::NormalExit)
        return -1;
    return m_process.exitCode();
}

bool StationProcess::terminate()
{
    // Only a clean exit with code 0 counts; the warning includes the last 1500 bytes of the log.
    const int status = terminateForStatus();
    if (status == 0)
        return true;
    // Say what happened: the failing test then shows more than "returned FALSE".
    qWarning("station %s (exit status %d, code %d); its log ends:\n%s",
             m_process.state() == QProcess::NotRunning ? "ended badly" : "did not end", int(m_process.exitStatus()),
             m_process.exitCode(), log().right(1500).constData());
    return false;
}

bool acceptsConnections(quint16 port)
{
    QTcpSocket probe;
    probe.connectToHost(QHostAddress::LocalHost, port);
    // The probe waits at most 200 ms and closes when it goes out of scope, so the listener briefly
    // sees a connection that opens and closes.
    return probe.waitForConnected(200);
}

CommandRun runStationCommand(const QStringList& arguments, const QByteArray& input, const QProcessEnvironment& environment)
{
    QProcess process;
    process.setProcessEnvironment(environment);
    process.start(qEnvironmentVariable("KELVOR_STATION"), arguments);
    CommandRun run;
    // status stays -1 when the program cannot start or does not end within 20 s; a process past
    // that time is killed and reaped.
    if (!process.waitForStarted(20000))
        return run;
    // Closing the write channel signals end of input, so a command reading standard input to its
    // end can finish.
    process.write(input);
    process.closeWriteChannel();
    if (!process.waitForFinished(20000) || process.exitStatus() != QProcess::NormalExit) {
        process.kill();
        process.waitForFinished();
        return run;
    }
    run.status = process.exitCode();
    run.out = process.readAllStandardOutput();
    run.err = process.readAllStandardError();
    return run;
}

int runSimulator(const QStringList& arguments, QByteArray* output, int timeoutMs)
{
    QProcess sim;
    sim.setProcessChannelMode(QProcess::MergedChannels);
    sim.start(qEnvironmentVariable("KELVOR_DTU_SIM"), arguments);
    if (!sim.waitForFinished(timeoutMs)) {
        sim.kill();
        sim.waitForFinished();
        return -1;
    }
    if (output)
        *output = sim.readAll();
    // A crash yields -1, the same as a timeout.
    return sim.exitStatus() == QProcess::NormalExit ? sim.exitCode() : -1;
}

} // namespace kelvor::test
