#pragma once

#include <QTimer>
#include <QWidget>

#include <vector>

class QLabel;
class QTableView;

namespace kelvor {

class SiteModel;
class SiteSortModel;

// The site table for the main window: one row per DTU, offline and quiet DTUs on top, the
// state in words and in colour, a line that counts the DTUs in each state. Ages move on every
// kAgeRefreshMs by telling the view about the age cells of the rows in sight, nothing more.
class SiteView : public QWidget {
    Q_OBJECT
public:
    explicit SiteView(SiteModel* site, QWidget* parent = nullptr);

    QTableView* table() const { return m_table; }
    SiteSortModel* sortModel() const { return m_sort; }
    QString summaryText() const;

    // The age cells of the rows in sight are told to show the time now; the timer calls it.
    void refreshVisibleAges();
    // Rows of the site model that the table shows at the moment.
    std::vector<int> visibleSourceRows() const;

    static constexpr int kAgeRefreshMs = 5000;

private:
    void updateSummary();

    SiteModel* m_site;
    SiteSortModel* m_sort;
    QTableView* m_table;
    QLabel* m_summary;
    QTimer m_ageTimer;
};

} // namespace kelvor
