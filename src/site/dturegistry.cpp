/*
 * Keeps one record per DTU name, plus one shared record for connections that have not named
 * themselves yet. Each record's state comes from its connections and its last activity. Connection
 * events (opened, registered, report, closed) update the record their connection points at, and
 * evaluate() then picks Online, Quiet or Offline. evaluate() also queues at most one deadline per
 * record in a min-heap, which a single-shot timer drains in tick(). Changes gather as dirty rows
 * and field bits and are announced in one batch after kAnnounceMs. Each announcement first runs
 * dropPass, which removes forgotten or over-limit records and renumbers every row index held
 * elsewhere.
 */
#include "dturegistry.h"

#include "platform/decimal.h"

#include <algorithm>
#include <tuple>

namespace kelvor {

namespace {

// QTimer takes an int of milliseconds; capping each wait at one day (86,400,000 ms) keeps it in
// range.
constexpr qint64 kMaxTimerMs = 24LL * 3600 * 1000;
// Seven days, 10,080 minutes: the largest value parseQuietAfter accepts.
constexpr int kMaxQuietMinutes = 7 * 24 * 60;
// What a report changes in its record.
constexpr quint32 kReportFields = DtuRegistry::fieldBit(DtuField::LastReport) | DtuRegistry::fieldBit(DtuField::Age)
    | DtuRegistry::fieldBit(DtuField::ReportsToday) | DtuRegistry::fieldBit(DtuField::Collector)
    | DtuRegistry::fieldBit(DtuField::Channel) | DtuRegistry::fieldBit(DtuField::Sensors);

} // namespace

DtuRegistry::DtuRegistry(Clock clock, QObject* parent)
    : QObject(parent)
    , m_clock(std::move(clock))
{
    // Both timers are single-shot. m_wake is re-armed after each tick, and m_announce starts only
    // when idle, so a burst of changes makes one announcement.
    m_wake.setSingleShot(true);
    connect(&m_wake, &QTimer::timeout, this, &DtuRegistry::tick);
    m_announce.setSingleShot(true);
    connect(&m_announce, &QTimer::timeout, this, &DtuRegistry::announceChanges);
    // The day bounds must exist before the first arm, because the wake time starts from the day
    // end.
    const qint64 now = nowMs();
    rollDay(now);
    armTimer(now);
}

DtuRegistry::~DtuRegistry() = default;

qint64 DtuRegistry::nowMs() const
{
    return m_clock().toMSecsSinceEpoch();
}

void DtuRegistry::setQuietLimit(qint64 ms)
{
    // Zero and negative limits are ignored, and an unchanged limit costs nothing.
    if (ms <= 0 || ms == m_quietMs)
        return;
    m_quietMs = ms;
    // Rare: every deadline moves, so the heap is rebuilt and every row looked at once.
    m_deadlines.clear();
    // Clearing queued lets every row push a fresh entry computed with the new limit.
    for (DtuRecord& row : m_rows)
        row.queued = false;
    const qint64 now = nowMs();
    for (int r = 0; r < size(); ++r)
        evaluate(r, now);
    armTimer(now);
}

void DtuRegistry::setDtuLimit(int dtus)
{
    // Values below 1 are raised to 1.
    m_dtuLimit = std::max(dtus, 1);
    scheduleAnnounce(); // the next pass keeps to it
}

void DtuRegistry::addKnownDtus(std::span<const KnownDtu> dtus)
{
    for (const KnownDtu& dtu : dtus) {
        // History never supplies the shared unnamed record's name.
        if (dtu.name.isEmpty() || dtu.name == unnamedName())
            continue;
        const int r = rowFor(dtu.name);
        DtuRecord& row = m_rows[static_cast<size_t>(r)];
        // History only moves a last report later; a newer time already held is kept.
        if (dtu.lastReportMs > row.lastReportMs) {
            row.lastReportMs = dtu.lastReportMs;
            markDirty(r, fieldBit(DtuField::LastReport) | fieldBit(DtuField::Age));
        }
    }
    // A history of more DTUs than the table holds keeps those that reported last.
    dropPass(nowMs());
}

int DtuRegistry::rowFor(const QString& name)
{
    const auto found = m_rowByName.constFind(name);
    if (found != m_rowByName.constEnd())
        return found.value();
    // A new name becomes the last row, so its index lies at or beyond m_announced until the next
    // announcement sends it whole.
    const int r = size();
    DtuRecord& row = m_rows.emplace_back();
    row.name = name;
    // An alarm set before the DTU had a record is applied here.
    if (const auto alarm = m_alarms.constFind(name); alarm != m_alarms.constEnd()) {
        row.alarm = alarm->first;
        row.alarmRank = static_cast<qint8>(alarm->second);
    }
    m_rowByName.insert(name, r);
    // A new record starts counted as Offline; setState moves the count whenever its state changes.
    ++m_stateCounts[static_cast<size_t>(DtuState::Offline)];
    markDirty(r, 0); // a new record: every field is news
    return r;
}

void DtuRegistry::setAlarm(const QString& dtu, const QString& level, int rank)
{
    // Alarms are kept by name even without a record; an empty level clears one, with rank 0.
    if (level.isEmpty())
        m_alarms.remove(dtu);
    else
        m_alarms.insert(dtu, {level, rank});
    const int r = rowOf(dtu);
    if (r < 0)
        return;
    DtuRecord& row = m_rows[static_cast<size_t>(r)];
    row.alarm = level;
    row.alarmRank = static_cast<qint8>(level.isEmpty() ? 0 : rank);
    // An alarm change is announced as a State change.
    markDirty(r, fieldBit(DtuField::State));
}

int DtuRegistry::unnamedRow()
{
    // Created on first need. It is kept out of m_stateCounts, and stateOf never returns it.
    if (m_unnamed >= 0)
        return m_unnamed;
    m_unnamed = size();
    DtuRecord& row = m_rows.emplace_back();
    row.name = unnamedName();
    row.unnamed = true;
    m_rowByName.insert(row.name, m_unnamed);
    markDirty(m_unnamed, 0);
    return m_unnamed;
}

void DtuRegistry::connectionOpened(ConnectionId id, const QString& peer)
{
    // Id 0 and ids already known are ignored, so a repeated open is not counted twice.
    if (id == 0 || m_connections.contains(id))
        return;
    const qint64 now = nowMs();
    // Row -1 marks a connection attached to the unnamed record.
    m_connections.insert(id, Connection{-1, peer, now});
    const int r = unnamedRow();
    DtuRecord& row = m_rows[static_cast<size_t>(r)];
    // The unnamed record counts every such connection. Its connected-since time is set only when
    // the count goes from 0 to 1, while peer follows the latest connection.
    if (++row.connections == 1)
        row.connectedSinceMs = now;
    row.peer = peer;
    row.activityMs = std::max(row.activityMs, now);
    evaluate(r, now);
    markDirty(r, fieldBit(DtuField::Peer) | fieldBit(DtuField::ConnectedSince));
}

void DtuRegistry::dtuRegistered(ConnectionId id, const QString& name)
{
    if (name.isEmpty() || name == unnamedName())
        return;
    const qint64 now = nowMs();
    // An unknown connection is opened first; the lookup below still fails for id 0, which
    // connectionOpened refuses.
    if (!m_connections.contains(id))
        connectionOpened(id, QString());
    const auto found = m_connections.find(id);
    if (found == m_connections.end())
        return;
    // rowFor may append a record and move the vector's storage, so row references are taken only
    // after it.
    const int r = rowFor(name);
    if (found->row == r) { // the same name again on the same connection
        DtuRecord& row = m_rows[static_cast<size_t>(r)];
        // A DTU that has reported is online only while its reports come: one that keeps
        // registering without reporting goes quiet.
        if (!row.reported)
            row.activityMs = now;
        evaluate(r, now);
        return;
    }
    // Leaves the connection's previous record, unnamed or another name, before it joins this one.
    detach(id, *found);

    DtuRecord& row = m_rows[static_cast<size_t>(r)];
    // The connection it had is superseded: the station closes it, and its close must not
    // take the row offline.
    if (const auto previous = m_connections.find(row.connection); previous != m_connections.end() && previous->row == r)
        previous->row = kSuperseded;
    // Reconnects count only for a name registered before. If the first registration of the day
    // came today, the third makes reconnectsToday 2.
    if (row.registered) {
        const qint32 day = dayOf(now);
        if (row.reconnectsDay != day) {
            row.reconnectsDay = day;
            row.reconnectsToday = 0;
        }
        ++row.reconnectsToday;
    }
    row.registered = true;
    row.connection = id;
    // A named record has one live connection: the newest.
    row.connections = 1;
    row.peer = found->peer;
    row.connectedSinceMs = found->openedMs;
    if (!row.reported)
        row.activityMs = now;
    found->row = r;
    evaluate(r, now);
    markDirty(r, fieldBit(DtuField::Peer) | fieldBit(DtuField::ConnectedSince) | fieldBit(DtuField::Reconnects));
}

void DtuRegistry::reportReceived(ConnectionId id, const ReceivedReport& report)
{
    const QString& dtu = report.dtu;
    auto found = m_connections.find(id);
    if (found == m_connections.end()) {
        // A connection we never heard open: take it as opened (and named) now.
        connectionOpened(id, QString());
        dtuRegistered(id, dtu);
        found = m_connections.find(id);
        if (found == m_connections.end())
            return;
    }
    if (found->row == kDropped) {
        // Its record was let go while it stayed connected: a report makes it again.
        dtuRegistered(id, dtu);
        // When the name is empty or the unnamed one, dtuRegistered leaves the row negative and the
        // report is dropped.
        if (found->row < 0)
            return;
    }
    int r = found->row;
    // A report on a connection not yet named counts for the unnamed record.
    if (r == -1)
        r = unnamedRow();
    else if (r == kSuperseded)
        r = rowOf(dtu); // its last words count for the DTU; its row follows the newer connection
    // A name without a record gives a negative row, and the report is dropped.
    if (r < 0)
        return;

    DtuRecord& row = m_rows[static_cast<size_t>(r)];
    // It carried a report: whatever its state says, it has not been silent since it went offline
    // (a superseded connection's last words count).
    row.offlineSinceMs = 0;
    // A report without a receive time takes now. The maxima keep an older report that arrives late
    // from moving the times back.
    const qint64 at = report.receivedMs > 0 ? report.receivedMs : nowMs();
    row.lastReportMs = std::max(row.lastReportMs, at);
    row.activityMs = std::max(row.activityMs, at);
    row.reported = true;
    // Reports are counted per day of receipt: the first report of a new day restarts the count at
    // 1.
    const qint32 day = dayOf(at);
    if (row.reportsDay != day) {
        row.reportsDay = day;
        row.reportsToday = 0;
    }
    ++row.reportsToday;
    row.collector = report.report.collector;
    row.channel = report.report.channel;
    const int total = recordCount(report.report);
    const auto records = std::span(report.report.records).first(static_cast<size_t>(total));
    row.sensorsTotal = static_cast<qint8>(total);
    row.sensorsFailed = static_cast<qint8>(std::count_if(records.begin(), records.end(), isFailedReading));
    // A Quiet record has no queued deadline, so only this evaluate can bring it back Online and
    // queue one. An Online record's deadline already stands and re-reads activityMs when due.
    if (row.state == DtuState::Quiet)
        evaluate(r, nowMs()); // the only case where a report changes the state
    markDirty(r, kReportFields);
}

void DtuRegistry::connectionClosed(ConnectionId id, const QString& name, const QString& reason)
{
    // The site knows the connection's name already, and the log tells why: it only cares that
    // the connection is gone.
    Q_UNUSED(name)
    Q_UNUSED(reason)
    auto found = m_connections.find(id);
    if (found == m_connections.end())
        return;
    // detach runs before the erase so the record still sees its connection.
    detach(id, *found);
    m_connections.erase(found);
}

void DtuRegistry::detach(ConnectionId id, Connection& connection)
{
    if (connection.row == -1 && m_unnamed >= 0) {
        DtuRecord& row = m_rows[static_cast<size_t>(m_unnamed)];
        --row.connections;
        evaluate(m_unnamed, nowMs());
        markDirty(m_unnamed, fieldBit(DtuField::Peer) | fieldBit(DtuField::ConnectedSince));
    } else if (connection.row >= 0) {
        DtuRecord& row = m_rows[static_cast<size_t>(connection.row)];
        // Only the record's current connection takes it offline; the close of a superseded one
        // changes nothing here.
        if (row.connection == id) {
            row.connection = 0;
            row.connections = 0;
            evaluate(connection.row, nowMs());
            markDirty(connection.row, fieldBit(DtuField::ConnectedSince));
        }
    }
    connection.row = kSuperseded;
}

void DtuRegistry::evaluate(int r, qint64 now)
{
    DtuRecord& row = m_rows[static_cast<size_t>(r)];
    if (row.connections <= 0) {
        setState(r, DtuState::Offline);
        // A name that never reported is forgotten a quiet limit after it left.
        if (row.unnamed || row.lastReportMs > 0 || row.offlineSinceMs <= 0)
            return;
        // A record reaches this point only at or after its deadline. It is only listed here; the
        // next dropPass removes it.
        if (forgettable(row, now)) {
            m_forgettable.push_back(r);
            scheduleAnnounce();
        } else {
            queueDeadline(r, now);
        }
    } else if (now - row.activityMs > m_quietMs) {
        setState(r, DtuState::Quiet);
    } else {
        // Its deadline lies after now, so tick() never meets the same entry twice in a pass.
        setState(r, DtuState::Online);
        queueDeadline(r, now);
    }
}

void DtuRegistry::setState(int r, DtuState state)
{
    DtuRecord& row = m_rows[static_cast<size_t>(r)];
    if (row.state == state)
        return;
    const DtuState old = row.state;
    row.state = state;
    markDirty(r, fieldBit(DtuField::State));
    // The unnamed record's state shows in the table, but it moves no count, sets no offline time
    // and emits no stateChanged.
    if (row.unnamed)
        return;
    // offlineSinceMs is nonzero only while Offline; offlineSince() and forgetting both rely on
    // this.
    row.offlineSinceMs = state == DtuState::Offline ? nowMs() : 0;
    --m_stateCounts[static_cast<size_t>(old)];
    ++m_stateCounts[static_cast<size_t>(state)];
    emit stateChanged(row.name, old, state);
}

void DtuRegistry::queueDeadline(int r, qint64 now)
{
    DtuRecord& row = m_rows[static_cast<size_t>(r)];
    if (row.queued)
        return; // an older entry stands; when it falls due it is put back with this deadline
    row.queued = true;
    // Connected: when it goes quiet; gone: when it is forgotten.
    const qint64 at = (row.connections > 0 ? row.activityMs : row.offlineSinceMs) + m_quietMs + 1;
    m_deadlines.push_back({at, r});
    // std::greater makes a min-heap, so front() holds the earliest deadline.
    std::push_heap(m_deadlines.begin(), m_deadlines.end(), std::greater<>());
    // The timer is re-armed only when this entry comes before the planned wake.
    if (m_wakeMs == 0 || at < m_wakeMs)
        armTimer(now);
}

void DtuRegistry::tick()
{
    const qint64 now = nowMs();
    // The day rolls over first, so a new day's counts start fresh before any record is evaluated.
    rollDay(now);
    while (!m_deadlines.empty() && m_deadlines.front().atMs <= now) {
        std::pop_heap(m_deadlines.begin(), m_deadlines.end(), std::greater<>());
        const int r = m_deadlines.back().row;
        m_deadlines.pop_back();
        // Cleared before evaluate so that a record still Online can queue its next deadline.
        m_rows[static_cast<size_t>(r)].queued = false;
        evaluate(r, now);
    }
    armTimer(now);
}

void DtuRegistry::armTimer(qint64 now)
{
    // The wake is never later than the day end, so rollDay runs at each midnight even with no
    // deadlines. A deadline already past gives 0 and fires at once.
    m_wakeMs = m_dayEndMs;
    if (!m_deadlines.empty())
        m_wakeMs = std::min(m_wakeMs, m_deadlines.front().atMs);
    m_wake.start(static_cast<int>(std::clamp<qint64>(m_wakeMs - now, 0, kMaxTimerMs)));
}

void DtuRegistry::rollDay(qint64 now)
{
    if (now >= m_dayStartMs && now < m_dayEndMs)
        return;
    const QDate date = QDateTime::fromMSecsSinceEpoch(now).date();
    const auto today = static_cast<qint32>(date.toJulianDay());
    // The bounds are local midnights, so a day can last 23 or 25 hours around a daylight-saving
    // change.
    m_dayStartMs = QDateTime(date, QTime(0, 0)).toMSecsSinceEpoch();
    m_dayEndMs = QDateTime(date.addDays(1), QTime(0, 0)).toMSecsSinceEpoch();
    if (today == m_today)
        return;
    m_today = today;
    // Counts of the day before now read 0: one signal, not one per record.
    if (m_announced > 0)
        emit dayChanged(m_announced);
}

qint32 DtuRegistry::dayOf(qint64 ms)
{
    if (ms >= m_dayEndMs)
        rollDay(nowMs()); // midnight passed before the timer ran
    // Inside today's bounds the cached day is returned; any other time is converted.
    if (ms >= m_dayStartMs && ms < m_dayEndMs)
        return m_today;
    return static_cast<qint32>(QDateTime::fromMSecsSinceEpoch(ms).date().toJulianDay());
}

void DtuRegistry::markDirty(int r, quint32 fields)
{
    // Field bits are shared by all rows. Rows are listed one by one only below m_announced; rows
    // beyond it go out whole when the range grows.
    m_dirtyFields |= fields;
    if (r < m_announced) {
        DtuRecord& row = m_rows[static_cast<size_t>(r)];
        // The dirty flag keeps each row in m_dirty at most once.
        if (row.dirty)
            return;
        row.dirty = true;
        m_dirty.push_back(r);
    }
    scheduleAnnounce();
}

void DtuRegistry::scheduleAnnounce()
{
    // Starting only when idle keeps a steady stream of changes from putting off the announcement
    // for ever.
    if (!m_announce.isActive())
        m_announce.start(kAnnounceMs);
}

void DtuRegistry::announceChanges()
{
    m_announce.stop();
    // Removals come first, so the announced range and the dirty list already exclude removed rows
    // and hold final indices.
    dropPass(nowMs());
    quint32 fields = m_dirtyFields;
    m_dirtyFields = 0;
    const int before = m_announced;
    // Rows appended since the last announcement widen the range and mark every field. With before
    // 10 and size 12, rows 10 and 11 are announced whole.
    if (size() > m_announced) {
        m_announced = size();
        fields = kAllFields;
    }
    // Listeners get the changed rows in ascending order; clearing each flag lets the next change
    // list the row again.
    std::sort(m_dirty.begin(), m_dirty.end());
    for (const int r : m_dirty)
        m_rows[static_cast<size_t>(r)].dirty = false;
    std::vector<int> changed;
    changed.swap(m_dirty);
    if (fields != 0 || !changed.empty())
        emit changesAnnounced(before, m_announced, changed, fields);
}

bool DtuRegistry::forgettable(const DtuRecord& row, qint64 now) const
{
    return !row.unnamed && row.connections <= 0 && row.lastReportMs == 0 && row.offlineSinceMs > 0
        && now - row.offlineSinceMs > m_quietMs;
}

void DtuRegistry::dropPass(qint64 now)
{
    std::vector<char> going;
    int forgotten = 0;
    // m_forgettable can list a row more than once; the going mark counts it once.
    for (const int r : m_forgettable) {
        // Found due at a tick; it may have come back since.
        if (!forgettable(at(r), now))
            continue;
        if (going.empty())
            going.assign(m_rows.size(), 0);
        if (!going[static_cast<size_t>(r)]) {
            going[static_cast<size_t>(r)] = 1;
            ++forgotten;
        }
    }
    m_forgettable.clear();
    // Named records only: the unnamed record is never counted.
    const int named = count(DtuState::Online) + count(DtuState::Quiet) + count(DtuState::Offline);
    int overLimit = 0;
    // For example, a limit of 3 with 5 named records, 1 of them forgotten, gives an excess of 1,
    // chosen from the rest.
    if (named - forgotten > m_dtuLimit) {
        if (going.empty())
            going.assign(m_rows.size(), 0);
        overLimit = chooseOverLimit(going, named - forgotten - m_dtuLimit);
    }
    if (forgotten + overLimit == 0)
        return;

    QStringList unreported;
    QStringList limited;
    std::vector<int> known; // rows listeners were told about
    for (int r = 0; r < size(); ++r) {
        if (!going[static_cast<size_t>(r)])
            continue;
        const DtuRecord& row = at(r);
        (forgettable(row, now) ? unreported : limited).append(row.name);
        // Rows at or beyond m_announced were never announced, so listeners are told of none of
        // them.
        if (r < m_announced)
            known.push_back(r);
    }
    // Listeners get the old indices before the rows go and recordsRemoved after. The timer is
    // re-armed because the removed rows' deadlines have left the heap.
    if (!known.empty())
        emit recordsRemoving(known);
    removeRows(going);
    armTimer(now);
    if (!known.empty())
        emit recordsRemoved();
    if (!unreported.isEmpty())
        emit dtusDropped(unreported, DropReason::Unreported);
    if (!limited.isEmpty())
        emit dtusDropped(limited, DropReason::Limit);
}

int DtuRegistry::chooseOverLimit(std::vector<char>& going, int excess) const
{
    // Never reported and gone, the longest gone first (known only from the history: before
    // this run); never reported and connected, the earliest registered first; then reported
    // and gone, the oldest last report first. Connected DTUs that reported stay.
    struct Candidate {
        int rank;
        qint64 sinceMs;
        int row;
        bool operator<(const Candidate& other) const
        {
            // Lower rank goes first; within a rank, the earlier time, then the lower row.
            return std::tie(rank, sinceMs, row) < std::tie(other.rank, other.sinceMs, other.row);
        }
    };
    std::vector<Candidate> candidates;
    for (int r = 0; r < size(); ++r) {
        const DtuRecord& row = at(r);
        if (row.unnamed || going[static_cast<size_t>(r)])
            continue;
        const bool connected = row.connections > 0;
        // Connected records that never reported sort by activityMs, which registration sets for
        // them.
        if (row.lastReportMs == 0)
            candidates.push_back({connected ? 1 : 0, connected ? row.activityMs : row.offlineSinceMs, r});
        else if (!connected)
            candidates.push_back({2, row.lastReportMs, r});
    }
    // Fewer than the excess are chosen when there are too few candidates; the number actually
    // marked is returned, and the rest stay over the limit.
    const auto chosen = std::min<size_t>(static_cast<size_t>(excess), candidates.size());
    std::partial_sort(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(chosen), candidates.end());
    for (size_t i = 0; i < chosen; ++i)
        going[static_cast<size_t>(candidates[i].row)] = 1;
    return static_cast<int>(chosen);
}

void DtuRegistry::removeRows(const std::vector<char>& going)
{
    // One sweep: every index into the records (names, connections, deadlines, marks) moves
    // with them.
    std::vector<int> moved(m_rows.size(), -1);
    int kept = 0;
    int firstGone = size();
    int knownGone = 0;
    // Kept rows shift down in order; moved maps each old index to its new one, or to -1 for a
    // removed row.
    for (int r = 0; r < size(); ++r) {
        DtuRecord& row = m_rows[static_cast<size_t>(r)];
        if (!going[static_cast<size_t>(r)]) {
            moved[static_cast<size_t>(r)] = kept;
            // kept never exceeds r, so a row only moves into a slot that has already been read.
            if (kept != r)
                m_rows[static_cast<size_t>(kept)] = std::move(row);
            ++kept;
            continue;
        }
        firstGone = std::min(firstGone, r);
        if (r < m_announced)
            ++knownGone;
        --m_stateCounts[static_cast<size_t>(row.state)];
        m_rowByName.remove(row.name);
    }
    m_rows.resize(static_cast<size_t>(kept));
    // Rows before the first removed one keep their indices, so only later names are re-pointed.
    for (int r = firstGone; r < kept; ++r)
        m_rowByName[m_rows[static_cast<size_t>(r)].name] = r;
    // Negative markers (-1, kSuperseded, kDropped) pass through unchanged.
    const auto newRow = [&moved](int r) { return r >= 0 ? moved[static_cast<size_t>(r)] : r; };
    for (Connection& connection : m_connections) {
        if (connection.row >= 0) {
            const int r = newRow(connection.row);
            // A connection whose record was removed becomes kDropped, so its next report registers
            // the name again.
            connection.row = r >= 0 ? r : kDropped;
        }
    }
    m_unnamed = newRow(m_unnamed);
    // Entries of removed rows go, the rest are renumbered, and the heap is rebuilt over them.
    std::erase_if(m_deadlines, [&](const Deadline& d) { return newRow(d.row) < 0; });
    for (Deadline& deadline : m_deadlines)
        deadline.row = newRow(deadline.row);
    std::make_heap(m_deadlines.begin(), m_deadlines.end(), std::greater<>());
    std::erase_if(m_dirty, [&](int r) { return newRow(r) < 0; });
    for (int& r : m_dirty)
        r = newRow(r);
    // Only removed rows that had been announced shrink the announced range.
    m_announced -= knownGone;
}

std::optional<DtuState> DtuRegistry::stateOf(const QString& name) const
{
    const int r = rowOf(name);
    // The shared unnamed record is hidden from callers.
    if (r < 0 || at(r).unnamed)
        return std::nullopt;
    return at(r).state;
}

std::optional<qint64> DtuRegistry::offlineSince(const QString& name) const
{
    const int r = rowOf(name);
    // 0 stands for not offline.
    if (r < 0 || at(r).offlineSinceMs == 0)
        return std::nullopt;
    return at(r).offlineSinceMs;
}

std::optional<qint64> parseQuietAfter(const QString& text, QString* error)
{
    const QString trimmed = text.trimmed();
    // Surrounding spaces are ignored, and anything but plain digits reads as 0 and is refused.
    // "15" gives 900,000 ms, while "0", "" and "10081" fail.
    const int minutes = isDigits(trimmed) && !trimmed.isEmpty() ? readDecimal(trimmed) : 0;
    if (minutes < 1 || minutes > kMaxQuietMinutes) {
        if (error)
            *error = QStringLiteral("--quiet-after takes whole minutes from 1 to %1, not \"%2\"").arg(kMaxQuietMinutes).arg(text);
        return std::nullopt;
    }
    return qint64(minutes) * 60 * 1000;
}

} // namespace kelvor
