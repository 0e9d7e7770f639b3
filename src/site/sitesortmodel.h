#pragma once

#include <QSortFilterProxyModel>

namespace kelvor {

class SiteModel;

// The site in the order of a table: by the column clicked, then by name. It compares the
// rows' values directly, not their display texts, so re-sorting ten thousand DTUs stays in
// milliseconds. It starts sorted by alarm: the most serious first, then offline and quiet DTUs,
// and sorts again after each batch of changes that touched its sort column, so a DTU whose
// borehole raises an alarm, or that goes quiet, moves up.
class SiteSortModel : public QSortFilterProxyModel {
    Q_OBJECT
public:
    explicit SiteSortModel(SiteModel* site, QObject* parent = nullptr);
    SiteModel* site() const { return m_site; }

protected:
    bool lessThan(const QModelIndex& left, const QModelIndex& right) const override;

private:
    SiteModel* m_site;
};

} // namespace kelvor
