#include "sitemodel.h"

#include "platform/decimal.h"

#include <algorithm>
#include <bit>
#include <limits>

namespace kelvor {

namespace {

constexpr qint64 kMaxTimerMs = 24LL * 3600 * 1000;
constexpr int kMaxQuietMinutes = 7 * 24 * 60;
constexpr size_t kMaxSignalsPerBatch = 16;
// What a report changes in its row.
constexpr quint32 kReportColumns = SiteModel::columnBit(SiteModel::ColLastReport) | SiteModel::columnBit(SiteModel::ColAge)
    | SiteModel::columnBit(SiteModel::ColReportsToday) | SiteModel::columnBit(SiteModel::ColCollector)
    | SiteModel::columnBit(SiteModel::ColChannel) | SiteModel::columnBit(SiteModel::ColSensors);

// Short enough for a narrow column, exact enough to tell a late DTU from a dead one.
QString ageText(qint64 ms)
{
    const qint64 s = std::max<qint64>(ms, 0) / 1000;
    if (s < 60)
        return QStringLiteral("%1 s").arg(s);
    if (s < 3600)
        return QStringLiteral("%1 min").arg(s / 60);
    if (s < 86400)
        return QStringLiteral("%1 h %2 min").arg(s / 3600).arg(s / 60 % 60, 2, 10, QChar(u'0'));
    return QStringLiteral("%1 d %2 h").arg(s / 86400).arg(s / 3600 % 24);
}

int stateRank(const SiteRow& row)
{
    if (row.unnamed && row.connections == 0)
        return 2;
    switch (row.state) {
    case DtuState::Offline:
        return 0;
    case DtuState::Quiet:
        return 1;
    case DtuState::Online:
        break;
    }
    return 2;
}

template <typename T>
int compareValues(const T& a, const T& b)
{
    return a < b ? -1 : (b < a ? 1 : 0);
}

} // namespace

QString dtuStateName(DtuState state)
{
    switch (state) {
    case DtuState::Online:
        return QStringLiteral("online");
    case DtuState::Quiet:
        return QStringLiteral("quiet");
    case DtuState::Offline:
        break;
    }
    return QStringLiteral("offline");
}

SiteModel::SiteModel(Clock clock, QObject* parent)
    : QAbstractTableModel(parent)
    , m_clock(std::move(clock))
{
    m_wake.setSingleShot(true);
    connect(&m_wake, &QTimer::timeout, this, &SiteModel::tick);
    m_announce.setSingleShot(true);
    connect(&m_announce, &QTimer::timeout, this, &SiteModel::announceChanges);
    const qint64 now = nowMs();
    rollDay(now);
    armTimer(now);
}

SiteModel::~SiteModel() = default;

qint64 SiteModel::nowMs() const
{
    return m_clock().toMSecsSinceEpoch();
}

void SiteModel::setQuietLimit(qint64 ms)
{
    if (ms <= 0 || ms == m_quietMs)
        return;
    m_quietMs = ms;
    // Rare: every deadline moves, so the heap is rebuilt and every row looked at once.
    m_deadlines.clear();
    for (SiteRow& row : m_rows)
        row.queued = false;
    const qint64 now = nowMs();
    for (int r = 0; r < size(); ++r)
        evaluate(r, now);
    armTimer(now);
}

void SiteModel::addKnownDtus(std::span<const KnownDtu> dtus)
{
    for (const KnownDtu& dtu : dtus) {
        if (dtu.name.isEmpty() || dtu.name == unnamedName())
            continue;
        const int r = rowFor(dtu.name);
        SiteRow& row = m_rows[static_cast<size_t>(r)];
        if (dtu.lastReportMs > row.lastReportMs) {
            row.lastReportMs = dtu.lastReportMs;
            markDirty(r, columnBit(ColLastReport) | columnBit(ColAge));
        }
    }
}

int SiteModel::rowFor(const QString& name)
{
    const auto found = m_rowByName.constFind(name);
    if (found != m_rowByName.constEnd())
        return found.value();
    const int r = size();
    SiteRow& row = m_rows.emplace_back();
    row.name = name;
    if (const auto alarm = m_alarms.constFind(name); alarm != m_alarms.constEnd()) {
        row.alarm = alarm->first;
        row.alarmRank = static_cast<qint8>(alarm->second);
    }
    m_rowByName.insert(name, r);
    ++m_stateCounts[static_cast<size_t>(DtuState::Offline)];
    markDirty(r, 0); // a new row: every column is news
    return r;
}

void SiteModel::setAlarm(const QString& dtu, const QString& level, int rank)
{
    if (level.isEmpty())
        m_alarms.remove(dtu);
    else
        m_alarms.insert(dtu, {level, rank});
    const int r = rowOf(dtu);
    if (r < 0)
        return;
    SiteRow& row = m_rows[static_cast<size_t>(r)];
    row.alarm = level;
    row.alarmRank = static_cast<qint8>(level.isEmpty() ? 0 : rank);
    markDirty(r, columnBit(ColState));
}

int SiteModel::unnamedRow()
{
    if (m_unnamed >= 0)
        return m_unnamed;
    m_unnamed = size();
    SiteRow& row = m_rows.emplace_back();
    row.name = unnamedName();
    row.unnamed = true;
    m_rowByName.insert(row.name, m_unnamed);
    markDirty(m_unnamed, 0);
    return m_unnamed;
}

void SiteModel::connectionOpened(ConnectionId id, const QString& peer)
{
    if (id == 0 || m_connections.contains(id))
        return;
    const qint64 now = nowMs();
    m_connections.insert(id, Connection{-1, peer, now});
    const int r = unnamedRow();
    SiteRow& row = m_rows[static_cast<size_t>(r)];
    if (++row.connections == 1)
        row.connectedSinceMs = now;
    row.peer = peer;
    row.activityMs = std::max(row.activityMs, now);
    evaluate(r, now);
    markDirty(r, columnBit(ColPeer) | columnBit(ColConnectedSince));
}

void SiteModel::dtuRegistered(ConnectionId id, const QString& name)
{
    if (name.isEmpty() || name == unnamedName())
        return;
    const qint64 now = nowMs();
    if (!m_connections.contains(id))
        connectionOpened(id, QString());
    const auto found = m_connections.find(id);
    if (found == m_connections.end())
        return;
    const int r = rowFor(name);
    if (found->row == r) { // the same name again on the same connection
        m_rows[static_cast<size_t>(r)].activityMs = now;
        evaluate(r, now);
        return;
    }
    detach(id, *found);

    SiteRow& row = m_rows[static_cast<size_t>(r)];
    // The connection it had is superseded: the station closes it, and its close must not
    // take the row offline.
    if (const auto previous = m_connections.find(row.connection); previous != m_connections.end() && previous->row == r)
        previous->row = kSuperseded;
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
    row.connections = 1;
    row.peer = found->peer;
    row.connectedSinceMs = found->openedMs;
    row.activityMs = now;
    found->row = r;
    evaluate(r, now);
    markDirty(r, columnBit(ColPeer) | columnBit(ColConnectedSince) | columnBit(ColReconnects));
}

void SiteModel::reportReceived(ConnectionId id, const ReceivedReport& report)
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
    int r = found->row;
    if (r == -1)
        r = unnamedRow();
    else if (r == kSuperseded)
        r = rowOf(dtu); // its last words count for the DTU; its row follows the newer connection
    if (r < 0)
        return;

