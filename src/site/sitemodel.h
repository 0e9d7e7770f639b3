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
    enum Column : int {
        ColDtu = int(DtuField::Name),
        ColState = int(DtuField::State),
        ColPeer = int(DtuField::Peer),
        ColConnectedSince = int(DtuField::ConnectedSince),
        ColLastReport = int(DtuField::LastReport),
        ColAge = int(DtuField::Age),
        ColReportsToday = int(DtuField::ReportsToday),
        ColCollector = int(DtuField::Collector),
        ColChannel = int(DtuField::Channel),
        ColSensors = int(DtuField::Sensors),
        ColReconnects = int(DtuField::Reconnects),
        ColumnCount = int(DtuField::Count)
    };
    // Columns as bits, to say which ones a batch changed: the registry's field bits.
    static constexpr quint32 columnBit(int column) { return 1u << column; }
    static constexpr quint32 kAllColumns = DtuRegistry::kAllFields;
    // The row's DtuState as an int, for views that colour it.
    static constexpr int StateRole = Qt::UserRole + 1;

    explicit SiteModel(DtuRegistry& registry, QObject* parent = nullptr);
    ~SiteModel() override;

    DtuRegistry& registry() const { return m_registry; }
    const DtuRecord& at(int row) const { return m_registry.at(recordOf(row)); }
    int rowOf(const QString& name) const { return m_registry.rowOf(name); }
    // The text the table shows in a cell.
    QString text(int row, int column) const;

    // The order of the site table: by the column's value, then by name. On the state column
    // offline comes first, then quiet, then online; an unnamed row without connections sorts
    // with the online rows, as nothing there needs a look.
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
    void onChanges(int before, int after, const std::vector<int>& changed, quint32 columns);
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
