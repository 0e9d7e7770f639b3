/*
 * Shows the site model through a sorting proxy that colours the state and alarm cells, under a
 * summary line counting DTUs by state. The summary is rebuilt from the registry's counts on state
 * changes and whenever the model's rows are inserted, removed or reset. Activating a row maps the
 * proxy row back to the source row to emit that DTU's name. A timer asks the site model to refresh
 * ages for only the rows on screen, and only while the view is visible.
 */
#include "siteview.h"

#include "alarms/palette.h"
#include "site/sitemodel.h"
#include "site/sitesortmodel.h"
#include "ui/controls.h"

#include <QBrush>
#include <QColor>
#include <QHeaderView>
#include <QLabel>
#include <QTableView>
#include <QVBoxLayout>

namespace kelvor {

namespace {

// The sorted site with the state and alarm cells coloured. Colour only repeats what the text
// says, in pale tones that keep the dark text readable. The alarm takes the levels' palette;
// the link states keep clear of it (a quiet DTU is no alert), silence in greys as there.
class ColouredSiteModel : public SiteSortModel {
public:
    using SiteSortModel::SiteSortModel;

    // Covers both background and foreground of the state and alarm cells. Without a colour it
    // returns an empty variant, so the view keeps its defaults for both. With one, the text is
    // forced black over the pale fill.
    QVariant data(const QModelIndex& index, int role) const override
    {
        const int column = index.column();
        if ((column == SiteModel::ColState || column == SiteModel::ColAlarm)
            && (role == Qt::BackgroundRole || role == Qt::ForegroundRole)) {
            std::optional<QColor> colour;
            if (column == SiteModel::ColState) {
                // An invalid StateRole leaves the cell uncoloured.
                if (const QVariant state = SiteSortModel::data(index, SiteModel::StateRole); state.isValid())
                    colour = stateColour(static_cast<DtuState>(state.toInt()));
            } else if (const auto tone = alarms::toneOfRank(SiteSortModel::data(index, SiteModel::AlarmRankRole).toInt())) {
                colour = QColor::fromRgb(alarms::toneColours(*tone).pale);
            }
            if (!colour)
                return {};
            return role == Qt::ForegroundRole ? QBrush(Qt::black) : QBrush(*colour);
        }
        return SiteSortModel::data(index, role);
    }

    // Offline, and any value outside the three cases, fall through to the darker grey.
    static QColor stateColour(DtuState state)
    {
        switch (state) {
        case DtuState::Online:
            return QColor(0xc8, 0xeb, 0xc8); // pale green
        case DtuState::Quiet:
            return QColor(0xe8, 0xe8, 0xe8); // light grey
        case DtuState::Offline:
            break;
        }
        return QColor(0xbc, 0xbc, 0xbc); // grey
    }
};

} // namespace

SiteView::SiteView(SiteModel* site, QWidget* parent)
    : QWidget(parent)
    , m_site(site)
    , m_sort(new ColouredSiteModel(site, this))
    , m_table(new QTableView(this))
    , m_summary(new QLabel(this))
{
    setObjectName(QStringLiteral("siteView"));
    m_summary->setObjectName(QStringLiteral("siteSummary"));
    m_summary->setAccessibleName(QStringLiteral("DTU count by state"));
    m_table->setObjectName(QStringLiteral("siteTable"));
    m_table->setAccessibleName(QStringLiteral("DTU site"));
    m_table->setAccessibleDescription(
        QStringLiteral("One row per DTU: state, the most serious alarm of its boreholes, peer address, last report and "
                       "its age, reports and reconnects today. The most serious alarm first, then offline and quiet "
                       "DTUs; click a column header to sort by it. Enter or a double click opens the borehole's profile."));

    m_table->setModel(m_sort);
    m_table->setSortingEnabled(true);
    // It starts sorted on the alarm column, ascending; the sort model's comparison decides which
    // rows come first.
    m_table->sortByColumn(SiteModel::ColAlarm, Qt::AscendingOrder);
    m_table->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_table->setWordWrap(false);
    m_table->setAlternatingRowColors(true);
    m_table->setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
    // Fixed row heights: the view never measures ten thousand rows.
    QHeaderView* vertical = m_table->verticalHeader();
    vertical->setSectionResizeMode(QHeaderView::Fixed);
    // Each row is the font height plus 4 pixels.
    vertical->setDefaultSectionSize(m_table->fontMetrics().height() + 4);
    vertical->hide();
    QHeaderView* horizontal = m_table->horizontalHeader();
    horizontal->setSectionResizeMode(QHeaderView::Interactive);
    horizontal->setStretchLastSection(true);
    horizontal->setHighlightSections(false);
    // Column widths are counted in digit widths, e.g. 20 digits for each time column.
    const int digit = m_table->fontMetrics().horizontalAdvance(QLatin1Char('0'));
    horizontal->resizeSection(SiteModel::ColConnectedSince, digit * 20);
    horizontal->resizeSection(SiteModel::ColLastReport, digit * 20);
    horizontal->resizeSection(SiteModel::ColPeer, digit * 22);
    horizontal->resizeSection(SiteModel::ColAlarm, digit * 10);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_summary);
    layout->addWidget(m_table);

