#include "sitesortmodel.h"

#include "sitemodel.h"

namespace kelvor {

SiteSortModel::SiteSortModel(SiteModel* site, QObject* parent)
    : QSortFilterProxyModel(parent)
    , m_site(site)
{
    setSourceModel(site);
    setDynamicSortFilter(true); // a DTU that goes quiet moves up at once
    sort(SiteModel::ColState, Qt::AscendingOrder);
}

bool SiteSortModel::lessThan(const QModelIndex& left, const QModelIndex& right) const
{
    return m_site->rowLess(left.row(), right.row(), left.column());
}

} // namespace kelvor
