#pragma once

#include "alarmevent.h"

#include "platform/clock.h"

#include <QHash>
#include <QObject>

#include <functional>
#include <map>
#include <vector>

namespace kelvor::alarms {

class AlarmJournal;
class AlarmNotifier;
struct Wanted;

// An alarm raised and not cleared yet.
struct ActiveAlarm {
    quint64 id = 0; // the journal's id of its raise (this run's number without one); acknowledge() takes it
    AlarmKey key;
    qint64 raisedMs = 0;
    QString dtu;
    int sensor = 0;
    double depthM = analysis::kUnknown;
    double value = analysis::kUnknown; // when it was raised
    double limit = analysis::kUnknown;
    bool estimated = false; // raised on an estimated value
    bool acknowledged = false;
    qint64 acknowledgedMs = 0;
    QString operatorName;
    QString comment;
};

// The alarms in force, each raised and cleared once, and where their events go. Every raise,
// clear and acknowledgement goes to the journal, the notification program, the log and
// alarmEvent(), in that order, before the call that caused it returns. An event the program
// could not be run for, however often it was tried, goes to the journal as well
// (notify-failed).
class AlarmBook : public QObject {
    Q_OBJECT
public:
    using Alarms = std::map<AlarmKey, ActiveAlarm, std::less<>>;

    // The clock times acknowledgements and clears that no report causes. log: one line per
    // event; null: none.
    AlarmBook(Clock clock, std::function<void(const QString& line)> log, QObject* parent = nullptr);
    ~AlarmBook() override;

    // Where events go besides alarmEvent(); either may be null. Neither is owned.
    void setJournal(AlarmJournal* journal) { m_journal = journal; }
    void setNotifier(AlarmNotifier* notifier);

    // In key order: a borehole's alarms lie together.
    const Alarms& alarms() const { return m_alarms; }
    // One borehole's alarms (a plain pair of iterators: clang 14 cannot use libstdc++'s subrange).
    struct BoreholeAlarms {
        Alarms::const_iterator first;
        Alarms::const_iterator last;
        Alarms::const_iterator begin() const { return first; }
        Alarms::const_iterator end() const { return last; }
    };
    BoreholeAlarms alarmsOf(const Borehole& borehole) const;
    bool inForce(const AlarmKeyRef& key) const { return m_alarms.find(key) != m_alarms.end(); }
    bool inForce(const AlarmKey& key) const { return inForce(key.ref()); }
    const ActiveAlarm* activeAlarm(quint64 id) const;
    // Newest first.
    std::vector<ActiveAlarm> activeAlarms() const;

    // Raises the alarm, or clears it, as a rule wants it, unless it is so already. True when
    // that changed what is in force.
    bool apply(const Wanted& wanted);
    // Clears an alarm in force now, not for a report (the comment says why). True when it was.
    bool clearNow(const AlarmKey& key, const QString& why);
    // Acknowledges a raised alarm: it stays raised. False, with the reason, when there is no
    // such alarm or no operator name.
    bool acknowledge(quint64 alarmId, const QString& operatorName, const QString& comment, QString* error = nullptr);
    // Takes back the alarms in force of an earlier run from its journal's events, oldest first:
    // nothing is journaled, notified or counted.
    void restore(const std::vector<AlarmEvent>& events);

    // The events since the start, by the word of their level ("alert", "no-data"…).
    quint64 eventCount(const QString& level, EventKind kind) const;

signals:
    void alarmEvent(const kelvor::alarms::AlarmEvent& event);

private:
    // journal: false for a raise, which the journal has been told of already.
    void emitEvent(const AlarmEvent& event, bool journal = true);
    // The alarm's id: the journal's, or the next of this run's own numbers when it gave none.
    quint64 numbered(quint64 journalId);
    void journalNotifyFailed(const AlarmEvent& event, const QString& failure);
    qint64 now() const { return m_clock().toMSecsSinceEpoch(); }

    Clock m_clock;
    std::function<void(const QString&)> m_log;
    AlarmJournal* m_journal = nullptr;
    AlarmNotifier* m_notifier = nullptr;
    Alarms m_alarms;
    quint64 m_nextId = 1;
    QHash<QString, std::array<quint64, kEventKindCount>> m_counts;
};

} // namespace kelvor::alarms
