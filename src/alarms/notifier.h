#pragma once

#include "alarmevent.h"

#include "platform/backoff.h"

#include <QObject>
#include <QProcessEnvironment>
#include <QString>

#include <deque>
#include <functional>
#include <set>
#include <vector>

class QProcess;

namespace kelvor::alarms {

// Where the program's events wait across a restart (the history's outbox). The notifier keeps
// every event it takes and forgets it once its program ran, whatever the program returned, or
// once it was given up; what was kept and not forgotten is handed back to resume() after a
// restart.
class NotifierOutbox {
public:
    virtual ~NotifierOutbox() = default;
    // Keeps an event; returns the ticket that forgets it.
    virtual quint64 keep(const AlarmEvent& event) = 0;
    virtual void forget(quint64 ticket) = 0;
    // Of the events kept and not forgotten, those a restart would still lose (not yet written).
    virtual qsizetype unsaved() const = 0;
};

// An event kept by an earlier run, with its ticket in this run's outbox.
struct KeptEvent {
    quint64 ticket = 0;
    AlarmEvent event;
};

// Runs the operator's program (--alarm-command) once for every alarm event, without a shell
// and without arguments: the event is in its environment (KELVOR_ALARM_EVENT, KELVOR_DTU…),
// so names that came from the network reach it only as data. notify() starts the program at
// once (QProcess::start does not wait for it) unless maxRunning programs still run or one
// still runs for the same borehole; then the event waits in order. The events of a borehole
// reach the program one after another, in the order they happened (the journal's): one
// report may raise alert, alarm and action together, and a slow mail must not let the action
// arrive first. Different boreholes run side by side. A program that runs longer than the
// time-out is killed. A program killed at the time-out or that cannot start is run again,
// `retries` times at most, after a back-off during which the later events of its borehole
// wait; then it is given up (gaveUp(), which the alarm book journals). Failures (cannot
// start, exit status other than 0, killed, crashed, dropped) are logged and counted; none of
// them stops the station.
//
// With an outbox (a history), an event waits there from notify() until its program ran, so
// that what waits, runs or backs off when the station stops runs after the next start
// (resume()); a program cut short by the stop runs again then. Without one, what waits is
// lost at the stop, and the log says how many.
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
        std::function<void(const QString& line)> log{}; // one line per failure; null: none
        // A mail server that hung or a program replaced under the station's feet mostly
        // passes: such an event is run again this many times, the first after retryFirstMs,
        // each wait twice the one before (at most a minute).
        int retries = 3;
        int retryFirstMs = 5'000;
    };

    explicit AlarmNotifier(Settings settings, QObject* parent = nullptr);
    // Kills the programs still running; logs how many events were not notified, and whether
    // the outbox keeps them for the next start.
    ~AlarmNotifier() override;

    const Settings& settings() const { return m_settings; }

    // Where events wait until their program ran; not owned, and it must outlive the notifier.
    // Null: in memory only. Set it before the first event.
    void setOutbox(NotifierOutbox* outbox) { m_outbox = outbox; }
    // Events an earlier run kept and did not notify, oldest first: they go before every event
    // that waits, as they happened before them.
    void resume(const std::vector<KeptEvent>& events);

    // The environment the program is given for an event: `base` without the station's secrets
    // (KELVOR_MQTT_PASSWORD…), and the KELVOR_ variables of the event.
    static QProcessEnvironment environmentOf(const AlarmEvent& event, QProcessEnvironment base);

    int running() const { return m_running; }
    qsizetype waiting() const { return qsizetype(m_waiting.size()); }
    int retrying() const { return m_retrying; } // waiting out a back-off
    quint64 startedCount() const { return m_started; }
    quint64 succeededCount() const { return m_succeeded; }
    quint64 failedCount() const { return m_failed; } // every kind of failure below
    quint64 timedOutCount() const { return m_timedOut; } // programs killed, tries included
    quint64 droppedCount() const { return m_dropped; }

public slots:
    void notify(const kelvor::alarms::AlarmEvent& event);

signals:
    // An event is done with: its program ran (ok when it exited with 0), or it could not be
    // run (with every try), or it was dropped.
    void finished(bool ok, const QString& failure);
    // The program could not be run for an event, however often it was tried (failure: why,
    // and how many tries).
    void gaveUp(const kelvor::alarms::AlarmEvent& event, const QString& failure);

private:
    // An event on its way to the program.
    struct Pending {
        AlarmEvent event;
        quint64 ticket = 0; // the outbox's; 0 without one
        int tries = 0;      // programs started for it
        Backoff backoff;
    };
    struct Run {
        Pending pending;
        QString what; // the event, for the log
        bool timedOut = false;
        bool ended = false;
    };
    // Starts the waiting events, oldest first, while there is room, skipping those whose
    // borehole has a program running.
    void startWaiting();
    void start(Pending pending);
    // reason: empty when it exited with 0; retry: a failure that trying again may mend.
    void ended(QProcess* process, Run& run, const QString& reason, bool retry);
    void fail(const QString& failure);
    void done(const Pending& pending);
    void dropExcess();

    Settings m_settings;
    QProcessEnvironment m_base;
    NotifierOutbox* m_outbox = nullptr;
    std::deque<Pending> m_waiting;
    std::set<Borehole> m_busy; // boreholes with a program running or backing off
    int m_running = 0;
    int m_retrying = 0;
    quint64 m_started = 0;
    quint64 m_succeeded = 0;
    quint64 m_failed = 0;
    quint64 m_timedOut = 0;
    quint64 m_dropped = 0;
};

} // namespace kelvor::alarms
