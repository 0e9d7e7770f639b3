#pragma once

#include "engine.h"

#include <QAbstractItemModel>
#include <QTimer>

#include <set>
#include <vector>

namespace kelvor::alarms {

// The alarm list: one row per borehole with alarms (the engine's groups, newest first), and
// under it each of its level and quantity alarms, in force or cleared lately, newest raise
// first. It follows the groups by itself; values that reports move are shown at most every
// kValuesMs.
class AlarmListModel : public QAbstractItemModel {
    Q_OBJECT
public:
    enum Column {
        BoreholeColumn,
        LevelColumn,
        QuantityColumn,
        Raised,
        ValueRaised,
        ValueNow,
        Peak,
        Limit,
        Zone,   // a borehole's moving zone, top–bottom (m)
        Sensor, // an alarm's sensor and the depth where its value is drawn
        Depth,
        State,
        ColumnCount
    };
    // AlarmIdRole: an alarm row's id (nothing on a borehole's row). ActiveRole: in force.
    // SeverityRole: the limit's Severity as an int; nothing for silence. BoreholeRole: the row's
    // borehole (analysis::Borehole).
    enum Role { AlarmIdRole = Qt::UserRole, ActiveRole, SeverityRole, BoreholeRole };
    static constexpr int kValuesMs = 100;

    explicit AlarmListModel(AlarmEngine& engine, QObject* parent = nullptr);

    QModelIndex index(int row, int column, const QModelIndex& parent = {}) const override;
    QModelIndex parent(const QModelIndex& child) const override;
    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

    // What a row shows: a borehole's group, or one alarm of it (member set). Null: neither.
    struct Item {
        const AlarmGroup* group = nullptr;
        const AlarmMember* member = nullptr;
    };
    Item itemAt(const QModelIndex& index) const;
    QModelIndex indexOf(const Borehole& borehole, int column = 0) const; // invalid: not listed

private:
    // A group as the view knows it: rows shown, with a serial that names it in its children's
    // indexes while groups come and go above it.
    struct Node {
        Borehole borehole;
        quintptr serial = 0;
        std::vector<quint64> members;
    };
    void reload();
    void groupChanged(const Borehole& borehole);
    void valuesChanged(const Borehole& borehole);
    void announceValues();
    int nodeOf(const Borehole& borehole) const;
    int nodeOfSerial(quintptr serial) const;
    Node nodeFor(const AlarmGroup& group);

    AlarmEngine& m_engine;
    std::vector<Node> m_nodes;
    quintptr m_nextSerial = 1;
    std::set<Borehole> m_moved; // values changed, not shown yet
    QTimer m_valuesTimer;
};

} // namespace kelvor::alarms
