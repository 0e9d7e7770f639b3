#include "alarmlistmodel.h"

#include "analysis/analysiscsv.h"
#include "platform/clock.h"

#include <QDateTime>

namespace kelvor::alarms {

namespace {

QString valueText(double v, Quantity q)
{
    return analysis::isKnown(v) ? QString::fromLatin1(analysis::fixed3(v)) + u' ' + unitOf(q) : QString();
}

} // namespace

AlarmListModel::AlarmListModel(AlarmEngine& engine, QObject* parent)
    : QAbstractTableModel(parent)
    , m_engine(engine)
{
    connect(&engine, &AlarmEngine::alarmEvent, this, &AlarmListModel::apply);
    connect(&engine, &AlarmEngine::restored, this, &AlarmListModel::reload);
    reload();
}

void AlarmListModel::reload()
{
    beginResetModel();
    m_rows.clear();
    for (ActiveAlarm& a : m_engine.activeAlarms())
        m_rows.push_back({std::move(a), false, 0, {}});
    endResetModel();
}

int AlarmListModel::rowOf(quint64 alarmId) const
{
    for (size_t i = 0; i < m_rows.size(); ++i)
        if (m_rows[i].alarm.id == alarmId)
            return int(i);
    return -1;
}

const AlarmListModel::Row* AlarmListModel::rowAt(int row) const
{
    return row >= 0 && size_t(row) < m_rows.size() ? &m_rows[size_t(row)] : nullptr;
}

void AlarmListModel::apply(const AlarmEvent& event)
{
    if (event.kind == EventKind::Raise) {
        const ActiveAlarm* alarm = m_engine.activeAlarm(event.alarmId);
        if (!alarm)
            return;
        // Newest raise first; a replayed older one finds its place.
        auto at = std::find_if(m_rows.begin(), m_rows.end(), [&](const Row& r) { return r.alarm.raisedMs <= alarm->raisedMs; });
        const int row = int(at - m_rows.begin());
        beginInsertRows({}, row, row);
        m_rows.insert(at, Row{*alarm, false, 0, {}});
        endInsertRows();
        return;
    }
    const int row = rowOf(event.alarmId);
    if (row < 0)
        return;
    Row& r = m_rows[size_t(row)];
    if (event.kind == EventKind::Clear) {
        r.cleared = true;
        r.clearedMs = event.timeMs;
        r.clearComment = event.comment;
    } else {
        r.alarm.acknowledged = true;
        r.alarm.acknowledgedMs = event.timeMs;
        r.alarm.operatorName = event.operatorName;
        r.alarm.comment = event.comment;
    }
    emit dataChanged(index(row, 0), index(row, ColumnCount - 1));
    if (event.kind == EventKind::Clear)
        dropOldCleared();
}

void AlarmListModel::dropOldCleared()
{
    // The oldest cleared rows go first: they are the lowest cleared rows of the list.
    int cleared = int(std::count_if(m_rows.begin(), m_rows.end(), [](const Row& r) { return r.cleared; }));
    for (int row = int(m_rows.size()) - 1; row >= 0 && cleared > kClearedKept; --row) {
        if (!m_rows[size_t(row)].cleared)
            continue;
        beginRemoveRows({}, row, row);
        m_rows.erase(m_rows.begin() + row);
        endRemoveRows();
        --cleared;
    }
}

int AlarmListModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : int(m_rows.size());
}

int AlarmListModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : ColumnCount;
}

QVariant AlarmListModel::data(const QModelIndex& index, int role) const
{
    const Row* r = rowAt(index.row());
    if (!r || index.column() < 0 || index.column() >= ColumnCount)
        return {};
    const ActiveAlarm& a = r->alarm;
    const Quantity q = a.key.quantity;
    switch (role) {
    case AlarmIdRole: return QVariant::fromValue(a.id);
    case ActiveRole: return !r->cleared;
    case SeverityRole: return a.key.severity ? QVariant(int(*a.key.severity)) : QVariant();
    case Qt::ToolTipRole: {
        QString tip = a.dtu.isEmpty() ? QString() : tr("DTU %1").arg(a.dtu);
        if (a.estimated)
            tip += (tip.isEmpty() ? QString() : QStringLiteral("\n")) + tr("Raised on an estimated value");
        if (a.acknowledged && !a.comment.isEmpty())
            tip += (tip.isEmpty() ? QString() : QStringLiteral("\n")) + tr("Comment: %1").arg(a.comment);
        if (r->cleared && !r->clearComment.isEmpty())
            tip += (tip.isEmpty() ? QString() : QStringLiteral("\n")) + tr("Cleared: %1").arg(r->clearComment);
        return tip;
    }
    case Qt::DisplayRole: break;
    default: return {};
    }
    switch (Column(index.column())) {
    case Raised: return localTimeText(a.raisedMs);
    case BoreholeColumn: return QStringLiteral("%1 %2").arg(a.key.borehole.collector, a.key.borehole.channel);
    case Sensor: return a.sensor > 0 ? QString::number(a.sensor) : QString();
    case Depth: return a.sensor > 0 && analysis::isKnown(a.depthM) ? QString::fromLatin1(analysis::fixed3(a.depthM)) : QString();
    case QuantityColumn: return q == Quantity::None ? tr("silence") : quantityName(q);
    case Value: // a raise on an estimated value is marked so: a failed reading stands in for the ground
        return a.estimated ? tr("%1 (estimated)").arg(valueText(a.value, q)) : valueText(a.value, q);
    case Limit: return valueText(a.limit, q);
    case LevelColumn: return levelName(a.key);
    case State:
        if (r->cleared)
            return tr("cleared %1").arg(localTimeText(r->clearedMs));
        return a.acknowledged ? tr("acknowledged by %1").arg(a.operatorName) : tr("raised");
    case ColumnCount: break;
    }
    return {};
}

QVariant AlarmListModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return QAbstractTableModel::headerData(section, orientation, role);
    switch (Column(section)) {
    case Raised: return tr("Raised");
    case BoreholeColumn: return tr("Borehole");
    case Sensor: return tr("Sensor");
    case Depth: return tr("Depth (m)");
    case QuantityColumn: return tr("Quantity");
    case Value: return tr("Value");
    case Limit: return tr("Limit");
    case LevelColumn: return tr("Level");
    case State: return tr("State");
    case ColumnCount: break;
    }
    return {};
}

} // namespace kelvor::alarms
