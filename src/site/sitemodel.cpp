/*
 * Presents the registry's records as table rows, and keeps a view's idea of those rows in step
 * with the registry's batches. onChanges extends the row count for new records and turns changed
 * records into dataChanged signals. onRemoving and onRemoved bracket each removal, and while it
 * lasts m_gone maps rows to the records still held by the registry. onDayChanged repaints the
 * daily counts. text, rowLess and data read records straight from the registry, and batchAnnounced
 * tells a sorted view which columns a batch touched.
 */
#include "sitemodel.h"

#include <algorithm>
#include <bit>
#include <limits>

namespace kelvor {

namespace {

// Above this many changed rows, or removal runs, in one batch, a single span signal or a reset
// replaces the per-run signals.
constexpr size_t kMaxSignalsPerBatch = 16;

// Short enough for a narrow column, exact enough to tell a late DTU from a dead one.
QString ageText(qint64 ms)
{
    // A negative age reads as 0 s. For example, 3725000 ms gives s = 3725, which is under 86400,
    // so the text is "1 h 02 min" (3725/3600 = 1, and 3725/60 % 60 = 2, padded to two digits).
    const qint64 s = std::max<qint64>(ms, 0) / 1000;
    if (s < 60)
        return QStringLiteral("%1 s").arg(s);
    if (s < 3600)
        return QStringLiteral("%1 min").arg(s / 60);
    if (s < 86400)
        return QStringLiteral("%1 h %2 min").arg(s / 3600).arg(s / 60 % 60, 2, 10, QChar(u'0'));
    return QStringLiteral("%1 d %2 h").arg(s / 86400).arg(s / 3600 % 24);
}

// Ranks link states for sorting: offline 0, quiet 1, online 2. The unnamed record with no
// connection left also ranks 2, so it sorts among the online rows.
int stateRank(const DtuRecord& row)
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

SiteModel::SiteModel(DtuRegistry& registry, QObject* parent)
    : QAbstractTableModel(parent)
    , m_registry(registry)
    , m_rowCount(registry.announced())
{
    connect(&m_registry, &DtuRegistry::changesAnnounced, this, &SiteModel::onChanges);
    connect(&m_registry, &DtuRegistry::dayChanged, this, &SiteModel::onDayChanged);
    connect(&m_registry, &DtuRegistry::recordsRemoving, this, &SiteModel::onRemoving);
    connect(&m_registry, &DtuRegistry::recordsRemoved, this, &SiteModel::onRemoved);
}

SiteModel::~SiteModel() = default;

void SiteModel::onChanges(int before, int after, const std::vector<int>& changed, quint32 fields)
{
    const quint32 columns = columnBits(fields);
    // New records only ever extend the table at its end; a batch whose after does not pass the
    // known count inserts nothing.
    if (after > m_rowCount) {
        beginInsertRows(QModelIndex(), m_rowCount, after - 1);
        m_rowCount = after;
        endInsertRows();
    }
    // Only rows the view knew before this batch get dataChanged, since rows from before on were
    // just inserted. changed is ascending, so lower_bound cuts it. For example, before 10 with
    // changed {3,4,9,11} gives rows {3,4,9}.
    const std::span<const int> rows(changed.begin(), std::lower_bound(changed.begin(), changed.end(), std::min(before, m_rowCount)));
    if (!rows.empty()) {
        // A few changed rows go as runs of neighbours, one signal each. Many go as one signal
        // over their whole span: a view repaints what it shows either way, and each signal
        // costs a sorting proxy and the view far more than the rows between them.
        const quint32 shown = columns != 0 ? columns : kAllColumns;
        // The signal spans from the lowest changed column to the highest, so the columns between
        // them repaint too; State and Age give columns 1 to 6.
        const int firstColumn = std::countr_zero(shown);
        const int lastColumn = 31 - std::countl_zero(shown);
        if (rows.size() > kMaxSignalsPerBatch) {
            emit dataChanged(index(rows.front(), firstColumn), index(rows.back(), lastColumn));
        } else {
            // Splits rows into runs of neighbours. For example, {3,4,9} gives one signal for rows
            // 3 to 4, then one for row 9.
            size_t first = 0;
            for (size_t i = 0; i < rows.size(); ++i) {
                if (i + 1 < rows.size() && rows[i + 1] == rows[i] + 1)
                    continue;
                emit dataChanged(index(rows[first], firstColumn), index(rows[i], lastColumn));
                first = i + 1;
            }
        }
    }
    // The registry gives every field when records were added, so insertions also reach a sorted
    // view through this signal.
    if (columns != 0)
        emit batchAnnounced(columns);
}

int SiteModel::recordOf(int row) const
{
    // m_gone is ascending, and each gone run at or before the row shifts it on by the run's
    // length. For example, with gone {(2,3),(8,1)}: row 2 maps to 5, row 4 maps to 7, and row 5
    // maps to 9. Outside removals m_gone is empty and each row is its record.
    for (const auto& [first, count] : m_gone) {
        if (row < first)
            break;
        row += count;
    }
    return row;
}

void SiteModel::onRemoving(const std::vector<int>& records)
{
    // Runs of neighbours, from the last: each goes as one removal, and the rows before it keep
    // their numbers. Many runs go as one reset, as many changes go as one signal: each removal
    // costs a sorting proxy a pass over every row.
    std::vector<std::pair<int, int>> runs;
    for (const int r : records) {
        // Records at or past m_rowCount are not in the view, and the records are ascending, so the
        // first such record ends the scan.
        if (r >= m_rowCount)
            break;
        // For example, {2,3,4,8} gives the runs (2,3) and (8,1).
        if (!runs.empty() && runs.back().first + runs.back().second == r)
            ++runs.back().second;
        else
            runs.emplace_back(r, 1);
    }
    if (runs.empty())
        return;
    // Past the cap the view is reset, and the count and m_gone stay as they are until onRemoved
    // ends the reset.
    if (runs.size() > kMaxSignalsPerBatch) {
        beginResetModel();
        m_resetting = true;
        return;
    }
    // Going from the last run backwards, the rows before each run keep their record numbers.
    // Inserting at the front keeps m_gone ascending, and the count drops before endRemoveRows so
    // the view reads the new one.
    for (auto run = runs.rbegin(); run != runs.rend(); ++run) {
        beginRemoveRows(QModelIndex(), run->first, run->first + run->second - 1);
        m_gone.insert(m_gone.begin(), *run);
        m_rowCount -= run->second;
        endRemoveRows();
    }
}

void SiteModel::onRemoved()
{
    // The registry's records have moved down: the rows and the records agree again.
    m_gone.clear();
    // The rows were already removed run by run; min keeps the count within the records that
    // remain.
    m_rowCount = std::min(m_rowCount, m_registry.announced());
    if (m_resetting) {
        m_resetting = false;
        // After a reset, the view takes every announced record as a row.
        m_rowCount = m_registry.announced();
        endResetModel();
        emit batchAnnounced(kAllColumns); // a sorted view sorts what it holds again
    }
}

void SiteModel::onDayChanged(int announced)
{
    // Only rows the view shows are repainted, each daily column as one span.
    const int rows = std::min(announced, m_rowCount);
    if (rows <= 0)
        return;
    for (const int column : {int(ColReportsToday), int(ColReconnects)})
        emit dataChanged(index(0, column), index(rows - 1, column), {Qt::DisplayRole});
    emit batchAnnounced(columnBit(ColReportsToday) | columnBit(ColReconnects));
}

void SiteModel::refreshAges(std::span<const int> rows)
{
    for (const int r : rows) {
        // Out-of-range rows and DTUs that never reported, whose age cell is empty, are skipped.
        if (r >= 0 && r < m_rowCount && at(r).lastReportMs > 0)
            emit dataChanged(index(r, ColAge), index(r, ColAge), {Qt::DisplayRole});
    }
}

QString SiteModel::text(int r, int column) const
{
    const DtuRecord& row = at(r);
    switch (column) {
    case ColDtu:
        return row.name;
    case ColState:
        // Unnamed connections are no DTU: when none is left, their row is no DTU offline.
        if (row.unnamed && row.connections == 0)
            return QStringLiteral("no connection");
        return dtuStateName(row.state);
    case ColAlarm:
        return row.alarm;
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
        // The age is measured against the registry's clock when the cell is read; refreshAges is
        // what makes a view read it again.
        return row.lastReportMs > 0 ? ageText(m_registry.nowMs() - row.lastReportMs) : QString();
    case ColReportsToday:
        return QString::number(row.reportsOn(m_registry.today()));
    case ColCollector:
        return row.collector;
    case ColChannel:
        return row.channel;
    case ColSensors: {
        if (row.sensorsTotal < 0)
            return {};
        // For example, total 8 with 2 failed gives "6/8 (2 failed)".
        const int good = row.sensorsTotal - row.sensorsFailed;
        if (row.sensorsFailed == 0)
            return QStringLiteral("%1/%2").arg(good).arg(row.sensorsTotal);
        return QStringLiteral("%1/%2 (%3 failed)").arg(good).arg(row.sensorsTotal).arg(row.sensorsFailed);
    }
    case ColReconnects:
        return QString::number(row.reconnectsOn(m_registry.today()));
    default:
        return {};
    }
}

bool SiteModel::rowLess(int left, int right, int column) const
{
    const DtuRecord& a = at(left);
    const DtuRecord& b = at(right);
    // kNever sorts a missing time after every real one.
    constexpr qint64 kNever = std::numeric_limits<qint64>::max();
    const qint32 today = m_registry.today();
    int order = 0;
    switch (column) {
    case ColState:
        order = compareValues(stateRank(a), stateRank(b));
        if (order == 0)
            order = compareValues(b.alarmRank, a.alarmRank); // the most serious alarm first
        break;
    case ColAlarm:
        order = compareValues(b.alarmRank, a.alarmRank);
        if (order == 0)
            order = compareValues(stateRank(a), stateRank(b));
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
        // Negating the time puts the latest report first. For example, reports at 2000 and 1000
        // compare as -2000 < -1000.
        order = compareValues(a.lastReportMs > 0 ? -a.lastReportMs : kNever, b.lastReportMs > 0 ? -b.lastReportMs : kNever);
        break;
    case ColReportsToday:
        order = compareValues(a.reportsOn(today), b.reportsOn(today));
        break;
    case ColCollector:
        order = QString::compare(a.collector, b.collector);
        break;
    case ColChannel:
        order = QString::compare(a.channel, b.channel);
        break;
    case ColSensors:
        // Fewer failed sensors come first. On equal failures, fewer sensors come first, and no
        // report yet (-1) comes before any report.
        order = a.sensorsFailed != b.sensorsFailed ? compareValues(a.sensorsFailed, b.sensorsFailed)
                                                   : compareValues(a.sensorsTotal, b.sensorsTotal);
        break;
    case ColReconnects:
        order = compareValues(a.reconnectsOn(today), b.reconnectsOn(today));
        break;
    default:
        break;
    }
    if (order == 0)
        order = QString::compare(a.name, b.name);
    // Ties fall to the name and then to the row, so the order is strict and repeats from one sort
    // to the next.
    return order != 0 ? order < 0 : left < right;
}

int SiteModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : m_rowCount;
}

int SiteModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : ColumnCount;
}