    SiteRow& row = m_rows[static_cast<size_t>(r)];
    const qint64 at = report.receivedMs > 0 ? report.receivedMs : nowMs();
    row.lastReportMs = std::max(row.lastReportMs, at);
    row.activityMs = std::max(row.activityMs, at);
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
    if (row.state == DtuState::Quiet)
        evaluate(r, nowMs()); // the only case where a report changes the state
    markDirty(r, kReportColumns);
}

void SiteModel::connectionClosed(ConnectionId id, const QString& name, const QString& reason)
{
    // The site knows the connection's name already, and the log tells why: it only cares that
    // the connection is gone.
    Q_UNUSED(name)
    Q_UNUSED(reason)
    auto found = m_connections.find(id);
    if (found == m_connections.end())
        return;
    detach(id, *found);
    m_connections.erase(found);
}

void SiteModel::detach(ConnectionId id, Connection& connection)
{
    if (connection.row == -1 && m_unnamed >= 0) {
        SiteRow& row = m_rows[static_cast<size_t>(m_unnamed)];
        --row.connections;
        evaluate(m_unnamed, nowMs());
        markDirty(m_unnamed, columnBit(ColPeer) | columnBit(ColConnectedSince));
    } else if (connection.row >= 0) {
        SiteRow& row = m_rows[static_cast<size_t>(connection.row)];
        if (row.connection == id) {
            row.connection = 0;
            row.connections = 0;
            setState(connection.row, DtuState::Offline);
            markDirty(connection.row, columnBit(ColConnectedSince));
        }
    }
    connection.row = kSuperseded;
}

