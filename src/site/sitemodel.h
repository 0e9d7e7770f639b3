#pragma once

#include "dturegistry.h"

#include <QAbstractTableModel>
#include <QString>

#include <span>
#include <vector>

namespace kelvor {

// The site as a table: a thin adapter over the DtuRegistry, which owns every DTU's state. One
// row per record; the view hears of new, changed and removed rows in the registry's batches.
class SiteModel : public QAbstractTableModel {
    Q_OBJECT
public:
    // The link state, and beside it the most serious alarm in force of the DTU's boreholes.
    enum Column : int {
        ColDtu,
        ColState,
        ColAlarm,
        ColPeer,
        ColConnectedSince,
        ColLastReport,
        ColAge,
        ColReportsToday,
        ColCollector,
        ColChannel,
        ColSensors,
        ColReconnects,
        ColumnCount
    };
    // Columns as bits, to say which ones a batch changed.
    static constexpr quint32 columnBit(int column) { return 1u << column; }
    static constexpr quint32 kAllColumns = (1u << ColumnCount) - 1;
    // The columns that show a field of the registry's records.
    static constexpr int columnOf(DtuField field)
    {
        switch (field) {
        case DtuField::Name: return ColDtu;
        case DtuField::State: return ColState;
        case DtuField::Peer: return ColPeer;
        case DtuField::ConnectedSince: return ColConnectedSince;
        case DtuField::LastReport: return ColLastReport;
        case DtuField::Age: return ColAge;
        case DtuField::ReportsToday: return ColReportsToday;
        case DtuField::Collector: return ColCollector;
        case DtuField::Channel: return ColChannel;
        case DtuField::Sensors: return ColSensors;
        case DtuField::Reconnects: return ColReconnects;
        case DtuField::Count: break;
        }
        return -1;
    }
    // The registry's field bits as column bits. The registry files a DTU's alarm under its
    // state: a change of either may move the row of a table sorted by the other.
    static constexpr quint32 columnBits(quint32 fields)
    {
        quint32 columns = 0;
        for (int f = 0; f < int(DtuField::Count); ++f)
            if (fields & DtuRegistry::fieldBit(DtuField(f)))
                columns |= columnBit(columnOf(DtuField(f)));
        if (columns & columnBit(ColState))
            columns |= columnBit(ColAlarm);
        return columns;
    }
    // The row's DtuState as an int, for views that colour it.
    static constexpr int StateRole = Qt::UserRole + 1;
    // How serious the row's alarm is (AlarmLevel's rank), 0: none; for views that colour it.
    static constexpr int AlarmRankRole = Qt::UserRole + 2;

    explicit SiteModel(DtuRegistry& registry, QObject* parent = nullptr);
    ~SiteModel() override;

    DtuRegistry& registry() const { return m_registry; }
    const DtuRecord& at(int row) const { return m_registry.at(recordOf(row)); }
    int rowOf(const QString& name) const { return m_registry.rowOf(name); }
    // The text the table shows in a cell.
    QString text(int row, int column) const;

    // The order of the site table: by the column's value, then by name. On the alarm column
    // the most serious alarm comes first (action, alarm, alert, offline, no data, none), then
    // the link state; on the state column offline comes first, then quiet, then online, then
    // the alarm. An unnamed row without connections sorts with the online rows, as nothing
    // there needs a look.
    bool rowLess(int left, int right, int column) const;

    // Tells views that the age cells of these rows have moved on; a view calls it for the
    // rows it shows, so a tick never repaints the whole table.
    void refreshAges(std::span<const int> rows);

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

signals:
    // A batch of changes went to the view: the columns whose values changed in it, as
    // columnBit()s (every column when rows were added). A sorted view re-sorts once on it
    // when its sort column is among them, rather than once per changed row.
    void batchAnnounced(quint32 columns);

private:
    void onChanges(int before, int after, const std::vector<int>& changed, quint32 fields);
    void onDayChanged(int announced);
    void onRemoving(const std::vector<int>& records);
    void onRemoved();
    // The registry's record shown in a row: the same number, but while records go, the rows
    // after those the view was already told about stand for the records after them.
    int recordOf(int row) const;

    DtuRegistry& m_registry;
    int m_rowCount = 0; // rows the view knows
    // While records go: the runs the view no longer shows, as (first record, count), ascending.
    std::vector<std::pair<int, int>> m_gone;
    bool m_resetting = false; // too many runs went: the view was told to start again
};

} // namespace kelvor