    connect(&m_site->registry(), &DtuRegistry::stateChanged, this, &SiteView::updateSummary);
    connect(m_site, &SiteModel::rowsInserted, this, &SiteView::updateSummary);
    // DTUs the site lets go leave the counts without a change of state.
    connect(m_site, &SiteModel::rowsRemoved, this, &SiteView::updateSummary);
    connect(m_site, &SiteModel::modelReset, this, &SiteView::updateSummary);
    updateSummary();

    // A double click, or Enter on the row chosen.
    connect(m_table, &QAbstractItemView::activated, this, [this](const QModelIndex& index) {
        // The index belongs to the proxy, so it is mapped to the source row before m_site->at.
        if (index.isValid())
            emit dtuActivated(m_site->at(m_sort->mapToSource(index).row()).name);
    });

    connect(&m_ageTimer, &QTimer::timeout, this, &SiteView::refreshVisibleAges);
    m_ageTimer.start(kAgeRefreshMs);
}

QString SiteView::summaryText() const
{
    return m_summary->text();
}

// The total is the sum of the three registry counts, and the caption is set only when the text
// changes.
void SiteView::updateSummary()
{
    const int online = m_site->registry().count(DtuState::Online);
    const int quiet = m_site->registry().count(DtuState::Quiet);
    const int offline = m_site->registry().count(DtuState::Offline);
    const QString text = QStringLiteral("DTUs: %1 — offline %2, quiet %3, online %4")
                             .arg(online + quiet + offline)
                             .arg(offline)
                             .arg(quiet)
                             .arg(online);
    if (m_summary->text() != text)
        setCaption(m_summary, text, QStringLiteral("DTU count by state"));
}

// Maps the proxy rows from the top of the viewport to its bottom onto source rows. rowAt gives -1
// where no row lies: first is clamped to 0, and an unfilled bottom means the last row. With five
// rows and space below, rows 0 to 4 are returned.
std::vector<int> SiteView::visibleSourceRows() const
{
    std::vector<int> rows;
    const int count = m_sort->rowCount();
    if (count == 0)
        return rows;
    const int first = std::max(m_table->rowAt(0), 0);
    int last = m_table->rowAt(m_table->viewport()->height() - 1);
    if (last < 0)
        last = count - 1;
    rows.reserve(static_cast<size_t>(last - first + 1));
    for (int r = first; r <= last; ++r)
        rows.push_back(m_sort->mapToSource(m_sort->index(r, 0)).row());
    return rows;
}

void SiteView::refreshVisibleAges()
{
    // A hidden view refreshes nothing.
    if (!isVisible())
        return;
    const std::vector<int> rows = visibleSourceRows();
    m_site->refreshAges(rows);
}

} // namespace kelvor
