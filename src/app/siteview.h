#pragma once

#include <QTimer>
#include <QWidget>

#include <vector>

class QLabel;
class QTableView;

namespace kelvor {

class SiteModel;
class SiteSortModel;

// The site table for the main window: one row per DTU, the most serious alarm and then offline
// and quiet DTUs on top, the state and the alarm in words and in colour, a line that counts the
// DTUs in each state. Ages move on every kAgeRefreshMs by telling the view about the age cells
// of the rows in sight, nothing more. A double click on a row (or Enter) asks for its borehole.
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

signals:
    // The operator double-clicked a DTU's row (or pressed Enter on it).
    void dtuActivated(const QString& dtu);

private:
    void updateSummary();

    SiteModel* m_site;
    SiteSortModel* m_sort;
    QTableView* m_table;
    QLabel* m_summary;
    QTimer m_ageTimer;
};

} // namespace kelvor
