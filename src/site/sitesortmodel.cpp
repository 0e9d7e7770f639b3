#include "sitesortmodel.h"

#include "sitemodel.h"

namespace kelvor {

SiteSortModel::SiteSortModel(SiteModel* site, QObject* parent)
    : QSortFilterProxyModel(parent)
    , m_site(site)
{
    // Re-sorting row by row as the model reports changes costs a pass over every row for each
    // changed row; one sort per batch, when the batch touched the sort column, costs far less.
    setDynamicSortFilter(false);
    setSourceModel(site);
    sort(SiteModel::ColAlarm, Qt::AscendingOrder);
    connect(site, &SiteModel::batchAnnounced, this, [this](quint32 columns) {
        if (sortColumn() >= 0 && (columns & SiteModel::columnBit(sortColumn())) != 0)
            sort(sortColumn(), sortOrder());
    });
}

bool SiteSortModel::lessThan(const QModelIndex& left, const QModelIndex& right) const
{
    return m_site->rowLess(left.row(), right.row(), left.column());
}

} // namespace kelvor
