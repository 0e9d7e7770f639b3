#pragma once

#include "alarmevent.h"
#include "levels.h"

#include "analysis/readingsource.h"
#include "platform/clock.h"
#include "station/stationtypes.h"

#include <QObject>
#include <QTimer>

#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <vector>

namespace kelvor::alarms {

class AlarmJournal;
class AlarmNotifier;

// An alarm raised and not cleared yet.
struct ActiveAlarm {
    quint64 id = 0; // numbered in this run; acknowledge() takes it
    AlarmKey key;
    qint64 raisedMs = 0;
    QString dtu;
    int sensor = 0;
    double depthM = analysis::kUnknown;
    double value = analysis::kUnknown; // when it was raised
    double limit = analysis::kUnknown;
    bool acknowledged = false;
    qint64 acknowledgedMs = 0;
    QString operatorName;
    QString comment;
};

// Whether a level is in force for a borehole (one per borehole of alarms.json and level):
// what kelvor_alarm_state{collector,channel,level} shows.
struct LevelState {
    Borehole borehole;
    Level level = Level::Alert;
    bool active = false;
};

// Judges each new report of a borehole that has levels, watches the boreholes of alarms.json
// for silence, and raises and clears alarms, each once:
// - A level is raised when the value is beyond its limit on `consecutive` reports in a row and
//   cleared when it is back within the limit less the dead band on `consecutive` reports in a
//   row. The value of a report is the largest among the sensors judged: |cumulative X|,
//   |cumulative Y|, the resultant (mm, against the base report, from the fixed end), or the
//   rate (mm/day: the speed of the cumulative displacement, from the least-squares rates of X
//   and Y over the window). A sensor whose value is unknown (a failed reading, a sum through
//   one, a sensor the base has and the report lacks) neither raises nor clears: a report
//   counts towards a raise when a known sensor is beyond the limit, towards a clear only when
//   every sensor is known and within; otherwise it leaves the count as it was.
// - "no data": nothing from a borehole for longer than its expected interval; "offline": the
//   DTU that last carried its reports has been offline that long. Both clear with the
//   borehole's next report; "offline" also when that DTU registers or is online again.
// Each event goes to the journal, the notification program and alarmEvent(), in that order,
// before the call that caused it returns.
class AlarmEngine : public QObject {
    Q_OBJECT
public:
    struct Settings {
        Clock clock = systemClock(); // silence, acknowledgements; level events take the report's time
        // The expected interval of a borehole that does not set its own: twice the site view's
        // quiet limit (30 minutes unless --quiet-after says otherwise).
        qint64 defaultExpectedIntervalMs = 2 * kDefaultQuietMs;
        std::function<void(const QString& line)> log; // one line per event and warning; null: none
    };

    AlarmEngine(const analysis::ReadingSource& source, Settings settings, QObject* parent = nullptr);
    ~AlarmEngine() override;

    // Where events go besides alarmEvent(); either may be null. Neither is owned.
    void setJournal(AlarmJournal* journal) { m_journal = journal; }
    void setNotifier(AlarmNotifier* notifier) { m_notifier = notifier; }

    // Puts levels in force. Alarms of boreholes or limits no longer in the file are cleared
    // (the comment says so); those still there stay raised and are judged against the new
    // limits; the counts towards raising and clearing and the cached base start again.
    void setLevels(const LevelsFile& levels);
    const LevelsFile& levels() const { return m_levels; }
    const BoreholeLevels* levelsOf(const Borehole& borehole) const;
    // The time a profile shows the borehole's alarm base at: its base report's arrival once
    // judged, else the file's base time, else its first stored report's. Nothing: no levels
    // or no report.
    std::optional<qint64> baseTimeOf(const Borehole& borehole) const;

    // Takes back the alarm states of an earlier run from its journal, so that a restart does
    // not raise everything again: the events oldest first (per alarm, its last raise and what
    // followed it suffice; older events are harmless). Nothing is journaled, notified or
    // counted. Restored alarms that the levels in force no longer have are then cleared.
    void restore(const std::vector<AlarmEvent>& events);

    // Acknowledges a raised alarm: it stays raised. False, with the reason, when there is no
    // such alarm or no operator name.
    bool acknowledge(quint64 alarmId, const QString& operatorName, const QString& comment, QString* error = nullptr);

