/*
 * Shows how chosen depths of a borehole move over time, with one plot panel per component stacked
 * on a shared time axis and a table of recent rates beneath. The borehole picker and chain
 * controls decide the borehole, DTU, chain order and base. fillSensorList lists the latest
 * report's sensors as tickable depths. recompute turns each ticked depth into a Series and lets
 * appendNew fill it from the reports in the span, computing one profile per report. draw rebuilds
 * the graphs, axis ranges and rates from m_series. When a report arrives, the deferred redraw
 * appends only the new reports while the series, m_lastMs and m_known stay valid.
 */
#include "trendwindow.h"

#include "analysis/analysiscsv.h"
#include "ui/controls.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDateTimeEdit>
#include <QHeaderView>
#include <QLabel>
#include <QListWidget>
#include <QScrollBar>
#include <QSplitter>
#include <QTableWidget>
#include <QVBoxLayout>
#include <qcustomplot.h>

namespace kelvor {

using namespace analysis;

namespace {

// Month and Year are fixed lengths of 30 and 365 days. All and Custom return 0, but range()
// returns for them before this is used.
qint64 spanMs(TrendWindow::Span span)
{
    switch (span) {
    case TrendWindow::Span::Day:
        return kMsPerDay;
    case TrendWindow::Span::Week:
        return 7 * kMsPerDay;
    case TrendWindow::Span::Month:
        return 30 * kMsPerDay;
    case TrendWindow::Span::Year:
        return 365 * kMsPerDay;
    default:
        return 0;
    }
}

} // namespace

// Without a keeper from the caller, the window creates and owns an in-memory one. m_bases refers
// to whichever is in use, which requires m_ownBases to be declared, and so initialised, before it.
TrendWindow::TrendWindow(ReadingSource& source, WindowContext& context, BaseKeeper* bases, QWidget* parent)
    : QWidget(parent)
    , m_source(source)
    , m_context(context)
    , m_ownBases(bases ? nullptr : std::make_unique<MemoryBaseKeeper>())
    , m_bases(bases ? *bases : *m_ownBases)
    , m_redraw(
          [this] {
              // The picker is reloaded first so that a borehole seen for the first time becomes
              // pickable.
              m_picker->reloadIfNew();
              // A full recompute is needed when there are no series or the base was missing, since
              // the base may have arrived since; otherwise only the new reports are appended.
              if (m_series.empty() || m_baseMissing)
                  recompute();
              else
                  appendNew();
              draw();
          },
          kRedrawIntervalMs, this)
{
    setWindowTitle(tr("Displacement trend"));
    setObjectName(QStringLiteral("trendWindow"));
    // The sensor list has to be filled before the first refresh, because recompute builds the
    // series from its ticks.
    buildControls();
    fillSensorList();
    refresh();
}

void TrendWindow::buildControls()
{
    m_picker = new BoreholePicker(m_source, this);
    m_chain = new ChainControls(m_source, m_bases, m_context, this);
    m_chain->setBorehole(m_picker->borehole());
    m_span = new QComboBox(this);
    m_span->setObjectName(QStringLiteral("span"));
    m_span->addItem(tr("Last day"), int(Span::Day));
    m_span->addItem(tr("Last week"), int(Span::Week));
    m_span->addItem(tr("Last 30 days"), int(Span::Month));
    m_span->addItem(tr("Last year"), int(Span::Year));
    m_span->addItem(tr("Everything"), int(Span::All));
    m_span->addItem(tr("From … to …"), int(Span::Custom));
    // Index 1 starts the window on the last week. The custom dates default to the week before now
    // and stay disabled until "From … to …" is picked.
    m_span->setCurrentIndex(1);
    nameControl(m_span, tr("Time span"), tr("The readings drawn: a span that ends now, everything, or the dates given"));
    auto* spanLabel = new QLabel(tr("S&pan"), this);
    spanLabel->setBuddy(m_span);
    const QDateTime now = m_context.clock();
    m_from = new QDateTimeEdit(now.addDays(-7), this);
    m_to = new QDateTimeEdit(now, this);
    m_from->setObjectName(QStringLiteral("from"));
    m_to->setObjectName(QStringLiteral("to"));
    for (QDateTimeEdit* e : {m_from, m_to}) {
        e->setDisplayFormat(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
        e->setCalendarPopup(true);
        e->setEnabled(false);
    }
    nameControl(m_from, tr("From"), tr("Readings that arrived at or after this time"));
    nameControl(m_to, tr("To"), tr("Readings that arrived at or before this time"));

    m_sensorList = new QListWidget(this);
    m_sensorList->setObjectName(QStringLiteral("sensors"));
    nameControl(m_sensorList, tr("Depths followed"), tr("Tick the sensors whose depth is drawn; Space ticks"));
    // Wide enough for a label such as "Sensor 12 · 34.50 m" without letting the list take the
    // plot's width.
    m_sensorList->setMaximumWidth(fontMetrics().averageCharWidth() * 26);
    auto* sensorLabel = new QLabel(tr("D&epths"), this);
    sensorLabel->setBuddy(m_sensorList);

    m_plot = newPlot(this, QStringLiteral("trendPlot"), tr("Trend plot"));
    // The plot's own axis rect serves as the X panel; each other panel gets a new rect in the
    // layout row given by its panel index.
    m_rects[PanelX] = m_plot->axisRect();
    auto* margins = new QCPMarginGroup(m_plot);
    const QSharedPointer<QCPAxisTickerDateTime> ticker = newTimeTicker();
    for (int p = 0; p < PanelCount; ++p) {
        if (p != PanelX) {
            m_rects[p] = new QCPAxisRect(m_plot);
            m_plot->plotLayout()->addElement(p, 0, m_rects[p]);
        }
        // The margin group aligns the left and right margins so the time axes line up across
        // panels whatever their value labels' widths.
        m_rects[p]->setMarginGroup(QCP::msLeft | QCP::msRight, margins);
        m_rects[p]->axis(QCPAxis::atBottom)->setTicker(ticker);
        m_rects[p]->axis(QCPAxis::atLeft)->setLabel(tr("%1 (mm)").arg(componentName(Component(p))));
        // Drag and zoom act on time only; value ranges are set by draw.
        m_rects[p]->setRangeDrag(Qt::Horizontal);
        m_rects[p]->setRangeZoom(Qt::Horizontal);
    }
    m_rects[PanelX]->insetLayout()->setInsetAlignment(0, Qt::AlignTop | Qt::AlignLeft);
    // One time axis: what one panel is dragged or zoomed to, the others follow.
    for (int p = PanelY; p < PanelCount; ++p)
        linkRanges(m_rects[PanelX]->axis(QCPAxis::atBottom), m_rects[p]->axis(QCPAxis::atBottom), nullptr);
    m_sameScale = newSameScaleBox(this);
    linkRanges(m_rects[PanelX]->axis(QCPAxis::atLeft), m_rects[PanelY]->axis(QCPAxis::atLeft), m_sameScale);

    // Eight columns: sensor, depth, then the X, Y and resultant rates over one day and over seven
    // days, in the order fillRates fills them.
    m_rates = new QTableWidget(0, 8, this);
    m_rates->setObjectName(QStringLiteral("rates"));
    nameControl(m_rates, tr("Rates"), tr("Rate of each depth in mm per day over the last day and the last week; "
                                         "the chosen row's trend goes to CSV"));
    m_rates->setHorizontalHeaderLabels({tr("Sensor"), tr("Depth m"), tr("X/day\n(1 d)"), tr("Y/day\n(1 d)"),
                                        tr("R/day\n(1 d)"), tr("X/day\n(7 d)"), tr("Y/day\n(7 d)"), tr("R/day\n(7 d)")});
    m_rates->verticalHeader()->setVisible(false);
    m_rates->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_rates->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_rates->setSelectionMode(QAbstractItemView::SingleSelection);
    m_rates->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
    m_rates->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff); // fitRates() makes room for every column
    m_rates->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);

