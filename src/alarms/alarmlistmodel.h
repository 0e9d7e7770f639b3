#pragma once

#include "engine.h"

#include <QAbstractTableModel>

#include <vector>

namespace kelvor::alarms {

// The alarm list: the alarms in force and the most recently cleared ones, newest raise first.
// It follows the engine's events by itself; restore() fills it anew.
class AlarmListModel : public QAbstractTableModel {
    Q_OBJECT
public:
    enum Column { Raised, BoreholeColumn, Sensor, Depth, QuantityColumn, Value, Limit, LevelColumn, State, ColumnCount };
    // SeverityRole: a limit's Severity as an int; no value for the other kinds.
    enum Role { AlarmIdRole = Qt::UserRole, ActiveRole, SeverityRole };
    // Cleared alarms stay in the list until this many newer ones have been cleared.
    static constexpr int kClearedKept = 200;

    struct Row {
        ActiveAlarm alarm;
        bool cleared = false;
        qint64 clearedMs = 0;
        QString clearComment;
    };

    explicit AlarmListModel(AlarmEngine& engine, QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

    const Row* rowAt(int row) const;
    int rowOf(quint64 alarmId) const; // -1: not listed

private:
    void apply(const AlarmEvent& event);
    void reload();
    void dropOldCleared();

    AlarmEngine& m_engine;
    std::vector<Row> m_rows;
};

} // namespace kelvor::alarms
