/*
 * Builds its controls once, then each change of borehole, chain, mode, dates or limit source runs
 * refresh, which reloads the picker, computes one profile per chosen date and draws them. compute
 * alone fills m_profiles, m_profileDates, m_limits and m_status. draw reads only those, the mode
 * and the same-scale box, so toggling the scale only redraws. draw rebuilds every plottable and
 * item from scratch and keeps per-profile curve pointers for the accessors. Arriving reports only
 * ask m_redraw for a redraw, while hover text, title block and CSV read the profiles computed
 * last.
 */
#include "profilewindow.h"

#include "analysis/analysiscsv.h"
#include "analysis/estimate.h"
#include "ui/controls.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDateTimeEdit>
#include <QGridLayout>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QToolTip>
#include <QVBoxLayout>
#include <qcustomplot.h>

namespace kelvor {

using namespace analysis;

namespace {

// Formats a millimetre value with fixed3 when isKnown holds, else the translated word "unknown",
// so hover text never prints an unknown value as a number.
QString mm(double v)
{
    return isKnown(v) ? QString::fromLatin1(fixed3(v)) : QObject::tr("unknown");
}

} // namespace

// m_ownBases is made only when bases is null, and m_bases refers to whichever keeper exists.
// m_ownBases is declared before m_bases, so it is built first and the reference is bound to a live
// object. m_redraw calls refresh, at most once per kRedrawIntervalMs.
ProfileWindow::ProfileWindow(ReadingSource& source, WindowContext& context, BaseKeeper* bases, QWidget* parent)
    : QWidget(parent)
    , m_source(source)
    , m_context(context)
    , m_ownBases(bases ? nullptr : std::make_unique<MemoryBaseKeeper>())
    , m_bases(bases ? *bases : *m_ownBases)
    , m_redraw([this] { refresh(); }, kRedrawIntervalMs, this)
{
    setWindowTitle(tr("Borehole profile"));
    setObjectName(QStringLiteral("profileWindow"));
    // The controls must exist before refresh, which reads the picker, chain, mode and date list.
    buildControls();
    refresh();
}

void ProfileWindow::buildControls()
{
    m_picker = new BoreholePicker(m_source, this);
    m_chain = new ChainControls(m_source, m_bases, m_context, this);
    // The chain learns the first borehole picked before any signal is connected, so the first
    // compute already has it.
    m_chain->setBorehole(m_picker->borehole());
    m_mode = new QComboBox(this);
    m_mode->setObjectName(QStringLiteral("mode"));
    // Each item carries its Mode as an int; setMode finds it with findData, and compute, draw and
    // titleBlock read it back with currentData.
    m_mode->addItem(tr("Cumulative"), int(Mode::Cumulative));
    m_mode->addItem(tr("Incremental"), int(Mode::Incremental));
    nameControl(m_mode, tr("Displacement"), tr("Cumulative displacement from the fixed end, or each segment's own"));
    auto* modeLabel = new QLabel(tr("&Show"), this);
    modeLabel->setBuddy(m_mode);

    m_dates = new QListWidget(this);
    m_dates->setObjectName(QStringLiteral("dates"));
    nameControl(m_dates, tr("Dates drawn"), tr("Up to ten dates; each draws the reading in force then. The first is the main one."));
    m_dates->setMaximumWidth(fontMetrics().averageCharWidth() * 24);
    auto* latest = new QListWidgetItem(tr("Latest"), m_dates);
    // The list starts with one Latest entry whose UserRole is kLatest; dates() reads UserRole, not
    // the text.
    latest->setData(Qt::UserRole, kLatest);
    m_dates->setCurrentRow(0);
    // The date to add starts at the context clock's time.
    m_dateEdit = new QDateTimeEdit(m_context.clock(), this);
    m_dateEdit->setObjectName(QStringLiteral("dateToAdd"));
    m_dateEdit->setDisplayFormat(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    m_dateEdit->setCalendarPopup(true);
    nameControl(m_dateEdit, tr("Date to add"), tr("A date whose reading is drawn over the others"));
    m_addDate = new QPushButton(tr("A&dd date"), this);
    m_addDate->setObjectName(QStringLiteral("addDate"));
    nameControl(m_addDate, tr("Add date"), tr("Draw the reading in force at the date above as well"));
    m_removeDate = new QPushButton(tr("&Remove date"), this);
    m_removeDate->setObjectName(QStringLiteral("removeDate"));
    nameControl(m_removeDate, tr("Remove date"), tr("Stop drawing the chosen date"));
    auto* datesLabel = new QLabel(tr("Da&tes"), this);
    datesLabel->setBuddy(m_dates);

    m_plot = newPlot(this, QStringLiteral("profilePlot"), tr("Profile plot"));
    m_plot->setMouseTracking(true);
    // Panel X uses the plot's own axis rect; Y and resultant get new rects in row 0 at columns 1
    // and 2, their enum values.
    m_rects[PanelX] = m_plot->axisRect();
    for (int p = PanelY; p < PanelCount; ++p) {
        m_rects[p] = new QCPAxisRect(m_plot);
        m_plot->plotLayout()->addElement(0, p, m_rects[p]);
    }
    for (int p = 0; p < PanelCount; ++p) {
        QCPAxis* depth = m_rects[p]->axis(QCPAxis::atLeft);
        depth->setRangeReversed(true); // depth grows downward
        // Only the leftmost panel labels the shared depth axis.
        depth->setLabel(p == PanelX ? tr("Depth (m)") : QString());
        m_rects[p]->axis(QCPAxis::atBottom)->grid()->setZeroLinePen(QPen(Qt::darkGray));
        m_rects[p]->setRangeDrag(Qt::Vertical | Qt::Horizontal);
        m_rects[p]->setRangeZoom(Qt::Vertical | Qt::Horizontal);
    }
    // The legend sits at the bottom left of panel X; only panel X curves stay in it.
    m_rects[PanelX]->insetLayout()->setInsetAlignment(0, Qt::AlignBottom | Qt::AlignLeft);
    connect(m_plot, &QCustomPlot::mouseMove, this, &ProfileWindow::hover);
    m_sameScale = newSameScaleBox(this);
    // Only the X and Y value axes are passed to linkRanges with the same-scale box; the resultant
    // axis keeps its own range.
    linkRanges(m_rects[PanelX]->axis(QCPAxis::atBottom), m_rects[PanelY]->axis(QCPAxis::atBottom), m_sameScale);

    m_hover = new QLabel(this);
    m_hover->setObjectName(QStringLiteral("hover"));
    m_hover->setAccessibleName(tr("Values at the pointer"));
    m_statusLabel = newStatusLabel(this);
    // Export reads csv and titleBlock through callbacks, so each export takes the profiles as they
    // are at the click.
    m_export = new ExportButtons(
        *m_plot, m_context, [this] { return csv(); }, [this] { return titleBlock(); }, QStringLiteral("profile"), this);

    auto* top = new QHBoxLayout;
    top->addWidget(m_picker, 1);
    top->addWidget(modeLabel);
    top->addWidget(m_mode);
    auto* side = new QVBoxLayout;
    side->addWidget(datesLabel);
    side->addWidget(m_dates, 1);
    side->addWidget(m_dateEdit);
    side->addWidget(m_addDate);
    side->addWidget(m_removeDate);
    auto* middle = new QHBoxLayout;
    middle->addLayout(side);
    middle->addWidget(m_plot, 1);
    auto* bottom = new QHBoxLayout;
    bottom->addWidget(m_hover, 1);
    bottom->addWidget(m_sameScale);
    bottom->addWidget(m_export);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(top);
    layout->addWidget(m_chain);
    layout->addLayout(middle, 1);
    layout->addLayout(bottom);
    layout->addWidget(m_statusLabel);

    chainTabOrder({m_picker->boreholeBox(), m_picker->dtuBox(), m_mode, m_chain->reverseBox(), m_chain->fixedBox(),
                   m_chain->baseBox(), m_chain->baseChoice(), m_chain->baseTime(), m_chain->useButton(),
                   m_chain->clearButton(), m_dates, m_dateEdit, m_addDate, m_removeDate, m_sameScale,
                   m_export->pngButton(), m_export->pdfButton(), m_export->csvButton()});

    // The chain gets the new borehole before refresh, so compute reads chain options for the
    // borehole now shown.
    connect(m_picker, &BoreholePicker::changed, this, [this] {
        m_chain->setBorehole(m_picker->borehole());
        refresh();
    });
    connect(m_chain, &ChainControls::changed, this, &ProfileWindow::refresh);
    // A mode change needs compute, not just draw, because limits are fetched only in cumulative
    // mode.
    connect(m_mode, &QComboBox::currentIndexChanged, this, &ProfileWindow::refresh);
    // Same scale is read only by draw, so a toggle skips the recompute.
    connect(m_sameScale, &QCheckBox::toggled, this, &ProfileWindow::draw);
    connect(m_addDate, &QPushButton::clicked, this, &ProfileWindow::addDate);
    connect(m_removeDate, &QPushButton::clicked, this, &ProfileWindow::removeDate);
    // Keeps Remove date enabled only while a row is chosen.
    connect(m_dates, &QListWidget::currentRowChanged, this, &ProfileWindow::updateDateButtons);
    updateDateButtons();
}

bool ProfileWindow::setBorehole(const Borehole& borehole, const QString& dtu)
{
    return m_picker->select(borehole, dtu);
}

// Keeps at most the first kMaxDates, e.g. twelve dates give the first ten. Rebuilds the list,
// selects the first row and refreshes.
void ProfileWindow::setDates(const QList<qint64>& dates)
{
    m_dates->clear();
    for (qint64 ms : dates.first(std::min<qsizetype>(dates.size(), kMaxDates))) {
        auto* item = new QListWidgetItem(ms == kLatest ? tr("Latest") : localTimeText(ms), m_dates);
        item->setData(Qt::UserRole, ms);
    }
    m_dates->setCurrentRow(0);
    updateDateButtons();
    refresh();
}

// Returns the UserRole values in list order; the first is the main profile.
QList<qint64> ProfileWindow::dates() const
{
    QList<qint64> out;
    for (int i = 0; i < m_dates->count(); ++i)
        out.append(m_dates->item(i)->data(Qt::UserRole).toLongLong());
    return out;
}

void ProfileWindow::setMode(Mode mode)
{
    // The redraw comes from the currentIndexChanged connection, so choosing the mode already shown
    // does not refresh.
    m_mode->setCurrentIndex(m_mode->findData(int(mode)));
}

void ProfileWindow::setChain(const ChainOptions& options)
{
    m_chain->setOptions(options);
}

void ProfileWindow::setBase(std::optional<qint64> atMs)
{
    // A time asks the chain for the base in force then; no time switches the chain to absolute
    // deflections.
    if (atMs)
        m_chain->chooseBase(*atMs);
    else
        m_chain->setBaseMode(ChainControls::BaseMode::Absolute);
}

void ProfileWindow::useBaseInForce()
{
    m_chain->setBaseMode(ChainControls::BaseMode::InForce);
}

// Does nothing at kMaxDates. Otherwise it appends the edited time and rebuilds through setDates,
// which refreshes, then selects the new last row. The same time may be added twice, and each copy
// draws a profile.
void ProfileWindow::addDate()
{
    if (m_dates->count() >= kMaxDates)
        return;
    QList<qint64> d = dates();
    d.append(m_dateEdit->dateTime().toMSecsSinceEpoch());
    setDates(d);
    m_dates->setCurrentRow(m_dates->count() - 1);
}

void ProfileWindow::removeDate()
{
    // No selection, or only one date left, is a no-op, so the list never loses its last date.
    const int row = m_dates->currentRow();
    if (row < 0 || m_dates->count() <= 1)
        return;
    // takeItem hands the item back out of the list, and delete frees it.
    delete m_dates->takeItem(row);
    updateDateButtons();
    refresh();
}

void ProfileWindow::updateDateButtons()
{
    // Mirrors the limits that addDate and removeDate check.
    m_addDate->setEnabled(m_dates->count() < kMaxDates);
    m_removeDate->setEnabled(m_dates->count() > 1 && m_dates->currentRow() >= 0);
}

void ProfileWindow::reportArrived(const QString& collector, const QString& channel)
{
    // Reports for other boreholes or DTUs are ignored; the rest only ask the coalescer for a
    // refresh.
    if (m_picker->concerns({collector, channel}))
        m_redraw.request();
}

void ProfileWindow::refresh()
{
    // The steps run in order: reload the picker's choices, compute from them, draw the result,
    // then mark the redraw as done with the coalescer, whichever path called refresh.
    m_picker->reloadIfNew();
    compute();
    draw();
    m_redraw.ranNow();
}

void ProfileWindow::compute()
{
    // Earlier results are cleared first, so an early return leaves an empty plot with m_status
    // saying why.
    m_profiles.clear();
    m_profileDates.clear();
    m_limits = {};
    const std::optional<Borehole> b = m_picker->borehole();
    if (!b) {
        m_status = tr("No readings yet.");
        return;
    }
    const QString dtu = m_picker->dtu();
    const ChainOptions options = m_chain->options();
    const ChainControls::Base chosen = m_chain->base();
    m_baseSource = chosen.source;
    const std::optional<ReceivedReport>& base = chosen.report;
    // A base was asked for but none was found: nothing is drawn, and the chain's text explains.
    if (!chosen.absolute && !base) {
        m_status = tr("Nothing drawn: %1.").arg(chosen.text);
        return;
    }
    QStringList missing;
    // A null base makes the calculator give absolute deflections.
    const ProfileCalculator profileOf(base ? &*base : nullptr, options);
    for (qint64 at : dates()) {
        // Each date takes the latest report at or before it, and kLatest takes the newest. Dates
        // without one are only named in the status. m_profiles and m_profileDates therefore stay
        // parallel, but may be shorter than dates() and no longer index-aligned with it.
        const std::optional<ReceivedReport> r = m_source.latestReport(*b, at, dtu);
        if (!r) {
            missing.append(at == kLatest ? tr("latest") : localTimeText(at));
            continue;
        }
        // Gaps::Estimate lets failed or missing sensor readings be filled from older ones, flagged
        // per row in incrEstimated and cumEstimated.
        m_profiles.push_back(profileWithGaps(m_source, *r, profileOf, Gaps::Estimate));
        m_profileDates.push_back(at);
    }
    // Limits come only with a source, a base and cumulative mode; in every other case m_limits
    // stays empty.
    if (m_limitSource && base && Mode(m_mode->currentData().toInt()) == Mode::Cumulative)
        m_limits = m_limitSource(*b);
    m_status = chosen.absolute ? tr("Absolute deflections (no base reading).") : tr("Displacement %1.").arg(chosen.text);
    if (!missing.isEmpty())
        m_status += u' ' + tr("No reading at or before: %1.").arg(missing.join(QStringLiteral(", ")));
    // Which sensors stand in with an older reading, and from when, per profile drawn.
    for (const Profile& p : m_profiles) {
        QStringList estimates;
        // Only incrementally estimated rows are named, with the time of the reading each took.
        for (const ProfileRow& r : p.rows)
            if (r.incrEstimated)
                estimates.append(tr("sensor %1 from %2").arg(r.sensor).arg(localTimeText(r.estimatedFromMs)));
        if (!estimates.isEmpty())
            m_status += u' ' + tr("Estimated in the reading of %1: %2.").arg(localTimeText(p.receivedMs), estimates.join(QStringLiteral(", ")));
    }
}

void ProfileWindow::draw()
{
    // Plottables and items, limit lines and their labels included, are all removed and rebuilt on
    // each draw, along with the pointer arrays the accessors use.
    m_plot->clearPlottables();
    m_plot->clearItems();
    m_curves.clear();
    m_estimated.clear();
    m_failed.clear();
    const bool cumulative = Mode(m_mode->currentData().toInt()) == Mode::Cumulative;
    // The depth axis spans at least 0 to 1.02 m even with no profile, and the zero-based low and
    // high keep zero displacement always in range.
    double maxDepth = 1.0;
    double low[PanelCount] = {0, 0, 0};
    double high[PanelCount] = {0, 0, 0};
    for (size_t i = 0; i < m_profiles.size(); ++i) {
        const Profile& profile = m_profiles[i];
        maxDepth = std::max(maxDepth, profile.totalDepthM());
        // Each profile gets its colour by index; the main profile, index 0, is drawn with a
        // thicker pen (2.0 against 1.2).
        const QColor colour = curveColour(int(i));
        std::array<QCPCurve*, PanelCount> curves{};
        std::array<QCPCurve*, PanelCount> estimated{};
        std::array<QCPCurve*, PanelCount> failed{};
        for (int p = 0; p < PanelCount; ++p) {
            const Component component = Component(p);
            QCPAxisRect* rect = m_rects[p];
            // Drawn first, so a measured point's filled marker lies over a hollow one.
            auto* dashed = new QCPCurve(rect->axis(QCPAxis::atBottom), rect->axis(QCPAxis::atLeft));
            dashed->setPen(QPen(colour, i == 0 ? 2.0 : 1.2, Qt::DashLine));
            dashed->setScatterStyle(QCPScatterStyle(QCPScatterStyle::ssCircle, colour, Qt::white, 6));
            dashed->removeFromLegend();
            // The measured curve carries the legend name; a Latest entry shows the actual time of
            // the report it drew.
            auto* c = new QCPCurve(rect->axis(QCPAxis::atBottom), rect->axis(QCPAxis::atLeft));
            c->setPen(QPen(colour, i == 0 ? 2.0 : 1.2));
            c->setScatterStyle(QCPScatterStyle(QCPScatterStyle::ssDisc, 5));
            c->setName(m_profileDates[i] == kLatest ? tr("Latest (%1)").arg(localTimeText(profile.receivedMs))
                                                    : localTimeText(profile.receivedMs));
            if (p != PanelX)
                c->removeFromLegend();
            struct Point {
                double displacement;
                double depth;
                bool estimated;
            };
            std::vector<Point> points;
            // Only known displacements widen the panel's range, so unknown values cannot stretch
            // the axis; estimated values do widen it.
            auto point = [&](double displacement, double depth, bool isEstimate) {
                points.push_back({displacement, depth, isEstimate});
                if (isKnown(displacement)) {
                    low[p] = std::min(low[p], displacement);
                    high[p] = std::max(high[p], displacement);
                }
            };
            if (cumulative) {
                // The fixed end is pinned at zero displacement: at depth 0 for a fixed top, after
                // the rows at total depth for a fixed bottom.
                if (profile.fixedEnd == FixedEnd::Top)
                    point(0.0, 0.0, false);
                for (const ProfileRow& r : profile.rows)
                    point(r.cum(component), r.cumDepthM(), r.cumEstimated);
                if (profile.fixedEnd == FixedEnd::Bottom)
                    point(0.0, profile.totalDepthM(), false);
            } else {
                // Each segment's own displacement over its length: a step per segment.
                for (const ProfileRow& r : profile.rows) {
                    // The same value at the segment's top and bottom gives a vertical step over
                    // its length.
                    point(r.incr(component), r.topM, r.incrEstimated);
                    point(r.incr(component), r.bottomM, r.incrEstimated);
                }
            }
            // Measured points on the solid curve; a segment that touches an estimated point on
            // the dashed one (NaN breaks it where the estimates stop).
            QVector<double> t, key, value;
            // Holds the dashed curve's parameter, displacement and depth.
            QVector<double> et, ekey, evalue;
            // Set to points.size(), which k never equals, this means no dashed segment has been
            // drawn yet. Otherwise it holds the last point added to the dashed curve.
            size_t lastDashed = points.size();
            for (size_t k = 0; k < points.size(); ++k) {
                const Point& pt = points[k];
                // The point index is the curve parameter, so QCPCurve joins points in the order
                // they were made rather than by displacement.
                t.append(double(k));
                // An estimated point becomes unknown on the solid curve, leaving a gap there.
                key.append(pt.estimated ? kUnknown : pt.displacement);
                value.append(pt.depth);
                // The segment from k to k+1 is dashed only if either end is estimated; the last
                // point has no segment after it.
                if (k + 1 == points.size() || !(pt.estimated || points[k + 1].estimated))
                    continue;
                auto add = [&](size_t at) {
                    et.append(double(et.size()));
                    ekey.append(points[at].displacement);
                    evalue.append(points[at].depth);
                };
                // Trace estimated flags T,F,F,T. At k=0 points 0 and 1 are added and lastDashed
                // becomes 1. k=1 is skipped. At k=2 a separator goes in, then points 2 and 3,
                // giving dashed 0,1,unknown,2,3.
                if (lastDashed != k) {
                    if (!et.isEmpty()) {
                        et.append(double(et.size()));
                        ekey.append(kUnknown);
                        evalue.append(kUnknown);
                    }
                    add(k);
                }
                add(k + 1);
                lastDashed = k + 1;
            }
            // The final true says the data is already sorted by t, which holds because t is the
            // ascending index.
            c->setData(t, key, value, true);
            dashed->setData(et, ekey, evalue, true);
            // One cross per row whose reading is unknown, at zero displacement and the row's
            // mid-depth; e.g. a 2.0–2.5 m row is marked at 2.25 m.
            auto* marks = new QCPCurve(rect->axis(QCPAxis::atBottom), rect->axis(QCPAxis::atLeft));
            marks->setLineStyle(QCPCurve::lsNone);
            marks->setScatterStyle(QCPScatterStyle(QCPScatterStyle::ssCross, colour, 10));
            marks->removeFromLegend();
            double n = 0;
            for (const ProfileRow& r : profile.rows)
                if (!r.readingKnown())
                    marks->addData(n++, 0.0, (r.topM + r.bottomM) / 2);
            curves[size_t(p)] = c;
            estimated[size_t(p)] = dashed;
            failed[size_t(p)] = marks;
        }
        // Index i here matches m_profiles[i], not the i-th entry of dates().
        m_curves.push_back(curves);
        m_estimated.push_back(estimated);
        m_failed.push_back(failed);
    }
    for (int p = 0; p < PanelCount; ++p) {
        // Limit values widen the range, so every limit line stays inside the scale.
        for (const LimitLine& limit : m_limits[size_t(p)]) {
            low[p] = std::min(low[p], limit.valueMm);
            high[p] = std::max(high[p], limit.valueMm);
        }
    }
    if (m_sameScale->isChecked()) {
        // With same scale on, X and Y share the union of their ranges; the resultant keeps its
        // own.
        low[PanelX] = low[PanelY] = std::min(low[PanelX], low[PanelY]);
        high[PanelX] = high[PanelY] = std::max(high[PanelX], high[PanelY]);
    }
    for (int p = 0; p < PanelCount; ++p) {
        QCPAxis* value = m_rects[p]->axis(QCPAxis::atBottom);
        value->setLabel((cumulative ? tr("Cumulative %1 (mm)") : tr("Incremental %1 (mm)")).arg(componentName(Component(p))));
        // The margin is 8% of the span, but at least 0.5 mm. Low -2 and high 10 give 0.96, so the
        // range is -2.96 to 10.96; an empty panel gets -0.5 to 0.5.
        const double margin = std::max(0.5, (high[p] - low[p]) * 0.08);
        value->setRange(low[p] - margin, high[p] + margin);
        // Depth runs from 0 to 2% past the deepest profile, e.g. 20 m gives 20.4 m.
        m_rects[p]->axis(QCPAxis::atLeft)->setRange(0, maxDepth * 1.02);
        drawLimitLines(Panel(p));
    }
    setCaption(m_statusLabel, m_status, tr("Status"));
    // A queued replot lets several draws in one event-loop pass paint once.
    m_plot->replot(QCustomPlot::rpQueuedReplot);
    emit redrawn();
}

void ProfileWindow::setLimitSource(LimitSource source)
{
    m_limitSource = std::move(source);
    // Limits are fetched in compute, so a new source needs a full refresh.
    refresh();
}

void ProfileWindow::setSameScale(bool same)
{
    // The toggled connection redraws only when the state actually changes.
    m_sameScale->setChecked(same);
}

void ProfileWindow::drawLimitLines(Panel panel)
{
    QCPAxisRect* rect = m_rects[panel];
    for (const LimitLine& limit : m_limits[size_t(panel)]) {
        // Passing through depths 0 and 1 at the same displacement, the line is vertical and
        // unbounded, clipped to its own panel.
        auto* line = new QCPItemStraightLine(m_plot);
        line->setClipAxisRect(rect);
        line->setPen(QPen(limit.colour, 1.0, Qt::DashLine));
        for (QCPItemPosition* end : {line->point1, line->point2})
            end->setAxes(rect->axis(QCPAxis::atBottom), rect->axis(QCPAxis::atLeft));
        line->point1->setCoords(limit.valueMm, 0);
        line->point2->setCoords(limit.valueMm, 1);
        if (limit.label.isEmpty())
            continue;
        // Its name just below the top of the panel, turned to run along the line.
        auto* label = new QCPItemText(m_plot);
        label->setClipAxisRect(rect);
        label->position->setAxes(rect->axis(QCPAxis::atBottom), rect->axis(QCPAxis::atLeft));
        // Depth 0 is the top of the reversed depth axis, so the label starts at the panel's top.
        label->position->setCoords(limit.valueMm, 0);
        label->setRotation(90);
        label->setPositionAlignment(Qt::AlignLeft | Qt::AlignBottom);
        label->setColor(limit.colour);
        label->setText(limit.label);
    }
}

QCPCurve* ProfileWindow::curve(int profile, Panel panel) const
{
    // Indexes count drawn profiles, not dates; out of range gives null.
    return profile >= 0 && size_t(profile) < m_curves.size() ? m_curves[size_t(profile)][panel] : nullptr;
}

QCPCurve* ProfileWindow::estimatedCurve(int profile, Panel panel) const
{
    return profile >= 0 && size_t(profile) < m_estimated.size() ? m_estimated[size_t(profile)][panel] : nullptr;
}

QCPCurve* ProfileWindow::failedMarks(int profile, Panel panel) const
{
    return profile >= 0 && size_t(profile) < m_failed.size() ? m_failed[size_t(profile)][panel] : nullptr;
}

QString ProfileWindow::describeDepth(double depthM) const
{
    if (m_profiles.empty())
        return {};
    // The row is found in the main profile only: top ≤ depth < bottom, and the last row also takes
    // any depth past its bottom. For rows 0–0.5 and 0.5–1.0, 0.5 gives the second row, and so does
    // 1.3.
    const std::vector<ProfileRow>& rows = m_profiles.front().rows;
    auto row = std::find_if(rows.begin(), rows.end(), [&](const ProfileRow& r) {
        return depthM >= r.topM && (depthM < r.bottomM || &r == &rows.back());
    });
    // Empty rows, or a depth above the first row's top, give only the depth.
    if (row == rows.end())
        return tr("Depth %1 m").arg(depthM, 0, 'f', 2);
    const bool cumulative = Mode(m_mode->currentData().toInt()) == Mode::Cumulative;
    QString text = tr("Depth %1 m: sensor %2 (%3–%4 m)")
                       .arg(depthM, 0, 'f', 2)
                       .arg(row->sensor)
                       .arg(row->topM, 0, 'f', 3)
                       .arg(row->bottomM, 0, 'f', 3);
    // Each profile contributes a line for the same sensor number; profiles without that sensor are
    // skipped.
    for (const Profile& p : m_profiles) {
        const ProfileRow* r = p.row(row->sensor);
        if (!r)
            continue;
        text += u'\n' + tr("%1: X %2, Y %3, resultant %4 mm")
                            .arg(localTimeText(p.receivedMs))
                            .arg(mm(cumulative ? r->cumX : r->incrX), mm(cumulative ? r->cumY : r->incrY),
                                 mm(cumulative ? r->resultant : r->incr(Component::Resultant)));
        if (cumulative ? r->cumEstimated : r->incrEstimated)
            text += u' ' + tr("(estimated)");
    }
    return text;
}

void ProfileWindow::hover(QMouseEvent* event)
{
    const QPointF pos = event->position();
    QCPAxisRect* rect = m_plot->axisRectAt(pos);
    // Outside every panel, the caption is cleared.
    if (!rect) {
        setCaption(m_hover, QString(), tr("Values at the pointer"));
        return;
    }
    // Depth comes from the left axis of the panel under the pointer.
    const QString text = describeDepth(rect->axis(QCPAxis::atLeft)->pixelToCoord(pos.y()));
    // The caption shows the depth line and the main profile's line; the tooltip shows every
    // profile.
    setCaption(m_hover, text.section(u'\n', 0, 1), tr("Values at the pointer"));
    QToolTip::showText(event->globalPosition().toPoint(), text, m_plot);
}

QString ProfileWindow::statusText() const
{
    return m_status;
}

TitleBlock ProfileWindow::titleBlock() const
{
    TitleBlock block;
    const bool cumulative = Mode(m_mode->currentData().toInt()) == Mode::Cumulative;
    block.view = cumulative ? tr("Borehole profile, cumulative displacement") : tr("Borehole profile, incremental displacement");
    block.station = m_context.station;
    block.borehole = m_picker->borehole();
    block.dtu = m_picker->dtu();
    block.chain = m_chain->options();
    // The base is described from the main profile, and only when it has one.
    if (!m_profiles.empty() && m_profiles.front().hasBase) {
        block.base = tr("the report of %1").arg(localTimeText(m_profiles.front().baseReceivedMs));
        block.baseSource = m_baseSource;
    }
    QStringList dates;
    for (size_t i = 0; i < m_profiles.size(); ++i)
        dates.append(m_profileDates[i] == kLatest ? tr("latest (%1)").arg(localTimeText(m_profiles[i].receivedMs))
                                                  : localTimeText(m_profiles[i].receivedMs));
    block.dates = dates.join(QStringLiteral(", "));
    block.madeMs = m_context.clock().toMSecsSinceEpoch();
    return block;
}

QByteArray ProfileWindow::csv() const
{
    // Only the main profile is exported; nothing drawn gives empty bytes.
    return m_profiles.empty() ? QByteArray() : profileCsv(m_profiles.front());
}

} // namespace kelvor