    m_statusLabel = newStatusLabel(this);
    m_export = new ExportButtons(
        *m_plot, m_context, [this] { return csv(); }, [this] { return titleBlock(); }, QStringLiteral("trend"), this);

    auto* top = new QHBoxLayout;
    top->addWidget(m_picker, 1);
    top->addWidget(spanLabel);
    top->addWidget(m_span);
    top->addWidget(m_from);
    top->addWidget(m_to);
    auto* side = new QVBoxLayout;
    side->addWidget(sensorLabel);
    side->addWidget(m_sensorList, 1);
    // The rates under the plot, as wide as their columns: beside it they would leave the plot
    // no room on a small screen.
    auto* rates = new QHBoxLayout;
    rates->addWidget(m_rates);
    rates->addStretch(1);
    auto* plotAndRates = new QVBoxLayout;
    plotAndRates->addWidget(m_plot, 1);
    plotAndRates->addLayout(rates);
    auto* middle = new QHBoxLayout;
    middle->addLayout(side);
    middle->addLayout(plotAndRates, 1);
    auto* bottom = new QHBoxLayout;
    bottom->addWidget(m_statusLabel, 1);
    bottom->addWidget(m_sameScale);
    bottom->addWidget(m_export);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(top);
    layout->addWidget(m_chain);
    layout->addLayout(middle, 1);
    layout->addLayout(bottom);