void SiteModel::evaluate(int r, qint64 now)
{
    SiteRow& row = m_rows[static_cast<size_t>(r)];
    if (row.connections <= 0) {
        setState(r, DtuState::Offline);
    } else if (now - row.activityMs > m_quietMs) {
        setState(r, DtuState::Quiet);
    } else {
        // Its deadline lies after now, so tick() never meets the same entry twice in a pass.
        setState(r, DtuState::Online);
        queueDeadline(r, now);
    }
}

void SiteModel::setState(int r, DtuState state)
{
    SiteRow& row = m_rows[static_cast<size_t>(r)];
    if (row.state == state)
        return;
    const DtuState old = row.state;
    row.state = state;
    markDirty(r, columnBit(ColState));
    if (row.unnamed)
        return;
    --m_stateCounts[static_cast<size_t>(old)];
    ++m_stateCounts[static_cast<size_t>(state)];
    emit stateChanged(row.name, old, state);
}

void SiteModel::queueDeadline(int r, qint64 now)
{
    SiteRow& row = m_rows[static_cast<size_t>(r)];
    if (row.queued)
        return; // an older entry stands; when it falls due it is put back with this deadline
    row.queued = true;
    const qint64 at = row.activityMs + m_quietMs + 1;
    m_deadlines.push_back({at, r});
    std::push_heap(m_deadlines.begin(), m_deadlines.end(), std::greater<>());
    if (m_wakeMs == 0 || at < m_wakeMs)
        armTimer(now);
}

void SiteModel::tick()
{
    const qint64 now = nowMs();
    rollDay(now);
    while (!m_deadlines.empty() && m_deadlines.front().atMs <= now) {
        std::pop_heap(m_deadlines.begin(), m_deadlines.end(), std::greater<>());
        const int r = m_deadlines.back().row;
        m_deadlines.pop_back();
        m_rows[static_cast<size_t>(r)].queued = false;
        evaluate(r, now);
    }
    armTimer(now);
}

void SiteModel::armTimer(qint64 now)
{
    m_wakeMs = m_dayEndMs;
    if (!m_deadlines.empty())
        m_wakeMs = std::min(m_wakeMs, m_deadlines.front().atMs);
    m_wake.start(static_cast<int>(std::clamp<qint64>(m_wakeMs - now, 0, kMaxTimerMs)));
}

void SiteModel::rollDay(qint64 now)
{
    if (now >= m_dayStartMs && now < m_dayEndMs)
        return;
    const QDate date = QDateTime::fromMSecsSinceEpoch(now).date();
    const auto today = static_cast<qint32>(date.toJulianDay());
    m_dayStartMs = QDateTime(date, QTime(0, 0)).toMSecsSinceEpoch();
    m_dayEndMs = QDateTime(date.addDays(1), QTime(0, 0)).toMSecsSinceEpoch();
    if (today == m_today)
        return;
    m_today = today;
    // Counts of the day before now read 0: one signal per column, not one per row.
    if (m_announced > 0) {
        for (const int column : {int(ColReportsToday), int(ColReconnects)})
            emit dataChanged(index(0, column), index(m_announced - 1, column), {Qt::DisplayRole});
        emit batchAnnounced(columnBit(ColReportsToday) | columnBit(ColReconnects));
    }
}

