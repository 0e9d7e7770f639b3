#pragma once

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <functional>

namespace kelvor::test {

// The real station executable, copied into a temporary folder of its own (its data files go
// there) and run offscreen, with its lock in a runtime folder of its own and its log (standard
// error) in a file.
class StationProcess {
public:
    StationProcess();
    ~StationProcess();

    QString folder() const { return m_dir.path(); }
    QString exe() const { return m_dir.filePath("kelvor"); }
    QString runtime() const { return m_dir.filePath("run"); }
    QString dataFolder() const { return m_dir.filePath("Sensor_data"); }
    // The paths of the data files (*.csv in the data folder), in name order.
    QStringList dataFiles() const;
    // The data files' bytes one after the other, in name order.
    QByteArray dataFileBytes() const;
    QString logPath() const { return m_dir.filePath("log"); }
    QByteArray log() const;
    QProcess& process() { return m_process; }

    // Starts it with --headless and without any display from now on.
    void setHeadless(bool headless) { m_headless = headless; }

    // setup runs in the child before the station starts (limits, signal dispositions).
    void start(const QStringList& arguments, std::function<void()> setup = {});
    // Starts it listening on a free port with --open --autosave --log and the extra
    // arguments; returns the port, 0 when it could not be started.
    quint16 startListening(const QStringList& extra = {}, std::function<void()> setup = {});
    // Waits until a log line contains the text (or the time is up).
    bool waitForLog(const QByteArray& text, int timeoutMs = 10000) const;
    int logCount(const QByteArray& text) const { return int(log().count(text)); }
    double cpuSeconds() const;
    // Ends it with SIGTERM; true when it ended with status 0.
    bool terminate();
    // Ends it with SIGTERM; its exit status, -1 when it did not end or did not exit.
    int terminateForStatus();

private:
    QTemporaryDir m_dir;
    QProcess m_process;
    bool m_headless = false;
};

// True when something accepts connections on the loopback port.
bool acceptsConnections(quint16 port);

// What a run of a command gave: its exit status (-1 when it did not end in time or did not
// exit), its standard output and error.
struct CommandRun {
    int status = -1;
    QByteArray out;
    QByteArray err;
};
// Runs the built station (KELVOR_STATION) with the arguments, as a subcommand, to its end: the
// input on its standard input (then closed), the environment given or the test's own.
CommandRun runStationCommand(const QStringList& arguments, const QByteArray& input = {},
                             const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment());

// Runs the DTU simulator to its end; returns its exit code (-1 when it did not end in time).
int runSimulator(const QStringList& arguments, QByteArray* output = nullptr, int timeoutMs = 60000);

} // namespace kelvor::test
