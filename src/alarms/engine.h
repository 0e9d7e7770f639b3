#pragma once

#include "alarmbook.h"
#include "alarmgroups.h"
#include "alarmevent.h"
#include "levels.h"
#include "rule.h"

#include "analysis/base.h"
#include "analysis/readingsource.h"
#include "platform/clock.h"
#include "station/stationtypes.h"

#include <QObject>
#include <QTimer>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace kelvor {
class DtuRegistry;
}

namespace kelvor::alarms {

// Whether alarms of a level are in force for a borehole (one per borehole of alarms.json and
// level word): what kelvor_alarm_state{collector,channel,level} shows.
struct LevelState {
    Borehole borehole;
    QString level; // "alert", "alarm", "action", "no-data", "offline"
    bool active = false;
};

// Judges the boreholes of alarms.json with its rules, each kind of alarm in its own: the
// limits of the cumulative values and of the rate, no data, offline. It hands each rule a
// borehole's new report (one the history store accepted), the clock (one timer for the
// earliest silence due) and the DTUs' news, and the book raises and clears what the rules
// want, each once. It keeps what every rule reads of a borehole (its levels, last report, base)
// and the most serious level in force of each borehole and DTU for the site view.
class AlarmEngine : public QObject {
    Q_OBJECT
public:
    struct Settings {
        Clock clock = systemClock(); // silence, acknowledgements; events of a report take its time
        // The expected interval of a borehole that does not set its own: twice the site view's
        // quiet limit (30 minutes unless --quiet-after says otherwise).
        qint64 defaultExpectedIntervalMs = 2 * kDefaultQuietMs;
        std::function<void(const QString& line)> log; // one line per event and warning; null: none
        // Where the DTUs' states are read (not owned); null: no DTU is known to be offline.
        const DtuRegistry* registry = nullptr;
        // Where the stored bases are read (not owned); null: none is stored. A borehole whose
        // stored base changes (here or in another process) is judged afresh from its next report.
        const analysis::BaseKeeper* bases = nullptr;
    };

    AlarmEngine(const analysis::ReadingSource& source, Settings settings, QObject* parent = nullptr);
    ~AlarmEngine() override;

    // Where events go besides alarmEvent(); either may be null. Neither is owned.
    void setJournal(AlarmJournal* journal) { m_book.setJournal(journal); }
    void setNotifier(AlarmNotifier* notifier) { m_book.setNotifier(notifier); }
    const AlarmBook& book() const { return m_book; }

    // Puts levels in force. Alarms of boreholes or limits no longer in the file are cleared
    // (the comment says so); those still there stay raised and are judged against the new
    // limits; the counts towards raising and clearing and the cached base start again.
    void setLevels(const LevelsFile& levels);
    const LevelsFile& levels() const { return m_levels; }
    const BoreholeLevels* levelsOf(const Borehole& borehole) const;
    // The base the borehole's values are judged against: the one found with its first report
    // judged, else the base in force now (analysis::baseInForce). Its report is nothing while
    // there is none.
    analysis::BaseInForce baseOf(const Borehole& borehole) const;

    // Takes back the alarm states of an earlier run from its journal, so that a restart does
    // not raise everything again: the events oldest first (per alarm, its last raise and what
    // followed it suffice; older events are harmless). Nothing is journaled, notified or
    // counted. Events of a kind no rule raises are left alone; restored alarms that the levels
    // in force no longer ask for are then cleared.
    void restore(const std::vector<AlarmEvent>& events);

    // Acknowledges a raised alarm: it stays raised. False, with the reason, when there is no
    // such alarm or no operator name.
    bool acknowledge(quint64 alarmId, const QString& operatorName, const QString& comment, QString* error = nullptr)
    {
        return m_book.acknowledge(alarmId, operatorName, comment, error);
    }

    // Acknowledges every alarm in force of each borehole, one event each, under one name and
    // comment. The number acknowledged; 0, with the reason, when there is no operator name or
    // no alarm of them in force.
    int acknowledgeBoreholes(const std::vector<Borehole>& boreholes, const QString& operatorName,
                             const QString& comment, QString* error = nullptr);