qint32 SiteModel::dayOf(qint64 ms)
{
    if (ms >= m_dayEndMs)
        rollDay(nowMs()); // midnight passed before the timer ran
    if (ms >= m_dayStartMs && ms < m_dayEndMs)
        return m_today;
    return static_cast<qint32>(QDateTime::fromMSecsSinceEpoch(ms).date().toJulianDay());
}

void SiteModel::markDirty(int r, quint32 columns)
{
    m_dirtyColumns |= columns;
    if (r < m_announced) {
        SiteRow& row = m_rows[static_cast<size_t>(r)];
        if (row.dirty)
            return;
        row.dirty = true;
        m_dirty.push_back(r);
    }
    if (!m_announce.isActive())
        m_announce.start(kAnnounceMs);
}

void SiteModel::announceChanges()
{
    m_announce.stop();
    quint32 columns = m_dirtyColumns;
    m_dirtyColumns = 0;
    if (size() > m_announced) {
        beginInsertRows(QModelIndex(), m_announced, size() - 1);
        m_announced = size();
        endInsertRows();
        columns = kAllColumns;
    }
    if (!m_dirty.empty()) {
        // A few changed rows go as runs of neighbours, one signal each. Many go as one signal
        // over their whole span: a view repaints what it shows either way, and each signal
        // costs a sorting proxy and the view far more than the rows between them.
        const quint32 shown = columns != 0 ? columns : kAllColumns;
        const int firstColumn = std::countr_zero(shown);
        const int lastColumn = 31 - std::countl_zero(shown);
        std::sort(m_dirty.begin(), m_dirty.end());
        for (const int r : m_dirty)
            m_rows[static_cast<size_t>(r)].dirty = false;
        if (m_dirty.size() > kMaxSignalsPerBatch) {
            emit dataChanged(index(m_dirty.front(), firstColumn), index(m_dirty.back(), lastColumn));
        } else {
            size_t first = 0;
            for (size_t i = 0; i < m_dirty.size(); ++i) {
                if (i + 1 < m_dirty.size() && m_dirty[i + 1] == m_dirty[i] + 1)
                    continue;
                emit dataChanged(index(m_dirty[first], firstColumn), index(m_dirty[i], lastColumn));
                first = i + 1;
            }
        }
        m_dirty.clear();
    }
    if (columns != 0)
        emit batchAnnounced(columns);
}

void SiteModel::refreshAges(std::span<const int> rows)
{
    for (const int r : rows) {
        if (r >= 0 && r < m_announced && m_rows[static_cast<size_t>(r)].lastReportMs > 0)
            emit dataChanged(index(r, ColAge), index(r, ColAge), {Qt::DisplayRole});
    }
}

QString SiteModel::text(int r, int column) const
{
    const SiteRow& row = at(r);
    switch (column) {
    case ColDtu:
        return row.name;
    case ColState:
        // Unnamed connections are no DTU: when none is left, their row is no DTU offline.
        if (row.unnamed && row.connections == 0)
            return QStringLiteral("no connection");
        return row.alarm.isEmpty() ? dtuStateName(row.state) : dtuStateName(row.state) + QStringLiteral(" · ") + row.alarm;
    case ColPeer:
        if (!row.unnamed)
            return row.peer;
        if (row.connections == 0)
            return {};
        return row.connections == 1 ? QStringLiteral("1 connection") : QStringLiteral("%1 connections").arg(row.connections);
    case ColConnectedSince:
        return row.connections > 0 ? localTimeText(row.connectedSinceMs) : QString();
    case ColLastReport:
        return row.lastReportMs > 0 ? localTimeText(row.lastReportMs) : QString();
    case ColAge:
        return row.lastReportMs > 0 ? ageText(nowMs() - row.lastReportMs) : QString();
    case ColReportsToday:
        return QString::number(row.reportsDay == m_today ? row.reportsToday : 0);
    case ColCollector:
        return row.collector;
    case ColChannel:
        return row.channel;
    case ColSensors: {
        if (row.sensorsTotal < 0)
            return {};
        const int good = row.sensorsTotal - row.sensorsFailed;
        if (row.sensorsFailed == 0)
            return QStringLiteral("%1/%2").arg(good).arg(row.sensorsTotal);
        return QStringLiteral("%1/%2 (%3 failed)").arg(good).arg(row.sensorsTotal).arg(row.sensorsFailed);
    }
    case ColReconnects:
        return QString::number(row.reconnectsDay == m_today ? row.reconnectsToday : 0);
    default:
        return {};
    }
}