    chainTabOrder({m_picker->boreholeBox(), m_picker->dtuBox(), m_span, m_from, m_to, m_chain->reverseBox(),
                   m_chain->fixedBox(), m_chain->baseBox(), m_chain->baseChoice(), m_chain->baseTime(),
                   m_chain->useButton(), m_chain->clearButton(), m_sensorList, m_rates, m_sameScale,
                   m_export->pngButton(), m_export->pdfButton(), m_export->csvButton()});

    connect(m_picker, &BoreholePicker::changed, this, [this] {
        // The chain learns the new borehole first, so that fillSensorList's profile uses its chain
        // options.
        m_chain->setBorehole(m_picker->borehole());
        fillSensorList();
        refresh();
    });
    connect(m_chain, &ChainControls::changed, this, [this] {
        fillSensorList(); // depths move with the chain's order
        refresh();
    });
    connect(m_span, &QComboBox::currentIndexChanged, this, [this] {
        const bool custom = Span(m_span->currentData().toInt()) == Span::Custom;
        m_from->setEnabled(custom);
        m_to->setEnabled(custom);
        refresh();
    });
    for (QDateTimeEdit* e : {m_from, m_to})
        connect(e, &QDateTimeEdit::editingFinished, this, &TrendWindow::refresh);
    connect(m_sensorList, &QListWidget::itemChanged, this, &TrendWindow::refresh);
    connect(m_sameScale, &QCheckBox::toggled, this, &TrendWindow::draw);
    // Picking a row chooses the sensor whose trend the CSV export writes. fillRates blocks the
    // table's signals while it refills, so only the user's moves get here.
    connect(m_rates, &QTableWidget::currentCellChanged, this, [this](int row) {
        if (row >= 0 && size_t(row) < m_series.size())
            m_csvSensor = m_series[size_t(row)].sensor;
    });
}

// One tickable line per sensor of the latest reading, in chain order, labelled with the depth
// its cumulative value belongs to. Ticks survive a refill by sensor number.
void TrendWindow::fillSensorList()
{
    // Ticks are read before the list is cleared so they carry over by sensor number; when none are
    // ticked, the first row of the profile is ticked.
    QList<int> chosen = sensors();
    const std::optional<Borehole> b = m_picker->borehole();
    const std::optional<ReceivedReport> latest = b ? m_source.latestReport(*b, kLatest, m_picker->dtu()) : std::nullopt;
    // Signals are blocked so the refill does not trigger one refresh per item; each caller
    // refreshes afterwards.
    const QSignalBlocker block(m_sensorList);
    m_sensorList->clear();
    if (!latest)
        return;
    // Computed without a base: only its sensors and depths in chain order are used here.
    const Profile p = computeProfile(*latest, nullptr, m_chain->options());
    if (chosen.isEmpty() && !p.rows.empty())
        chosen.append(p.rows.front().sensor); // the top of the chain moves most against a fixed bottom
    for (const ProfileRow& r : p.rows) {
        auto* item = new QListWidgetItem(tr("Sensor %1 · %2 m").arg(r.sensor).arg(r.cumDepthM(), 0, 'f', 2), m_sensorList);
        item->setData(Qt::UserRole, r.sensor);
        // The depth is kept with the item so recompute can label the series without recomputing
        // the profile.
        item->setData(Qt::UserRole + 1, r.cumDepthM());
        item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsUserCheckable);
        item->setCheckState(chosen.contains(r.sensor) ? Qt::Checked : Qt::Unchecked);
    }
    m_sensorList->setCurrentRow(0);
}

