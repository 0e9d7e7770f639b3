/*
 * Holds the rows in a deque, newest at the front, and keeps the view one step behind. insertAtTop
 * stores rows at once but only counts them in m_unannounced and arms a single-shot timer.
 * announcePending then reports the whole batch with one beginInsertRows/endInsertRows pair. Until
 * then, rowCount and data hide the m_unannounced top rows by shifting every view row down by that
 * count. clear and keepTop adjust both the deque and the count, so the view is never told about
 * rows it cannot see.
 */
#include "listmodel.h"

#include <algorithm>

namespace kelvor {

MeasurementListModel::MeasurementListModel(QObject* parent)
    : QAbstractTableModel(parent)
{
    m_announceTimer.setSingleShot(true);
    connect(&m_announceTimer, &QTimer::timeout, this, &MeasurementListModel::announcePending);
}

void MeasurementListModel::insertAtTop(std::span<const ListRow> rows)
{
    if (rows.empty())
        return;
    // Pushing in reverse leaves rows[0] at the front, above the rest of its batch.
    for (auto it = rows.rbegin(); it != rows.rend(); ++it)
        m_rows.push_front(*it);
    m_unannounced += static_cast<qsizetype>(rows.size());
    // While an announcement is pending, these rows simply join its batch.
    if (m_announceTimer.isActive())
        return;
    // Before the first announcement the interval counts as fully elapsed, so the wait is 0; if the
    // last one was 30 ms ago, the wait is 70 ms.
    const qint64 elapsed = m_sinceAnnounce.isValid() ? m_sinceAnnounce.elapsed() : kAnnounceIntervalMs;
    const qint64 wait = elapsed >= kAnnounceIntervalMs ? 0 : kAnnounceIntervalMs - elapsed;
    m_announceTimer.start(static_cast<int>(wait));
}

void MeasurementListModel::clear()
{
    // A reset tells the view everything, so a pending announcement has nothing left to report.
    m_announceTimer.stop();
    beginResetModel();
    m_rows.clear();
    m_unannounced = 0;
    endResetModel();
}

void MeasurementListModel::keepTop(qsizetype keep)
{
    if (keep >= size())
        return;
    if (keep <= 0) {
        clear();
        return;
    }
    // The view knows the rows below the m_unannounced newest ones.
    const qsizetype known = size() - m_unannounced;
    // Example: 10 rows, 3 unannounced, keep 5: the view knows 7 rows, and its rows 2 to 6 go,
    // leaving it model rows 3 and 4.
    const qsizetype firstGone = std::max<qsizetype>(keep - m_unannounced, 0);
    const bool viewLoses = firstGone < known;
    if (viewLoses)
        beginRemoveRows(QModelIndex(), static_cast<int>(firstGone), static_cast<int>(known - 1));
    m_rows.resize(static_cast<size_t>(keep));
    m_unannounced = std::min(m_unannounced, keep);
    if (viewLoses)
        endRemoveRows();
}

void MeasurementListModel::announcePending()
{
    // Called directly, it also cancels the pending timer so the batch is not announced twice.
    m_announceTimer.stop();
    if (m_unannounced == 0)
        return;
    beginInsertRows(QModelIndex(), 0, static_cast<int>(m_unannounced - 1));
    m_unannounced = 0;
    endInsertRows();
    m_sinceAnnounce.start();
    emit rowsAnnounced();
}

int MeasurementListModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : static_cast<int>(size() - m_unannounced);
}

int MeasurementListModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : kListColumns;
}

QVariant MeasurementListModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid())
        return {};
    if (role == Qt::DisplayRole)
        return text(index.row() + m_unannounced, index.column());
    if (role == Qt::TextAlignmentRole)
        return QVariant::fromValue(Qt::AlignCenter);
    return {};
}

QVariant MeasurementListModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || section < 0 || section >= kListColumns)
        return QAbstractTableModel::headerData(section, orientation, role);
    if (role == Qt::DisplayRole)
        return listColumnHeaders()[static_cast<size_t>(section)];
    if (role == Qt::TextAlignmentRole)
        return QVariant::fromValue(Qt::AlignCenter);
    return {};
}

} // namespace kelvor