bool SiteModel::rowLess(int left, int right, int column) const
{
    const SiteRow& a = at(left);
    const SiteRow& b = at(right);
    constexpr qint64 kNever = std::numeric_limits<qint64>::max();
    const auto today = [this](qint32 day, qint32 count) { return day == m_today ? count : 0; };
    int order = 0;
    switch (column) {
    case ColState:
        order = compareValues(stateRank(a), stateRank(b));
        if (order == 0)
            order = compareValues(b.alarmRank, a.alarmRank); // the most serious alarm first
        break;
    case ColPeer:
        order = QString::compare(a.peer, b.peer);
        break;
    case ColConnectedSince:
        order = compareValues(a.connections > 0 ? a.connectedSinceMs : kNever, b.connections > 0 ? b.connectedSinceMs : kNever);
        break;
    case ColLastReport:
        order = compareValues(a.lastReportMs, b.lastReportMs);
        break;
    case ColAge: // youngest first; never reported is the oldest of all
        order = compareValues(a.lastReportMs > 0 ? -a.lastReportMs : kNever, b.lastReportMs > 0 ? -b.lastReportMs : kNever);
        break;
    case ColReportsToday:
        order = compareValues(today(a.reportsDay, a.reportsToday), today(b.reportsDay, b.reportsToday));
        break;
    case ColCollector:
        order = QString::compare(a.collector, b.collector);
        break;
    case ColChannel:
        order = QString::compare(a.channel, b.channel);
        break;
    case ColSensors:
        order = a.sensorsFailed != b.sensorsFailed ? compareValues(a.sensorsFailed, b.sensorsFailed)
                                                   : compareValues(a.sensorsTotal, b.sensorsTotal);
        break;
    case ColReconnects:
        order = compareValues(today(a.reconnectsDay, a.reconnectsToday), today(b.reconnectsDay, b.reconnectsToday));
        break;
    default:
        break;
    }
    if (order == 0)
        order = QString::compare(a.name, b.name);
    return order != 0 ? order < 0 : left < right;
}

int SiteModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : m_announced;
}

int SiteModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : ColumnCount;
}

QVariant SiteModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= m_announced)
        return {};
    switch (role) {
    case Qt::DisplayRole:
    case Qt::AccessibleTextRole:
        return text(index.row(), index.column());
    case StateRole: {
        const SiteRow& row = at(index.row());
        if (row.unnamed && row.connections == 0)
            return {}; // no state to show
        return static_cast<int>(row.state);
    }
    default:
        return {};
    }
}

QVariant SiteModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    static const std::array<QString, ColumnCount> headers = {
        QStringLiteral("DTU"),         QStringLiteral("State"),   QStringLiteral("Peer address"),
        QStringLiteral("Connected since"), QStringLiteral("Last report"), QStringLiteral("Age"),
        QStringLiteral("Reports today"), QStringLiteral("Collector"), QStringLiteral("Channel"),
        QStringLiteral("Sensors"),     QStringLiteral("Reconnects today"),
    };
    if (orientation != Qt::Horizontal || section < 0 || section >= ColumnCount || role != Qt::DisplayRole)
        return QAbstractTableModel::headerData(section, orientation, role);
    return headers[static_cast<size_t>(section)];
}

std::optional<qint64> parseQuietAfter(const QString& text, QString* error)
{
    const QString trimmed = text.trimmed();
    const int minutes = isDigits(trimmed) && !trimmed.isEmpty() ? readDecimal(trimmed) : 0;
    if (minutes < 1 || minutes > kMaxQuietMinutes) {
        if (error)
            *error = QStringLiteral("--quiet-after takes whole minutes from 1 to %1, not \"%2\"").arg(kMaxQuietMinutes).arg(text);
        return std::nullopt;
    }
    return qint64(minutes) * 60 * 1000;
}

} // namespace kelvor
