/*
 * Holds the alarms in force, keyed by AlarmKey, and turns each change into an event: apply()
 * raises or clears as a rule wants, clearNow() clears outside a report, acknowledge() marks a
 * raised alarm, and restore() rebuilds the set from an earlier journal without emitting anything.
 * A raise is recorded in the journal first, so its id can name the alarm. emitEvent() then counts
 * the event and passes it to the journal (except for a raise), the notifier, the log and the
 * signal. Ids come from the journal or from m_nextId, which numbered() keeps above every id seen.
 */
#include "alarmbook.h"

#include "journal.h"
#include "notifier.h"
#include "rule.h"

namespace kelvor::alarms {

namespace {

// A fresh alarm is unacknowledged, with no acknowledgement time, operator or comment.
ActiveAlarm activeOf(const AlarmEvent& raised)
{
    return {raised.alarmId, raised.key, raised.timeMs, raised.dtu, raised.sensor, raised.depthM, raised.value,
            raised.limit, raised.estimated, false, 0, {}, {}};
}

} // namespace

AlarmBook::AlarmBook(Clock clock, std::function<void(const QString&)> log, QObject* parent)
    : QObject(parent)
    , m_clock(std::move(clock))
    , m_log(std::move(log))
{
}

AlarmBook::~AlarmBook() = default;

void AlarmBook::setNotifier(AlarmNotifier* notifier)
{
    // The old notifier's signals to this book are cut, so its give-ups no longer reach this
    // journal.
    if (m_notifier)
        disconnect(m_notifier, nullptr, this, nullptr);
    m_notifier = notifier;
    if (m_notifier)
        connect(m_notifier, &AlarmNotifier::gaveUp, this, &AlarmBook::journalNotifyFailed);
}

// The event as it was, but for its word and time: when it was given up, and why in the
// comment ("raise: killed after 30 s; given up after 4 tries").
void AlarmBook::journalNotifyFailed(const AlarmEvent& event, const QString& failure)
{
    // Without a journal a failed notification is dropped.
    if (!m_journal)
        return;
    AlarmEvent failed = event;
    failed.kind = EventKind::NotifyFailed;
    failed.timeMs = now();
    failed.comment = eventName(event.kind) + QStringLiteral(": ") + failure;
    m_journal->record(failed);
}

AlarmBook::BoreholeAlarms AlarmBook::alarmsOf(const Borehole& borehole) const
{
    // The least key of a borehole: its first quantity, and no kind or severity.
    const QString none;
    // lower_bound lands on the borehole's first alarm, given a key order that puts the borehole
    // first and CumX, the empty kind and no severity lowest; the scan then stops at the first key
    // of another borehole.
    auto first = m_alarms.lower_bound(AlarmKeyRef{borehole, Quantity::CumX, none, std::nullopt});
    auto last = first;
    while (last != m_alarms.end() && last->first.borehole == borehole)
        ++last;
    return {first, last};
}

const ActiveAlarm* AlarmBook::activeAlarm(quint64 id) const
{
    // Linear in the number of alarms in force, since ids are not keys.
    for (const auto& [key, alarm] : m_alarms)
        if (alarm.id == id)
            return &alarm;
    return nullptr;
}

std::vector<ActiveAlarm> AlarmBook::activeAlarms() const
{
    std::vector<ActiveAlarm> out;
    out.reserve(m_alarms.size());
    for (const auto& [key, alarm] : m_alarms)
        out.push_back(alarm);
    std::sort(out.begin(), out.end(), [](const ActiveAlarm& a, const ActiveAlarm& b) {
        // Newest raise first; equal times put the larger id first.
        return a.raisedMs != b.raisedMs ? a.raisedMs > b.raisedMs : a.id > b.id;
    });
    return out;
}

bool AlarmBook::apply(const Wanted& wanted)
{
    auto it = m_alarms.find(wanted.event.key);
    // Nothing changes when the alarm is already as wanted: either in force and wanted raised, or
    // absent and wanted cleared.
    if (wanted.inForce == (it != m_alarms.end()))
        return false;
    AlarmEvent event = wanted.event;
    if (wanted.inForce) {
        event.kind = EventKind::Raise;
        // The journal's id names the alarm (its own number without a journal that gives one):
        // the journal hears of the raise first.
        event.alarmId = 0;
        // The raise is journaled with alarmId 0 so the journal assigns the id. numbered() takes
        // that id, or a run-local number when there is no journal or it gave 0, and emitEvent() is
        // told not to journal the raise again.
        const quint64 journalId = m_journal ? m_journal->record(event) : 0;
        event.alarmId = numbered(journalId);
        m_alarms.emplace(event.key, activeOf(event));
        emitEvent(event, false);
        return true;
    }
    event.kind = EventKind::Clear;
    // The clear carries the raised alarm's id, read before erase invalidates the iterator.
    event.alarmId = it->second.id;
    m_alarms.erase(it);
    emitEvent(event);
    return true;
}

bool AlarmBook::clearNow(const AlarmKey& key, const QString& why)
{
    auto it = m_alarms.find(key);
    if (it == m_alarms.end())
        return false;
    // The clear is timed now and keeps the alarm's DTU; the rest of the event is left at its
    // defaults.
    return apply({false, {.timeMs = now(), .key = key, .dtu = it->second.dtu, .comment = why}});
}

bool AlarmBook::acknowledge(quint64 alarmId, const QString& operatorName, const QString& comment, QString* error)
{
    const QString name = operatorName.trimmed();
    if (name.isEmpty()) {
        if (error)
            *error = QStringLiteral("Give the name of the operator who acknowledges the alarm.");
        return false;
    }
    // A second acknowledgement of the same alarm overwrites the time, operator and comment, and
    // emits another Ack.
    auto it = std::find_if(m_alarms.begin(), m_alarms.end(), [&](const auto& entry) { return entry.second.id == alarmId; });
    if (it == m_alarms.end()) {
        if (error)
            *error = QStringLiteral("The alarm is no longer raised.");
        return false;
    }
    ActiveAlarm& a = it->second;
    a.acknowledged = true;
    a.acknowledgedMs = now();
    a.operatorName = name;
    a.comment = comment.trimmed();
    emitEvent({.timeMs = a.acknowledgedMs,
               .kind = EventKind::Ack,
               .key = a.key,
               .dtu = a.dtu,
               .sensor = a.sensor,
               .depthM = a.depthM,
               .value = a.value,
               .limit = a.limit,
               .operatorName = a.operatorName,
               .comment = a.comment,
               .alarmId = a.id,
               .estimated = a.estimated});
    return true;
}

void AlarmBook::restore(const std::vector<AlarmEvent>& events)
{
    for (const AlarmEvent& e : events) {
        auto it = m_alarms.find(e.key);
        switch (e.kind) {
        case EventKind::Raise:
            if (it == m_alarms.end()) {
                AlarmEvent raised = e;
                // numbered() also moves m_nextId past the restored id, so later run-local ids do
                // not reuse it; a raise for a key already in force is ignored.
                raised.alarmId = numbered(e.alarmId);
                m_alarms.emplace(e.key, activeOf(raised));
            }
            break;
        case EventKind::Clear:
            if (it != m_alarms.end())
                m_alarms.erase(it);
            break;
        case EventKind::Ack:
            if (it != m_alarms.end()) {
                it->second.acknowledged = true;
                it->second.acknowledgedMs = e.timeMs;
                it->second.operatorName = e.operatorName;
                it->second.comment = e.comment;
            }
            break;
        case EventKind::NotifyFailed: // says nothing about what is in force
            break;
        }
    }
}

quint64 AlarmBook::eventCount(const QString& level, EventKind kind) const
{
    const auto it = m_counts.constFind(level);
    return it == m_counts.constEnd() ? 0 : (*it)[size_t(kind)];
}

// With m_nextId at 3, numbered(7) returns 7 and sets m_nextId to 8; numbered(0) then returns 8.
quint64 AlarmBook::numbered(quint64 id)
{
    if (id == 0)
        return m_nextId++;
    m_nextId = std::max(m_nextId, id + 1);
    return id;
}

void AlarmBook::emitEvent(const AlarmEvent& event, bool journal)
{
    // Counts are kept per level word and kind, whether or not a journal or notifier is set.
    ++m_counts[levelName(event.key)][size_t(event.kind)];
    if (m_journal && journal)
        m_journal->record(event);
    if (m_notifier)
        m_notifier->notify(event);
    if (m_log)
        m_log(QStringLiteral("alarm: ") + eventText(event));
    emit alarmEvent(event);
}

} // namespace kelvor::alarms