    // Newest first.
    std::vector<ActiveAlarm> activeAlarms() const;
    const ActiveAlarm* activeAlarm(quint64 id) const;
    // The most serious level in force (see severity()), for the site view's state column.
    std::optional<Level> highestLevel(const Borehole& borehole) const;
    std::optional<Level> highestLevelOfDtu(const QString& dtu) const;
    // For the metrics: each borehole of the file and level, and the events since the start.
    std::vector<LevelState> levelStates() const;
    quint64 eventCount(Level level, EventKind kind) const { return m_counts[size_t(level)][size_t(kind)]; }

public slots:
    // A new report that the history store accepted (duplicates never come here).
    void reportAccepted(const kelvor::ReceivedReport& report);
    // The site model's stateChanged(): only going offline and coming back matter here.
    void dtuStateChanged(const QString& dtu, kelvor::DtuState oldState, kelvor::DtuState newState);
    // The station's dtuRegistered(id, name).
    void dtuRegistered(quint64 connectionId, const QString& name);
    // Raises the silence alarms that are due and sets the timer for the next; the timer calls it.
    void checkSilence();

signals:
    void alarmEvent(const kelvor::alarms::AlarmEvent& event);
    // The most serious level in force changed (nothing: no alarm).
    void boreholeLevelChanged(const kelvor::analysis::Borehole& borehole, std::optional<kelvor::alarms::Level> level);
    void dtuLevelChanged(const QString& dtu, std::optional<kelvor::alarms::Level> level);
    // restore() replaced the alarms in force.
    void restored();
    // A borehole cannot be judged (no base report…): said once until the levels change.
    void warning(const QString& text);

private:
    struct Run {
        int beyond = 0; // known reports in a row beyond the limit (towards raising)
        int inside = 0; // known reports in a row within the dead band (towards clearing)
    };
    struct Cum {
        double x;
        double y;
    };
    struct WindowEntry {
        qint64 ms;
        std::vector<Cum> cum; // the sensors judged, from the first
    };
    struct Tracked;
    struct Worst;

    Tracked* tracked(const Borehole& borehole);
    void initTracked(Tracked& t);
    bool resolveBase(Tracked& t, const ReceivedReport& report);
    void judgeLevels(Tracked& t, const ReceivedReport& report);
    void updateWindow(Tracked& t, const ReceivedReport& report, const analysis::Profile& profile);
    WindowEntry windowEntryOf(const Tracked& t, const analysis::Profile& profile) const;
    Worst worstRate(const Tracked& t, const analysis::Profile& profile);
    void judge(Tracked& t, Quantity q, const Worst& worst, const ReceivedReport& report);

    qint64 expectedMs(const Tracked& t) const;
    void clearOffline(const QString& dtu, const QString& why);
    void rescheduleSilence();
    void scheduleSilence(qint64 deadlineMs);

    void raise(AlarmEvent event);
    void clear(AlarmEvent event); // of the alarm in force under event.key
    // Clears an alarm in force now, not for a report (the comment says why).
    void clearBecause(const AlarmKey& key, const QString& why);
    void emitEvent(const AlarmEvent& event);
    void updateHighest(const Borehole& borehole);
    void updateDtuHighest(const QString& dtu);
    void warnOnce(Tracked& t, const QString& text);
    void clearUnconfigured();
    qint64 now() const { return m_settings.clock().toMSecsSinceEpoch(); }

    const analysis::ReadingSource& m_source;
    Settings m_settings;
    AlarmJournal* m_journal = nullptr;
    AlarmNotifier* m_notifier = nullptr;
    LevelsFile m_levels;
    std::map<Borehole, Tracked> m_tracked;
    std::map<AlarmKey, ActiveAlarm> m_active;
    std::map<QString, qint64> m_offlineSince; // DTUs the site model holds offline, since when
    std::map<Borehole, Level> m_highest;       // boreholes with an alarm in force
    std::map<QString, Level> m_dtuHighest;     // likewise for the DTUs that carry them
    quint64 m_nextId = 1;
    std::array<std::array<quint64, kEventKindCount>, kLevelCount> m_counts{};
    QTimer m_silenceTimer;
    qint64 m_silenceDeadline = 0;
    std::vector<analysis::TrendPoint> m_scratch;
};

} // namespace kelvor::alarms

Q_DECLARE_METATYPE(kelvor::analysis::Borehole)
Q_DECLARE_METATYPE(kelvor::alarms::AlarmEvent)
Q_DECLARE_METATYPE(std::optional<kelvor::alarms::Level>)