bool TrendWindow::setBorehole(const Borehole& borehole, const QString& dtu)
{
    return m_picker->select(borehole, dtu);
}

void TrendWindow::setSensors(const QList<int>& sensors)
{
    {
        // Blocked so that ticking several items costs one refresh at the end. Sensor numbers not
        // in the list are ignored.
        const QSignalBlocker block(m_sensorList);
        for (int i = 0; i < m_sensorList->count(); ++i) {
            QListWidgetItem* item = m_sensorList->item(i);
            item->setCheckState(sensors.contains(item->data(Qt::UserRole).toInt()) ? Qt::Checked : Qt::Unchecked);
        }
    }
    refresh();
}

QList<int> TrendWindow::sensors() const
{
    QList<int> out;
    for (int i = 0; i < m_sensorList->count(); ++i)
        if (m_sensorList->item(i)->checkState() == Qt::Checked)
            out.append(m_sensorList->item(i)->data(Qt::UserRole).toInt());
    return out;
}

void TrendWindow::setSpan(Span span)
{
    // Changing the index emits currentIndexChanged, whose handler enables the date fields as
    // needed and refreshes; choosing the index already shown emits nothing.
    m_span->setCurrentIndex(m_span->findData(int(span)));
}

void TrendWindow::setCustomSpan(qint64 fromMs, qint64 toMs)
{
    m_from->setDateTime(QDateTime::fromMSecsSinceEpoch(fromMs, Qt::LocalTime));
    m_to->setDateTime(QDateTime::fromMSecsSinceEpoch(toMs, Qt::LocalTime));
    // When Custom is already chosen, the index does not change and nothing would refresh, so
    // refresh is called here; otherwise setSpan's index change refreshes.
    if (Span(m_span->currentData().toInt()) == Span::Custom)
        refresh();
    else
        setSpan(Span::Custom);
}

void TrendWindow::setChain(const ChainOptions& options)
{
    m_chain->setOptions(options);
}

void TrendWindow::setBase(std::optional<qint64> atMs)
{
    // With no time given, the chain falls back to absolute values with no base.
    if (atMs)
        m_chain->chooseBase(*atMs);
    else
        m_chain->setBaseMode(ChainControls::BaseMode::Absolute);
}

void TrendWindow::useBaseInForce()
{
    m_chain->setBaseMode(ChainControls::BaseMode::InForce);
}

void TrendWindow::setSameScale(bool same)
{
    m_sameScale->setChecked(same);
}

void TrendWindow::setCsvSensor(int sensor)
{
    m_csvSensor = sensor;
}

std::pair<qint64, qint64> TrendWindow::range() const
{
    const Span span = Span(m_span->currentData().toInt());
    // Custom takes both ends from the date fields; a fixed span runs from now minus its length,
    // for example now minus seven days for a week.
    if (span == Span::Custom)
        return {m_from->dateTime().toMSecsSinceEpoch(), m_to->dateTime().toMSecsSinceEpoch()};
    if (span == Span::All)
        return {kEarliest, kLatest};
    // Open at the end, so reports that arrive later join the span.
    return {m_context.clock().toMSecsSinceEpoch() - spanMs(span), kLatest};
}

const std::vector<TrendPoint>& TrendWindow::trend(int sensor) const
{
    // A static empty vector lets a sensor that is not drawn be answered by reference.
    static const std::vector<TrendPoint> none;
    for (const Series& s : m_series)
        if (s.sensor == sensor)
            return s.points;
    return none;
}

void TrendWindow::refresh()
{
    // A full recompute and drawing, after which m_redraw is told that this pass ran.
    recompute();
    draw();
    m_redraw.ranNow();
}

