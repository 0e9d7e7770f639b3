#pragma once

#include "listrow.h"

#include <QAbstractTableModel>
#include <QElapsedTimer>
#include <QTimer>

#include <deque>
#include <span>

namespace kelvor {

// The measurement list: the station's only store of readings, newest rows at the top.
// Rows are taken at once (the row limit, autosave and File > Save see them immediately),
// but the view is told about them in batches at most every 100 ms, so a flood of reports
// is never paced by repaints. Inserting at the top costs the rows inserted, not the rows held.
class MeasurementListModel : public QAbstractTableModel {
    Q_OBJECT
public:
    explicit MeasurementListModel(QObject* parent = nullptr);

    // Rows held, including those the view has not been told about yet.
    qsizetype size() const { return static_cast<qsizetype>(m_rows.size()); }
    const ListRow& at(qsizetype row) const { return m_rows[static_cast<size_t>(row)]; }
    QString text(qsizetype row, int column) const { return cellText(at(row), column); }

    // Puts the rows at the top, rows[0] becoming row 0.
    void insertAtTop(std::span<const ListRow> rows);
    void clear();
    // Keeps the top `keep` rows and lets the rest go.
    void keepTop(qsizetype keep);
    // Tells the view about rows inserted since the last announcement.
    void announcePending();

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

    static constexpr int kAnnounceIntervalMs = 100;

signals:
    // Rows were shown to the view (after insertion) — the list scrolls to its top.
    void rowsAnnounced();

private:
    std::deque<ListRow> m_rows;
    qsizetype m_unannounced = 0; // rows at the top that the view does not know yet
    QTimer m_announceTimer;
    QElapsedTimer m_sinceAnnounce;
};

} // namespace kelvor
