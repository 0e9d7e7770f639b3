#pragma once

#include "alarmevent.h"

#include <QObject>
#include <QProcessEnvironment>
#include <QString>

#include <deque>
#include <functional>
#include <set>

class QProcess;

namespace kelvor::alarms {

// Runs the operator's program (--alarm-command) once for every alarm event, without a shell
// and without arguments: the event is in its environment (KELVOR_ALARM_EVENT, KELVOR_DTU…),
// so names that came from the network reach it only as data. notify() starts the program at
// once (QProcess::start does not wait for it) unless maxRunning programs still run or one
// still runs for the same borehole; then the event waits in order. The events of a borehole
// reach the program one after another, in the order they happened (the journal's): one
// report may raise alert, alarm and action together, and a slow mail must not let the action
// arrive first. Different boreholes run side by side. A program that runs longer than the
// time-out is killed. Failures (cannot start, exit status other than 0, killed, crashed,
// dropped) are logged and counted; none of them stops the station.
class AlarmNotifier : public QObject {
    Q_OBJECT
public:
    struct Settings {
        QString program;    // empty: no program is run
        int timeoutMs = 30'000;
        // Mail and web requests mostly wait on the network: four at once get a burst of events
        // out quickly without forking without bound on a small machine.
        int maxRunning = 4;
        // Events waiting beyond this many: the oldest waiting one is dropped (and counted),
        // so a program that never ends cannot eat the memory.
        qsizetype maxWaiting = 10'000;
        std::function<void(const QString& line)> log; // one line per failure; null: none
    };

    explicit AlarmNotifier(Settings settings, QObject* parent = nullptr);
    ~AlarmNotifier() override;

    const Settings& settings() const { return m_settings; }

    // The environment the program is given for an event: `base` without the station's secrets
    // (KELVOR_MQTT_PASSWORD…), and the KELVOR_ variables of the event.
    static QProcessEnvironment environmentOf(const AlarmEvent& event, QProcessEnvironment base);

    int running() const { return m_running; }
    qsizetype waiting() const { return qsizetype(m_waiting.size()); }
    quint64 startedCount() const { return m_started; }
    quint64 succeededCount() const { return m_succeeded; }
    quint64 failedCount() const { return m_failed; } // every kind of failure below
    quint64 timedOutCount() const { return m_timedOut; }
    quint64 droppedCount() const { return m_dropped; }

public slots:
    void notify(const kelvor::alarms::AlarmEvent& event);

signals:
    // A program ended (or could not start, or its event was dropped): ok when it exited with 0.
    void finished(bool ok, const QString& failure);

private:
    struct Run {
        QString what; // the event, for the log
        Borehole borehole;
        bool timedOut = false;
        bool ended = false;
    };
    // Starts the waiting events, oldest first, while there is room, skipping those whose
    // borehole has a program running.
    void startWaiting();
    void start(const AlarmEvent& event);
    void ended(QProcess* process, Run& run, const QString& failure);
    void fail(const QString& failure);

    Settings m_settings;
    QProcessEnvironment m_base;
    std::deque<AlarmEvent> m_waiting;
    std::set<Borehole> m_busy; // boreholes with a program running
    int m_running = 0;
    quint64 m_started = 0;
    quint64 m_succeeded = 0;
    quint64 m_failed = 0;
    quint64 m_timedOut = 0;
    quint64 m_dropped = 0;
};

} // namespace kelvor::alarms