void TrendWindow::recompute()
{
    // Every piece of incremental state is reset; setting m_lastMs back to kEarliest makes the next
    // appendNew read with the lead-in.
    m_series.clear();
    m_base.reset();
    m_baseMissing = false;
    m_lastMs = kEarliest;
    m_known.clear();
    const std::optional<Borehole> b = m_picker->borehole();
    if (!b) {
        m_status = tr("No readings yet.");
        return;
    }
    const ChainControls::Base chosen = m_chain->base();
    m_baseSource = chosen.source;
    m_base = chosen.report;
    m_baseText = chosen.text;
    // A relative base that cannot be found draws nothing and sets m_baseMissing, so the next
    // deferred redraw recomputes instead of appending.
    if (!chosen.absolute && !m_base) {
        m_baseMissing = true;
        m_status = tr("Nothing drawn: %1.").arg(chosen.text);
        return;
    }
    // Series follow the list's order, which is chain order, and take the depth stored with each
    // item.
    for (int i = 0; i < m_sensorList->count(); ++i) {
        const QListWidgetItem* item = m_sensorList->item(i);
        if (item->checkState() == Qt::Checked)
            m_series.push_back({item->data(Qt::UserRole).toInt(), item->data(Qt::UserRole + 1).toDouble(), {}});
    }
    appendNew();
}

// Takes in the reports that arrived after the last one taken, and lets the oldest fall out
// of a span that ends now: a live update costs the new reports, not the whole span.
void TrendWindow::appendNew()
{
    const std::optional<Borehole> b = m_picker->borehole();
    if (!b)
        return;
    const auto [from, to] = range();
    // The first read takes the span before `from` too, whose readings an estimate may take;
    // every DTU's, as an estimate is the borehole's. Later reads carry them forward.
    const std::vector<ReceivedReport> reports = m_lastMs == kEarliest
        ? reportsWithLeadIn(m_source, *b, from, to)
        : m_source.reports(*b, std::max(from, m_lastMs + 1), to);
    // Each profile is computed against the chosen base, or against none when the base is absolute.
    const ProfileCalculator profileOf(m_base ? &*m_base : nullptr, m_chain->options());
    const QString dtu = m_picker->dtu();
    for (const ReceivedReport& r : reports) {
        // Lead-in reports before `from`, and other DTUs' reports, give no point but still feed
        // m_known and advance m_lastMs.
        if (r.receivedMs >= from && (dtu.isEmpty() || r.dtu == dtu)) {
            const Profile p = profileOf(r, &m_known);
            for (Series& s : m_series)
                s.points.push_back(trendPointOf(p, s.sensor));
        }
        m_known.take(r);
        m_lastMs = std::max(m_lastMs, r.receivedMs);
    }
    for (Series& s : m_series)
        std::erase_if(s.points, [from = from](const TrendPoint& p) { return p.ms < from; });
    // Every series gets one point per report taken, so the first series' count stands for all of
    // them.
    const size_t count = m_series.empty() ? 0 : m_series.front().points.size();
    m_status = tr("%n reading(s)", nullptr, int(count)) + u' ' + m_baseText + u'.';
    if (m_series.empty())
        m_status = tr("Tick a depth to follow.");
}