QVariant SiteModel::data(const QModelIndex& index, int role) const
{
    // Rows past the count the view knows give nothing, even when the registry already holds more
    // records.
    if (!index.isValid() || index.row() >= m_rowCount)
        return {};
    switch (role) {
    case Qt::DisplayRole:
    case Qt::AccessibleTextRole:
        return text(index.row(), index.column());
    case StateRole: {
        const DtuRecord& row = at(index.row());
        // This row has no state, so a view has nothing to colour it by.
        if (row.unnamed && row.connections == 0)
            return {}; // no state to show
        return static_cast<int>(row.state);
    }
    case AlarmRankRole:
        return static_cast<int>(at(index.row()).alarmRank);
    default:
        return {};
    }
}

QVariant SiteModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    // Built once, in Column order, with one entry for each of the ColumnCount columns.
    static const std::array<QString, ColumnCount> headers = {
        QStringLiteral("DTU"),         QStringLiteral("State"),   QStringLiteral("Alarm"), QStringLiteral("Peer address"),
        QStringLiteral("Connected since"), QStringLiteral("Last report"), QStringLiteral("Age"),
        QStringLiteral("Reports today"), QStringLiteral("Collector"), QStringLiteral("Channel"),
        QStringLiteral("Sensors"),     QStringLiteral("Reconnects today"),
    };
    // Vertical headers, other roles and out-of-range sections go to the base class.
    if (orientation != Qt::Horizontal || section < 0 || section >= ColumnCount || role != Qt::DisplayRole)
        return QAbstractTableModel::headerData(section, orientation, role);
    return headers[static_cast<size_t>(section)];
}

} // namespace kelvor
