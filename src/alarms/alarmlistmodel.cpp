/*
 * Presents AlarmGroups as a two-level Qt item model: each top row is a borehole's group and its
 * children are the group's members. It keeps its own mirror of the groups (Node: borehole, serial,
 * member ids) so that it can tell views exactly which rows came or went when a group changes.
 * Everything shown is read from the groups when data is asked for. Top-level indexes carry
 * internal id 0 and child indexes their node's serial, so a child finds its parent after rows
 * above it move. Changes to values only are gathered and announced once per timer interval;
 * changes of members are announced at once.
 */
#include "alarmlistmodel.h"

#include "analysis/analysiscsv.h"
#include "platform/clock.h"

#include <QDateTime>

namespace kelvor::alarms {

namespace {

QString valueText(double v, Quantity q)
{
    // Three decimals and the quantity's unit; empty when unknown.
    return analysis::isKnown(v) ? QString::fromLatin1(analysis::fixed3(v)) + u' ' + unitOf(q) : QString();
}

QString metres(double m)
{
    return analysis::isKnown(m) ? QString::fromLatin1(analysis::fixed3(m)) : QString();
}

QString quantityText(Quantity q)
{
    // Silence alarms have no quantity and are shown as "silence".
    return q == Quantity::None ? QObject::tr("silence") : quantityName(q);
}

} // namespace

AlarmListModel::AlarmListModel(AlarmEngine& engine, QObject* parent)
    : QAbstractItemModel(parent)
    , m_engine(engine)
{
    const AlarmGroups& groups = engine.groups();
    connect(&groups, &AlarmGroups::reset, this, &AlarmListModel::reload);
    connect(&groups, &AlarmGroups::groupChanged, this, &AlarmListModel::groupChanged);
    connect(&groups, &AlarmGroups::valuesChanged, this, &AlarmListModel::valuesChanged);
    // Started by the first valuesChanged; later ones before it fires only join the pending set.
    m_valuesTimer.setSingleShot(true);
    m_valuesTimer.setInterval(kValuesMs);
    connect(&m_valuesTimer, &QTimer::timeout, this, &AlarmListModel::announceValues);
    // The model matches the groups from construction on.
    reload();
}

AlarmListModel::Node AlarmListModel::nodeFor(const AlarmGroup& group)
{
    // A fresh serial for every node made, so a node rebuilt after a reload or removal does not
    // answer to a child index of the old one.
    Node node{group.borehole, m_nextSerial++, {}};
    for (const AlarmMember& m : group.members)
        node.members.push_back(m.alarm.id);
    return node;
}

void AlarmListModel::reload()
{
    beginResetModel();
    m_nodes.clear();
    // Pending value changes are dropped because the reset covers them.
    m_moved.clear();
    for (const AlarmGroup& g : m_engine.groups().groups())
        m_nodes.push_back(nodeFor(g));
    endResetModel();
}

int AlarmListModel::nodeOf(const Borehole& borehole) const
{
    for (size_t i = 0; i < m_nodes.size(); ++i)
        if (m_nodes[i].borehole == borehole)
            return int(i);
    return -1;
}

int AlarmListModel::nodeOfSerial(quintptr serial) const
{
    for (size_t i = 0; i < m_nodes.size(); ++i)
        if (m_nodes[i].serial == serial)
            return int(i);
    return -1;
}

void AlarmListModel::groupChanged(const Borehole& borehole)
{
    const AlarmGroups& groups = m_engine.groups();
    const AlarmGroup* group = groups.groupOf(borehole);
    int row = nodeOf(borehole);
    // The group is gone (pruned or reloaded away): its row goes if it is shown.
    if (!group) {
        if (row >= 0) {
            beginRemoveRows({}, row, row);
            m_nodes.erase(m_nodes.begin() + row);
            endRemoveRows();
        }
        return;
    }
    if (row < 0) {
        // The group's place in groups(), clamped so the insert stays within the rows shown.
        row = std::min(groups.indexOf(borehole), int(m_nodes.size()));
        beginInsertRows({}, row, row);
        m_nodes.insert(m_nodes.begin() + row, nodeFor(*group));
        endInsertRows();
    } else {
        // Members that went, then those that came, in the group's order.
        const QModelIndex parent = index(row, 0);
        std::vector<quint64>& shown = m_nodes[size_t(row)].members;
        // From the end, so erasing does not shift the indexes still to be checked.
        for (int i = int(shown.size()) - 1; i >= 0; --i) {
            if (group->member(shown[size_t(i)]))
                continue;
            beginRemoveRows(parent, i, i);
            shown.erase(shown.begin() + i);
            endRemoveRows();
        }
        // Both lists are newest first, so the ids that remain line up and each missing id is
        // inserted at its own place. E.g. shown 7, 5 and group 9, 7, 5 inserts 9 at 0.
        for (size_t i = 0; i < group->members.size(); ++i) {
            const quint64 id = group->members[i].alarm.id;
            if (i < shown.size() && shown[i] == id)
                continue;
            beginInsertRows(parent, int(i), int(i));
            shown.insert(shown.begin() + qsizetype(i), id);
            endInsertRows();
        }
    }
    m_moved.insert(borehole);
    // Announced at once; this also flushes every other pending borehole.
    announceValues();
}

void AlarmListModel::valuesChanged(const Borehole& borehole)
{
    m_moved.insert(borehole);
    if (!m_valuesTimer.isActive())
        m_valuesTimer.start();
}

void AlarmListModel::announceValues()
{
    // Takes and empties the pending set; boreholes whose row has gone are skipped.
    const std::set<Borehole> moved = std::exchange(m_moved, {});
    for (const Borehole& b : moved) {
        const int row = nodeOf(b);
        if (row < 0)
            continue;
        const QModelIndex group = index(row, 0);
        emit dataChanged(group, index(row, ColumnCount - 1));
        const int children = int(m_nodes[size_t(row)].members.size());
        if (children > 0)
            emit dataChanged(index(0, 0, group), index(children - 1, ColumnCount - 1, group));
    }
}

QModelIndex AlarmListModel::index(int row, int column, const QModelIndex& parent) const
{
    // The column count is the same at both levels.
    if (row < 0 || column < 0 || column >= ColumnCount)
        return {};
    if (!parent.isValid())
        return size_t(row) < m_nodes.size() ? createIndex(row, column, quintptr(0)) : QModelIndex();
    // Only top-level rows (internal id 0) have children.
    if (parent.internalId() != 0 || size_t(parent.row()) >= m_nodes.size())
        return {};
    const Node& node = m_nodes[size_t(parent.row())];
    return size_t(row) < node.members.size() ? createIndex(row, column, node.serial) : QModelIndex();
}

QModelIndex AlarmListModel::parent(const QModelIndex& child) const
{
    if (!child.isValid() || child.internalId() == 0)
        return {};
    // Found by serial rather than row, so the parent stays right after rows are inserted or
    // removed above it.
    const int row = nodeOfSerial(child.internalId());
    return row < 0 ? QModelIndex() : createIndex(row, 0, quintptr(0));
}

int AlarmListModel::rowCount(const QModelIndex& parent) const
{
    if (!parent.isValid())
        return int(m_nodes.size());
    // Only column 0 of a top-level row has children; member rows have none.
    if (parent.internalId() != 0 || parent.column() != 0 || size_t(parent.row()) >= m_nodes.size())
        return 0;
    return int(m_nodes[size_t(parent.row())].members.size());
}

int AlarmListModel::columnCount(const QModelIndex& /*parent*/) const
{
    return ColumnCount;
}

AlarmListModel::Item AlarmListModel::itemAt(const QModelIndex& index) const
{
    // An index of another model, or stale, resolves to an empty Item, and data then returns
    // nothing.
    if (!index.isValid() || index.model() != this)
        return {};
    const int row = index.internalId() == 0 ? index.row() : nodeOfSerial(index.internalId());
    if (row < 0 || size_t(row) >= m_nodes.size())
        return {};
    const Node& node = m_nodes[size_t(row)];
    const AlarmGroup* group = m_engine.groups().groupOf(node.borehole);
    // A group row yields the group without a member, even when the group itself is gone.
    if (!group || index.internalId() == 0)
        return {group, nullptr};
    if (size_t(index.row()) >= node.members.size())
        return {};
    const AlarmMember* member = group->member(node.members[size_t(index.row())]);
    // A member id the group no longer holds, between its removal and the row's removal, gives an
    // empty Item.
    return member ? Item{group, member} : Item{};
}

QModelIndex AlarmListModel::indexOf(const Borehole& borehole, int column) const
{
    const int row = nodeOf(borehole);
    return row < 0 ? QModelIndex() : index(row, column);
}

QVariant AlarmListModel::data(const QModelIndex& index, int role) const
{
    const Item item = itemAt(index);
    if (!item.group)
        return {};
    const AlarmGroup& g = *item.group;
    const Column column = Column(index.column());
    if (!item.member) {
        const bool inForce = g.state != GroupState::Cleared;
        switch (role) {
        case ActiveRole: return inForce;
        case SeverityRole: return g.severity ? QVariant(int(*g.severity)) : QVariant();
        case BoreholeRole: return QVariant::fromValue(g.borehole);
        case Qt::ToolTipRole:
            // The count of ids in force with Qt's plural form; 0 for a cleared group, whose ids
            // are those of its members.
            return tr("%n alarm(s) in force; expand the row for each", nullptr, inForce ? int(g.alarms.size()) : 0);
        case Qt::DisplayRole: break;
        default: return {};
        }
        switch (column) {
        case BoreholeColumn: return QStringLiteral("%1 %2").arg(g.borehole.collector, g.borehole.channel);
        case LevelColumn: return g.level.name;
        case QuantityColumn: return quantityText(g.quantity);
        // A raisedMs of 0 only occurs for a group without a driver, shown blank.
        case Raised: return g.raisedMs > 0 ? localTimeText(g.raisedMs) : QString();
        case ValueRaised:
            return g.estimated ? tr("%1 (estimated)").arg(valueText(g.valueRaised, g.quantity)) : valueText(g.valueRaised, g.quantity);
        case ValueNow: return valueText(g.valueNow, g.quantity);
        case Peak: return valueText(g.peak, g.quantity);
        case Limit: return valueText(g.limit, g.quantity);
        case Zone:
            // Shown only when the top is known.
            return analysis::isKnown(g.zone.topM) ? metres(g.zone.topM) + QStringLiteral("–") + metres(g.zone.bottomM) : QString();
        case Sensor:
        // Sensor and depth belong to member rows only.
        case Depth: return QString();
        case State:
            switch (g.state) {
            case GroupState::Raised: return tr("raised");
            case GroupState::Acknowledged: return tr("acknowledged by %1").arg(g.operatorName);
            case GroupState::Cleared: return tr("cleared %1").arg(localTimeText(g.clearedMs));
            }
            return {};
        case ColumnCount: break;
        }
        return {};
    }

    const AlarmMember& m = *item.member;
    const ActiveAlarm& a = m.alarm;
    const Quantity q = a.key.quantity;
    switch (role) {
    case AlarmIdRole: return QVariant::fromValue(a.id);
    case ActiveRole: return !m.cleared;
    case SeverityRole: return a.key.severity ? QVariant(int(*a.key.severity)) : QVariant();
    case BoreholeRole: return QVariant::fromValue(a.key.borehole);
    case Qt::ToolTipRole: {
        QString tip = a.dtu.isEmpty() ? QString() : tr("DTU %1").arg(a.dtu);
        if (a.estimated)
            tip += (tip.isEmpty() ? QString() : QStringLiteral("\n")) + tr("Raised on an estimated value");
        if (a.acknowledged && !a.comment.isEmpty())
            tip += (tip.isEmpty() ? QString() : QStringLiteral("\n")) + tr("Comment: %1").arg(a.comment);
        if (m.cleared && !m.clearComment.isEmpty())
            tip += (tip.isEmpty() ? QString() : QStringLiteral("\n")) + tr("Cleared: %1").arg(m.clearComment);
        return tip;
    }
    case Qt::DisplayRole: break;
    default: return {};
    }
    switch (column) {
    case BoreholeColumn: return QString();
    case LevelColumn: return levelName(a.key);
    case QuantityColumn: return quantityText(q);
    case Raised: return localTimeText(a.raisedMs);
    case ValueRaised: // a raise on an estimated value is marked so: a failed reading stands in for the ground
        return a.estimated ? tr("%1 (estimated)").arg(valueText(a.value, q)) : valueText(a.value, q);
    // A cleared member shows no value now.
    case ValueNow: return m.cleared ? QString() : valueText(m.valueNow, q);
    case Peak: return valueText(m.peak, q);
    case Limit: return valueText(a.limit, q);
    case Zone: return QString();
    // Sensor 0 means none (silence alarms): both sensor and depth stay blank.
    case Sensor: return a.sensor > 0 ? QString::number(a.sensor) : QString();
    case Depth: return a.sensor > 0 ? metres(a.depthM) : QString();
    case State:
        if (m.cleared)
            return tr("cleared %1").arg(localTimeText(m.clearedMs));
        return a.acknowledged ? tr("acknowledged by %1").arg(a.operatorName) : tr("raised");
    case ColumnCount: break;
    }
    return {};
}

QVariant AlarmListModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    // Vertical headers and other roles are left to the base class.
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return QAbstractItemModel::headerData(section, orientation, role);
    switch (Column(section)) {
    case BoreholeColumn: return tr("Borehole");
    case LevelColumn: return tr("Level");
    case QuantityColumn: return tr("Quantity");
    case Raised: return tr("Raised");
    case ValueRaised: return tr("Value raised");
    case ValueNow: return tr("Now");
    case Peak: return tr("Peak");
    case Limit: return tr("Limit");
    case Zone: return tr("Moving zone (m)");
    case Sensor: return tr("Sensor");
    case Depth: return tr("Depth (m)");
    case State: return tr("State");
    case ColumnCount: break;
    }
    return {};
}

} // namespace kelvor::alarms