void TrendWindow::draw()
{
    m_plot->clearPlottables();
    // One graph and one hollow-point graph per series and panel, rebuilt from scratch on each
    // drawing.
    m_graphs.assign(m_series.size(), {});
    m_estimates.assign(m_series.size(), {});
    double first = std::numeric_limits<double>::max();
    double last = std::numeric_limits<double>::lowest();
    for (size_t i = 0; i < m_series.size(); ++i) {
        const Series& s = m_series[i];
        QVector<double> keys;
        keys.reserve(qsizetype(s.points.size()));
        for (const TrendPoint& p : s.points)
            keys.append(double(p.ms) / 1000.0);
        if (!keys.isEmpty()) {
            first = std::min(first, keys.front());
            last = std::max(last, keys.back());
        }
        for (int panel = 0; panel < PanelCount; ++panel) {
            QCPAxisRect* rect = m_rects[panel];
            QCPGraph* g = m_plot->addGraph(rect->axis(QCPAxis::atBottom), rect->axis(QCPAxis::atLeft));
            g->setPen(QPen(curveColour(int(i)), 1.0));
            g->setName(tr("Sensor %1 · %2 m").arg(s.sensor).arg(s.depthM, 0, 'f', 2));
            // Only the X panel's graph joins the legend, so each sensor is listed once.
            if (panel != PanelX)
                g->removeFromLegend();
            QVector<double> values;
            values.reserve(keys.size());
            QVector<double> estimatedKeys, estimatedValues;
            for (qsizetype k = 0; k < keys.size(); ++k) {
                const TrendPoint& p = s.points[size_t(k)];
                values.append(p.value(Component(panel))); // unknown: NaN, a gap
                if (p.estimated) {
                    estimatedKeys.append(keys[k]);
                    estimatedValues.append(values.back());
                }
            }
            g->setData(keys, values, true);
            // The estimated points over the line, hollow: few, so a year of points stays a line.
            QCPGraph* hollow = m_plot->addGraph(rect->axis(QCPAxis::atBottom), rect->axis(QCPAxis::atLeft));
            hollow->setLineStyle(QCPGraph::lsNone);
            hollow->setScatterStyle(QCPScatterStyle(QCPScatterStyle::ssCircle, curveColour(int(i)), Qt::white, 6));
            hollow->removeFromLegend();
            hollow->setData(estimatedKeys, estimatedValues, true);
            m_graphs[i][size_t(panel)] = g;
            m_estimates[i][size_t(panel)] = hollow;
        }
    }
    std::optional<QCPRange> values[PanelCount];
    for (int p = 0; p < PanelCount; ++p) {
        QCPAxisRect* rect = m_rects[p];
        // first <= last only when some point exists. The range is at least 60 seconds wide, so a
        // single point at t is shown on [t, t + 60] rather than on an empty range.
        if (first <= last)
            rect->axis(QCPAxis::atBottom)->setRange(first, std::max(last, first + 60));
        for (QCPGraph* g : rect->graphs()) {
            bool ok = false;
            const QCPRange r = g->getValueRange(ok);
            if (ok)
                values[p] = values[p] ? QCPRange(std::min(values[p]->lower, r.lower), std::max(values[p]->upper, r.upper)) : r;
        }
    }
    // With the box ticked, the X and Y panels share the union of both ranges so their
    // displacements compare directly.
    if (m_sameScale->isChecked() && values[PanelX] && values[PanelY])
        values[PanelX] = values[PanelY] = QCPRange(std::min(values[PanelX]->lower, values[PanelY]->lower),
                                                   std::max(values[PanelX]->upper, values[PanelY]->upper));
    for (int p = 0; p < PanelCount; ++p) {
        const std::optional<QCPRange>& v = values[p];
        // The margin is 8% of the span, at least 0.5 mm: values from 2 to 12 give a margin of 0.8
        // and an axis from 1.2 to 12.8. A panel with no values shows -1 to 1.
        const double margin = v ? std::max(0.5, v->size() * 0.08) : 1.0;
        m_rects[p]->axis(QCPAxis::atLeft)->setRange(v ? v->lower - margin : -1, v ? v->upper + margin : 1);
    }
    fillRates();
    setCaption(m_statusLabel, m_status, tr("Status"));
    // A queued replot merges with other replots requested in the same pass of the event loop.
    m_plot->replot(QCustomPlot::rpQueuedReplot);
    emit redrawn();
}

void TrendWindow::fillRates()
{
    const QSignalBlocker block(m_rates);
    m_rates->setRowCount(int(m_series.size()));
    // Row 0 stays chosen when the CSV sensor is no longer drawn, and m_csvSensor then follows it
    // below.
    int csvRow = 0;
    for (size_t i = 0; i < m_series.size(); ++i) {
        const Series& s = m_series[i];
        const int row = int(i);
        if (s.sensor == m_csvSensor)
            csvRow = row;
        auto cell = [&](int column, const QString& text) {
            auto* item = new QTableWidgetItem(text);
            item->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
            m_rates->setItem(row, column, item);
        };
        cell(0, QString::number(s.sensor));
        // The colour matches the curve drawn for the same index in draw.
        m_rates->item(row, 0)->setForeground(curveColour(row));
        cell(1, QString::number(s.depthM, 'f', 2));
        int column = 2;
        for (qint64 span : {kMsPerDay, 7 * kMsPerDay})
            for (Component v : {Component::X, Component::Y, Component::Resultant}) {
                const double rate = recentRateMmPerDay(s.points, v, span);
                // A rate that cannot be worked out shows as a dash.
                cell(column++, isKnown(rate) ? QString::fromLatin1(fixed3(rate)) : QStringLiteral("—"));
            }
    }
    if (!m_series.empty()) {
        m_csvSensor = m_series[size_t(csvRow)].sensor;
        m_rates->setCurrentCell(csvRow, 0);
    }
    fitRates();
}