    // The alarms in force and cleared lately, one group per borehole: what the list shows.
    const AlarmGroups& groups() const { return m_groups; }

    // Newest first.
    std::vector<ActiveAlarm> activeAlarms() const { return m_book.activeAlarms(); }
    const ActiveAlarm* activeAlarm(quint64 id) const { return m_book.activeAlarm(id); }
    // The most serious level in force, for the site view's alarm column.
    std::optional<AlarmLevel> highestLevel(const Borehole& borehole) const;
    std::optional<AlarmLevel> highestLevelOfDtu(const QString& dtu) const;
    // For the metrics: each borehole of the file and level word, and the events since the start.
    std::vector<LevelState> levelStates() const;
    quint64 eventCount(const QString& level, EventKind kind) const { return m_book.eventCount(level, kind); }

public slots:
    // A new report that the history store accepted (duplicates never come here).
    void reportAccepted(const kelvor::ReceivedReport& report);
    // The registry's stateChanged().
    void dtuStateChanged(const QString& dtu, kelvor::DtuState oldState, kelvor::DtuState newState);
    // The station's dtuRegistered(id, name).
    void dtuRegistered(quint64 connectionId, const QString& name);
    // Raises the silence alarms that are due and sets the timer for the next; the timer calls it.
    void checkSilence();
    // The keeper's setupChanged(): a borehole whose base in force changed with its stored base
    // has its alarms judged afresh from its next report (those in force stay until then).
    void baseSetupChanged(const kelvor::analysis::Borehole& borehole);

signals:
    void alarmEvent(const kelvor::alarms::AlarmEvent& event);
    // The most serious level in force changed (nothing: no alarm).
    void boreholeLevelChanged(const kelvor::analysis::Borehole& borehole, std::optional<kelvor::alarms::AlarmLevel> level);
    void dtuLevelChanged(const QString& dtu, std::optional<kelvor::alarms::AlarmLevel> level);
    // restore() replaced the alarms in force.
    void restored();
    // A borehole cannot be judged (no base report…): said once until the levels change.
    void warning(const QString& text);

private:
    class ArrivalOf;

    void addRule(std::unique_ptr<Rule> rule);
    const Rule* ruleOf(const QString& kind) const;
    AlarmLevel levelOf(const AlarmKey& key) const;
    TrackedBorehole track(const BoreholeLevels& levels) const;
    // Whether the borehole has a base to judge the report against; a warning says once why not.
    bool resolveBase(TrackedBorehole& t, const ReceivedReport& report);
    std::optional<qint64> storedBaseOf(const Borehole& borehole) const;
    void tell(const QString& dtu, DtuNews news);
    void clearUnconfigured();
    std::optional<qint64> dueOf(const TrackedBorehole& t) const;
    void rescheduleSilence();
    void setSilenceTimer(std::optional<qint64> deadlineMs);
    void scheduleSilence(qint64 deadlineMs);
    void updateHighest(const Borehole& borehole);
    void updateEveryDtuHighest();
    void updateDtuHighest(const QString& dtu);
    qint64 now() const { return m_settings.clock().toMSecsSinceEpoch(); }

    const analysis::ReadingSource& m_source;
    Settings m_settings;
    AlarmBook m_book;
    AlarmGroups m_groups;
    // In the order they judge a report: silence first, which the report ends, then the values.
    std::vector<std::unique_ptr<Rule>> m_rules;
    std::vector<Rule*> m_clockRules; // those that watch the clock
    bool m_severities = false;     // some rule's alarms are named by severity
    std::vector<QString> m_kinds;  // the other rules' kinds, as level words
    LevelsFile m_levels;
    std::map<Borehole, TrackedBorehole> m_tracked;
    std::map<Borehole, AlarmLevel> m_highest;  // boreholes with an alarm in force
    std::map<QString, AlarmLevel> m_dtuHighest; // likewise for the DTUs that carry them
    QTimer m_silenceTimer;
    qint64 m_silenceDeadline = 0;
};

} // namespace kelvor::alarms

Q_DECLARE_METATYPE(std::optional<kelvor::alarms::AlarmLevel>)