// The table is as wide as its columns, never cut, and as high as its rows up to a few; more
// depths scroll.
void TrendWindow::fitRates()
{
    constexpr int kRowsShown = 5;
    QHeaderView* header = m_rates->horizontalHeader();
    int width = 2 * m_rates->frameWidth();
    for (int c = 0; c < m_rates->columnCount(); ++c)
        width += std::max(header->sectionSizeHint(c), static_cast<const QAbstractItemView*>(m_rates)->sizeHintForColumn(c));
    width += m_rates->verticalScrollBar()->sizeHint().width(); // room for it when the depths outgrow the height
    // Between one and five rows high: eight depths show five rows and scroll the rest, and an
    // empty table still keeps one row of height.
    const int rows = std::clamp(m_rates->rowCount(), 1, kRowsShown);
    const int height = 2 * m_rates->frameWidth() + header->sizeHint().height()
        + rows * m_rates->verticalHeader()->defaultSectionSize();
    m_rates->setFixedSize(width, height);
}

TitleBlock TrendWindow::titleBlock() const
{
    TitleBlock block;
    block.view = tr("Displacement trend");
    block.station = m_context.station;
    block.borehole = m_picker->borehole();
    block.dtu = m_picker->dtu();
    block.chain = m_chain->options();
    if (m_base) {
        // The base is described by the time of its report.
        block.base = tr("the report of %1").arg(localTimeText(m_base->receivedMs));
        block.baseSource = m_baseSource;
    }
    QStringList depths;
    for (const Series& s : m_series)
        depths.append(tr("sensor %1 at %2 m").arg(s.sensor).arg(s.depthM, 0, 'f', 2));
    // The dates and report count come from the first series, since every series holds the same
    // reports.
    const std::vector<TrendPoint>* points = m_series.empty() ? nullptr : &m_series.front().points;
    if (points && !points->empty())
        block.dates = tr("%1 to %2, %3; %4")
                          .arg(localTimeText(points->front().ms), localTimeText(points->back().ms),
                               points->size() == 1 ? tr("1 report") : tr("%1 reports").arg(points->size()),
                               depths.join(QStringLiteral(", ")));
    block.madeMs = m_context.clock().toMSecsSinceEpoch();
    return block;
}

QCPGraph* TrendWindow::graph(int sensor, Panel panel) const
{
    // Both vectors are bounds-checked because m_graphs is rebuilt only by draw, so after a
    // recompute they can differ in size from m_series.
    for (size_t i = 0; i < m_series.size() && i < m_graphs.size(); ++i)
        if (m_series[i].sensor == sensor)
            return m_graphs[i][panel];
    return nullptr;
}

QCPGraph* TrendWindow::estimatedGraph(int sensor, Panel panel) const
{
    for (size_t i = 0; i < m_series.size() && i < m_estimates.size(); ++i)
        if (m_series[i].sensor == sensor)
            return m_estimates[i][panel];
    return nullptr;
}

QByteArray TrendWindow::csv() const
{
    // The CSV holds the chosen sensor's trend, else the first series', else nothing when no depth
    // is drawn.
    for (const Series& s : m_series)
        if (s.sensor == m_csvSensor)
            return trendCsv(s.points);
    return m_series.empty() ? QByteArray() : trendCsv(m_series.front().points);
}

void TrendWindow::reportArrived(const QString& collector, const QString& channel)
{
    // Reports for other boreholes are ignored; for this one, the redraw is requested from m_redraw
    // instead of being run here.
    if (m_picker->concerns({collector, channel}))
        m_redraw.request();
}

} // namespace kelvor
