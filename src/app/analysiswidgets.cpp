/*
 * Shared building blocks for the analysis windows: a redraw throttle, accessibility and tab-order
 * helpers, curve colours and time-axis labels for QCustomPlot, linked axis ranges, a borehole and
 * DTU picker over a ReadingSource, chain and base controls backed by a BaseKeeper, and export
 * buttons that write a plot under a title block. The picker and the chain controls block their
 * child widgets' signals while they change them from code, and emit their own changed signal
 * themselves. This way a window hears of each change it asked for or the operator made.
 * ExportButtons pulls the title, the CSV text and the plot through callbacks and references at
 * click time, so each file shows the window as it is then.
 */
#include "analysiswidgets.h"

#include "platform/clock.h"
#include "platform/isotime.h"
#include "platform/textfile.h"
#include "ui/controls.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDateTimeEdit>
#include <QDir>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QVBoxLayout>
#include <QImage>
#include <QLabel>
#include <QPdfWriter>
#include <QPushButton>
#include <QSet>
#include <QStandardPaths>
#include <qcustomplot.h>

namespace kelvor {

using namespace analysis;

// The single-shot timer runs the redraw and restarts the elapsed clock, so the next request is
// measured from this redraw.
RedrawCoalescer::RedrawCoalescer(std::function<void()> redraw, int minIntervalMs, QObject* parent)
    : QObject(parent)
    , m_redraw(std::move(redraw))
    , m_minIntervalMs(minIntervalMs)
{
    m_timer.setSingleShot(true);
    connect(&m_timer, &QTimer::timeout, this, [this] {
        m_sinceLast.start();
        m_redraw();
    });
}

// Limits redraws to one per minIntervalMs. With 500 ms and the last redraw 200 ms ago, the timer
// is set for 300 ms; with the last one 600 ms ago, the wait clamps to 0 and the redraw runs on the
// next event-loop turn.
void RedrawCoalescer::request()
{
    if (m_timer.isActive())
        return; // the redraw already due will show this report too
    // Before the first redraw the elapsed clock is invalid, so the full interval counts as elapsed
    // and the first request fires at once.
    const qint64 since = m_sinceLast.isValid() ? m_sinceLast.elapsed() : m_minIntervalMs;
    m_timer.start(static_cast<int>(std::max<qint64>(0, m_minIntervalMs - since)));
}

// For an owner that redrew directly: the pending timer is dropped and the interval starts again
// from now.
void RedrawCoalescer::ranNow()
{
    m_timer.stop();
    m_sinceLast.start();
}

// An empty description leaves both the accessible description and the tooltip as they were; a
// non-empty one becomes both.
void nameControl(QWidget* widget, const QString& name, const QString& description)
{
    widget->setAccessibleName(name);
    if (!description.isEmpty()) {
        widget->setAccessibleDescription(description);
        widget->setToolTip(description);
    }
}

// Each widget is followed in tab order by the next one in the list; a list of fewer than two
// widgets sets nothing.
void chainTabOrder(const QList<QWidget*>& widgets)
{
    for (qsizetype i = 1; i < widgets.size(); ++i)
        QWidget::setTabOrder(widgets[i - 1], widgets[i]);
}

QColor curveColour(int n)
{
    // Ten colours that stay apart on white, none of them red, orange, amber or grey: those
    // belong to the alarm levels, whose limit lines are drawn among the curves.
    static const QRgb colours[kCurveColours] = {0x1f77b4, 0x2ca02c, 0x9467bd, 0x17becf, 0xe377c2,
                                                0x5b8c00, 0x393b79, 0x00796b, 0x7b4173, 0x6b6ecf};
    // The index wraps, so curve 10 reuses curve 0's colour.
    return QColor(colours[static_cast<size_t>(n) % std::size(colours)]);
}

// Labels are chosen for all ticks together, not each on its own, so that every label on an axis
// has the same format.
QStringList timeTickLabels(const QVector<double>& seconds)
{
    // The least detail that shows every tick exactly; ticks a nice step apart then differ.
    // Steps below a second may be 2.5 s or 0.2 s: as many decimals as they take.
    enum Detail { Date, Minutes, Seconds, Tenths, Hundredths, Milliseconds };
    Detail detail = Date;
    std::vector<QDateTime> times;
    times.reserve(size_t(seconds.size()));
    for (const double s : seconds) {
        // Rounding to whole milliseconds first keeps floating-point error, such as 1.9999999 s,
        // from reading as a 999 ms part.
        const qint64 ms = qRound64(s * 1000.0);
        const QDateTime t = QDateTime::fromMSecsSinceEpoch(ms, Qt::LocalTime);
        times.push_back(t);
        // The double modulo keeps the sub-second part in 0..999 before the epoch too, where %
        // alone gives a negative remainder.
        const int part = int(((ms % 1000) + 1000) % 1000);
        // Each tick can only raise the detail. For example, with ticks at 12:00:00.250 and
        // 12:00:00.500: 250 has a non-zero hundredths digit and asks for Hundredths, 500 asks only
        // for Tenths, and the axis ends at Hundredths.
        if (part % 10 != 0)
            detail = Milliseconds;
        else if (part % 100 != 0)
            detail = std::max(detail, Hundredths);
        else if (part != 0)
            detail = std::max(detail, Tenths);
        else if (t.time().second() != 0)
            detail = std::max(detail, Seconds);
        else if (t.time() != QTime(0, 0))
            detail = std::max(detail, Minutes);
    }
    QStringList labels;
    labels.reserve(seconds.size());
    for (const QDateTime& t : times) {
        QString label = t.toString(detail == Date ? QStringLiteral("yyyy-MM-dd")
                                   : detail == Minutes ? QStringLiteral("yyyy-MM-dd\nHH:mm")
                                                       : QStringLiteral("yyyy-MM-dd\nHH:mm:ss"));
        // The number of decimals is detail minus Seconds: 1 for Tenths, 2 for Hundredths, 3 for
        // Milliseconds. At Hundredths, "zzz" of 250 ms is cut to ".25".
        if (detail >= Tenths)
            label += u'.' + t.toString(QStringLiteral("zzz")).left(detail - Seconds);
        labels.append(label);
    }
    // Local time repeats an hour when the clocks go back: the offset tells the two apart.
    if (QSet<QString>(labels.cbegin(), labels.cend()).size() != labels.size()) {
        for (size_t i = 0; i < times.size(); ++i) {
            // The offset is in minutes and is printed as ±HH:MM; for example, 60 becomes " +01:00"
            // and -90 becomes " -01:30". Every label gets it, not only the duplicated ones, so the
            // axis keeps one format.
            const int offset = times[i].offsetFromUtc() / 60;
            labels[qsizetype(i)] += QStringLiteral(" %1%2:%3")
                                        .arg(offset < 0 ? u'-' : u'+')
                                        .arg(std::abs(offset) / 60, 2, 10, QLatin1Char('0'))
                                        .arg(std::abs(offset) % 60, 2, 10, QLatin1Char('0'));
        }
    }
    return labels;
}

namespace {

// Replaces QCustomPlot's own date labels with timeTickLabels, which needs all ticks at once. The
// locale, format character and precision are ignored.
class TimeTicker : public QCPAxisTickerDateTime {
protected:
    QVector<QString> createLabelVector(const QVector<double>& ticks, const QLocale&, QChar, int) override
    {
        return timeTickLabels(ticks);
    }
};

} // namespace

QSharedPointer<QCPAxisTickerDateTime> newTimeTicker()
{
    QSharedPointer<QCPAxisTickerDateTime> ticker(new TimeTicker);
    // Ticks are placed in local time, which matches the Qt::LocalTime the labels are built in.
    ticker->setDateTimeSpec(Qt::LocalTime);
    return ticker;
}

// Each axis copies the other's range while same is null or ticked. When it is unticked, the two
// axes pan and zoom on their own.
void linkRanges(QCPAxis* a, QCPAxis* b, const QCheckBox* same)
{
    // Setting the range it already has signals nothing: the pair does not ring.
    auto follow = [same](QCPAxis* to) {
        return [same, to](const QCPRange& range) {
            if (!same || same->isChecked())
                to->setRange(range);
        };
    };
    QObject::connect(a, qOverload<const QCPRange&>(&QCPAxis::rangeChanged), b, follow(b));
    QObject::connect(b, qOverload<const QCPRange&>(&QCPAxis::rangeChanged), a, follow(a));
}

// Starts ticked, so the X and Y axes are linked until the operator unticks the box; "&m" makes
// Alt+M its shortcut.
QCheckBox* newSameScaleBox(QWidget* parent)
{
    auto* box = new QCheckBox(QObject::tr("Sa&me scale for X and Y"), parent);
    box->setObjectName(QStringLiteral("sameScale"));
    box->setChecked(true);
    nameControl(box, QObject::tr("Same scale for X and Y"),
                QObject::tr("Draw X and Y at one scale, so that noise on one does not look like the movement of the other; "
                            "the resultant keeps its own"));
    return box;
}

QCustomPlot* newPlot(QWidget* parent, const QString& objectName, const QString& accessibleName)
{
    auto* plot = new QCustomPlot(parent);
    plot->setObjectName(objectName);
    plot->setAccessibleName(accessibleName);
    plot->setMinimumSize(360, 260); // small screens too: the window grows it
    // The plot takes no keyboard focus, so Tab moves only among the controls.
    plot->setFocusPolicy(Qt::NoFocus);
    plot->setInteractions(QCP::iRangeDrag | QCP::iRangeZoom);
    plot->legend->setVisible(true);
    // The parent is dereferenced here, so it must not be null.
    plot->legend->setFont(parent->font());
    return plot;
}

QLabel* newStatusLabel(QWidget* parent)
{
    auto* label = new QLabel(parent);
    label->setObjectName(QStringLiteral("status"));
    label->setAccessibleName(QObject::tr("Status"));
    label->setWordWrap(true);
    return label;
}

// Any value other than X or Y, Resultant included, falls through to "Resultant", so the function
// always returns a name.
QString componentName(Component component)
{
    switch (component) {
    case Component::X:
        return QObject::tr("X");
    case Component::Y:
        return QObject::tr("Y");
    case Component::Resultant:
        break;
    }
    return QObject::tr("Resultant");
}

// Any value other than LevelsFile or Stored, Initial included, falls through to "initial reading".
QString baseOriginText(BaseOrigin origin)
{
    switch (origin) {
    case BaseOrigin::LevelsFile:
        return QObject::tr("from alarms.json");
    case BaseOrigin::Stored:
        return QObject::tr("stored");
    case BaseOrigin::Initial:
        break;
    }
    return QObject::tr("initial reading");
}

// reload runs before the signals are connected, so filling the boxes for the first time emits no
// changed.
BoreholePicker::BoreholePicker(ReadingSource& source, QWidget* parent)
    : QWidget(parent)
    , m_source(source)
    , m_borehole(new QComboBox(this))
    , m_dtu(new QComboBox(this))
{
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* boreholeLabel = new QLabel(tr("&Borehole"), this);
    boreholeLabel->setBuddy(m_borehole);
    auto* dtuLabel = new QLabel(tr("&DTU"), this);
    dtuLabel->setBuddy(m_dtu);
    layout->addWidget(boreholeLabel);
    layout->addWidget(m_borehole, 1);
    layout->addWidget(dtuLabel);
    layout->addWidget(m_dtu);
    m_borehole->setObjectName(QStringLiteral("borehole"));
    m_dtu->setObjectName(QStringLiteral("dtu"));
    m_borehole->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    m_dtu->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    nameControl(m_borehole, tr("Borehole"), tr("The collector and channel whose readings are shown"));
    nameControl(m_dtu, tr("DTU"), tr("Only readings that came through this DTU, or any DTU"));
    reload();
    // The DTU list is refilled, and so reset to Any, before changed is emitted, so listeners read
    // a borehole and DTU that belong together.
    connect(m_borehole, &QComboBox::currentIndexChanged, this, [this] {
        fillDtus();
        emit changed();
    });
    connect(m_dtu, &QComboBox::currentIndexChanged, this, &BoreholePicker::changed);
}

// Rebuilds both boxes from the source and keeps the earlier borehole and DTU where they still
// exist. Otherwise it falls back to the first borehole, or to none when the list is empty, and to
// Any. Both boxes are blocked while they change, so reload emits no changed. It also clears the
// new-borehole flag that concerns sets.
void BoreholePicker::reload()
{
    // Read before the boxes are cleared, since clear resets their indexes.
    const std::optional<Borehole> chosen = borehole();
    const QString dtuChosen = dtu();
    const QSignalBlocker blockB(m_borehole);
    m_newBorehole = false;
    m_boreholes = m_source.boreholes();
    m_borehole->clear();
    for (const BoreholeInfo& b : m_boreholes)
        m_borehole->addItem(tr("%1 · %2").arg(b.borehole.collector, b.borehole.channel));
    int index = 0;
    for (size_t i = 0; chosen && i < m_boreholes.size(); ++i)
        if (m_boreholes[i].borehole == *chosen)
            index = static_cast<int>(i);
    // An empty list leaves index -1, which borehole() reports as no borehole.
    m_borehole->setCurrentIndex(m_boreholes.empty() ? -1 : index);
    fillDtus();
    const QSignalBlocker blockD(m_dtu);
    // A DTU that the new borehole does not list gives -1 here, and Any stays chosen.
    if (const int d = m_dtu->findData(dtuChosen); d >= 0)
        m_dtu->setCurrentIndex(d);
}

// Any is always item 0, with empty data; that empty string is what dtu() returns for it. Each
// other item's data holds the DTU name.
void BoreholePicker::fillDtus()
{
    const QSignalBlocker block(m_dtu);
    m_dtu->clear();
    m_dtu->addItem(tr("Any"), QString());
    const int i = m_borehole->currentIndex();
    // The bounds check also covers index -1, when no borehole is chosen; only Any is listed then.
    if (i >= 0 && i < static_cast<int>(m_boreholes.size()))
        for (const QString& name : m_boreholes[static_cast<size_t>(i)].dtus)
            m_dtu->addItem(name, name);
}

bool BoreholePicker::knows(const Borehole& borehole) const
{
    return std::any_of(m_boreholes.begin(), m_boreholes.end(),
                       [&](const BoreholeInfo& b) { return b.borehole == borehole; });
}

// Tells whether a report for the borehole concerns this picker. Once an unknown borehole has been
// seen, the flag stays set and every call returns true until a reload clears it.
bool BoreholePicker::concerns(const Borehole& borehole)
{
    if (!knows(borehole))
        m_newBorehole = true;
    return m_newBorehole || this->borehole() == borehole;
}

// With the picker's own signals blocked as well, this reload emits no changed even while it
// refills the boxes.
void BoreholePicker::reloadIfNew()
{
    if (!m_newBorehole)
        return;
    const QSignalBlocker block(this);
    reload(); // the choice stays
}

// No borehole when the box is empty or its index is out of range.
std::optional<Borehole> BoreholePicker::borehole() const
{
    const int i = m_borehole->currentIndex();
    if (i < 0 || i >= static_cast<int>(m_boreholes.size()))
        return std::nullopt;
    return m_boreholes[static_cast<size_t>(i)].borehole;
}

QString BoreholePicker::dtu() const
{
    return m_dtu->currentData().toString();
}

// An unknown borehole forces a reload first, so one that reported only now can be found. False
// when it is still absent, with the choice left as the reload made it. A DTU that is not listed
// falls back to Any, because findData's -1 is clamped to 0.
bool BoreholePicker::select(const Borehole& borehole, const QString& dtu)
{
    if (!knows(borehole))
        reload();
    for (size_t i = 0; i < m_boreholes.size(); ++i) {
        if (m_boreholes[i].borehole != borehole)
            continue;
        {
            const QSignalBlocker blockB(m_borehole);
            m_borehole->setCurrentIndex(static_cast<int>(i));
            fillDtus();
            const QSignalBlocker blockD(m_dtu);
            m_dtu->setCurrentIndex(std::max(0, m_dtu->findData(dtu)));
        }
        // Emitted once, after both boxes are set and their blockers are gone, so listeners see the
        // final pair.
        emit changed();
        return true;
    }
    return false;
}

ChainControls::ChainControls(const ReadingSource& source, BaseKeeper& bases, WindowContext& context, QWidget* parent)
    : QWidget(parent)
    , m_source(source)
    , m_bases(bases)
    , m_context(context)
    , m_reverse(new QCheckBox(tr("Sensor 1 at the &bottom"), this))
    , m_fixed(new QComboBox(this))
    , m_base(new QCheckBox(tr("Against &base"), this))
    , m_choice(new QComboBox(this))
    , m_baseTime(new QDateTimeEdit(this))
    , m_use(new QPushButton(tr("&Use as base…"), this))
    , m_clear(new QPushButton(tr("C&lear stored base…"), this))
    , m_inForce(new QLabel(this))
{
    // Two rows: the chain, then the base, so that the windows fit a small screen.
    auto* rows = new QVBoxLayout(this);
    rows->setContentsMargins(0, 0, 0, 0);
    auto* layout = new QHBoxLayout;
    auto* baseRow = new QHBoxLayout;
    rows->addLayout(layout);
    rows->addLayout(baseRow);
    auto* fixedLabel = new QLabel(tr("&Fixed end"), this);
    fixedLabel->setBuddy(m_fixed);
    // The item data holds the FixedEnd value, which options() reads back.
    m_fixed->addItem(tr("Bottom"), int(FixedEnd::Bottom));
    m_fixed->addItem(tr("Top"), int(FixedEnd::Top));
    m_base->setChecked(true);
    m_choice->addItem(tr("In force"), int(BaseMode::InForce));
    m_choice->addItem(tr("Reading of"), int(BaseMode::Chosen));
    // A reading's arrival, never the clock: the box shows no time until a reading is picked.
    m_baseTime->setDisplayFormat(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    m_baseTime->setCalendarPopup(true);
    // The epoch is the minimum, and a value at the minimum shows as the special text, so the box
    // reads "—" until a reading is picked.
    m_baseTime->setMinimumDateTime(QDateTime::fromMSecsSinceEpoch(0, Qt::UTC));
    m_baseTime->setSpecialValueText(QStringLiteral("—")); // no made-up date before one is picked
    m_baseTime->setDateTime(m_baseTime->minimumDateTime());
    // Enabled only by showChoice, once a reading has been picked.
    m_baseTime->setEnabled(false);
    m_inForce->setObjectName(QStringLiteral("baseInForce"));
    m_inForce->setAccessibleName(tr("Base in force"));
    layout->addWidget(m_reverse);
    layout->addWidget(fixedLabel);
    layout->addWidget(m_fixed);
    layout->addStretch(1);
    baseRow->addWidget(m_base);
    baseRow->addWidget(m_choice);
    baseRow->addWidget(m_baseTime);
    baseRow->addWidget(m_use);
    baseRow->addWidget(m_clear);
    baseRow->addWidget(m_inForce, 1);
    m_reverse->setObjectName(QStringLiteral("reverse"));
    m_fixed->setObjectName(QStringLiteral("fixedEnd"));
    m_base->setObjectName(QStringLiteral("base"));
    m_choice->setObjectName(QStringLiteral("baseChoice"));
    m_baseTime->setObjectName(QStringLiteral("baseTime"));
    m_use->setObjectName(QStringLiteral("useAsBase"));
    m_clear->setObjectName(QStringLiteral("clearStoredBase"));
    nameControl(m_reverse, tr("Sensor 1 at the bottom"), tr("Reverse the chain: sensor 1 at the bottom of the borehole"));
    nameControl(m_fixed, tr("Fixed end"), tr("The end of the borehole that does not move; sums start there"));
    nameControl(m_base, tr("Against base"), tr("Show the change since the base reading instead of absolute deflections"));
    nameControl(m_choice, tr("Base"),
                tr("The borehole's base in force (alarms.json's, else the stored one, else its initial reading), or a "
                   "reading picked by its time"));
    nameControl(m_baseTime, tr("Base reading time"), tr("The base is the reading in force at this time"));
    nameControl(m_use, tr("Use as base"), tr("Store the picked reading as the borehole's base, for every view and the alarms"));
    nameControl(m_clear, tr("Clear stored base"), tr("Take the borehole's stored base away"));
    connect(m_reverse, &QCheckBox::toggled, this, &ChainControls::changed);
    connect(m_fixed, &QComboBox::currentIndexChanged, this, &ChainControls::changed);
    connect(m_base, &QCheckBox::toggled, this, [this] {
        showChoice();
        emit changed();
    });
    connect(m_choice, &QComboBox::currentIndexChanged, this, [this] {
        // When neither a base in force nor any reading exists, m_chosenMs stays empty and the time
        // box stays disabled.
        if (baseMode() == BaseMode::Chosen && !m_chosenMs) {
            // Start from the base in force, else the newest reading.
            const BaseInForce& current = inForce();
            const std::optional<ReceivedReport> latest =
                m_borehole ? m_source.latestReport(*m_borehole, kLatest) : std::nullopt;
            if (current.report)
                m_chosenMs = current.report->receivedMs;
            else if (latest)
                m_chosenMs = latest->receivedMs;
        }
        showChoice();
        emit changed();
    });
    // The typed time is snapped to a reading's arrival only when editing finishes, and only in
    // Chosen mode.
    connect(m_baseTime, &QDateTimeEdit::editingFinished, this, [this] {
        if (baseMode() != BaseMode::Chosen)
            return;
        snapChosen(m_baseTime->dateTime().toMSecsSinceEpoch());
        emit changed();
    });
    connect(m_use, &QPushButton::clicked, this, &ChainControls::useAsBase);
    connect(m_clear, &QPushButton::clicked, this, &ChainControls::clearStoredBase);
    // Changes for other boreholes are ignored. For this one, the chain boxes are reset only when
    // the setup's chain itself differs, so other setup changes keep the operator's chain settings;
    // changed is emitted either way.
    connect(&m_bases, &BaseKeeper::setupChanged, this, [this](const Borehole& borehole) {
        if (borehole != m_borehole)
            return;
        // alarms.json's chain changed: the view follows it.
        const BoreholeSetup setup = m_bases.setupOf(borehole);
        if (setup.chain != m_setupChain) {
            m_setupChain = setup.chain;
            const QSignalBlocker a(m_reverse);
            const QSignalBlocker b(m_fixed);
            const ChainOptions chain = setup.chain.value_or(ChainOptions{});
            m_reverse->setChecked(chain.reverse);
            m_fixed->setCurrentIndex(m_fixed->findData(int(chain.fixedEnd)));
        }
        emit changed();
    });
    showChoice();
}

// The same borehole is a no-op that keeps the pick. A different one drops the pick and calls
// forget on m_lookup. It loads the setup's chain, or defaults, and returns to the base in force.
// All changed boxes are blocked and nothing is emitted.
void ChainControls::setBorehole(const std::optional<Borehole>& borehole)
{
    if (borehole == m_borehole)
        return;
    m_borehole = borehole;
    m_chosenMs.reset();
    m_lookup.forget();
    m_setupChain = borehole ? m_bases.setupOf(*borehole).chain : std::nullopt;
    const ChainOptions chain = m_setupChain.value_or(ChainOptions{});
    const QSignalBlocker a(m_reverse);
    const QSignalBlocker b(m_fixed);
    const QSignalBlocker c(m_choice);
    m_reverse->setChecked(chain.reverse);
    m_fixed->setCurrentIndex(m_fixed->findData(int(chain.fixedEnd)));
    m_choice->setCurrentIndex(m_choice->findData(int(BaseMode::InForce)));
    showChoice();
}

ChainOptions ChainControls::options() const
{
    return {FixedEnd(m_fixed->currentData().toInt()), m_reverse->isChecked()};
}

void ChainControls::setOptions(const ChainOptions& options)
{
    {
        const QSignalBlocker a(m_reverse);
        const QSignalBlocker b(m_fixed);
        m_reverse->setChecked(options.reverse);
        m_fixed->setCurrentIndex(m_fixed->findData(int(options.fixedEnd)));
    }
    emit changed();
}

// An unticked "Against base" box overrides the choice box and gives Absolute.
ChainControls::BaseMode ChainControls::baseMode() const
{
    return m_base->isChecked() ? BaseMode(m_choice->currentData().toInt()) : BaseMode::Absolute;
}

// Absolute only unticks the box and leaves the choice as it was, so ticking it again brings that
// choice back. Changed is emitted once, after the boxes are set.
void ChainControls::setBaseMode(BaseMode mode)
{
    {
        const QSignalBlocker a(m_base);
        const QSignalBlocker b(m_choice);
        m_base->setChecked(mode != BaseMode::Absolute);
        if (mode != BaseMode::Absolute)
            m_choice->setCurrentIndex(m_choice->findData(int(mode)));
    }
    showChoice();
    emit changed();
}

// The time is snapped to a reading at or before atMs before the mode switches, so showChoice and
// changed already see the pick.
void ChainControls::chooseBase(qint64 atMs)
{
    snapChosen(atMs);
    setBaseMode(BaseMode::Chosen);
}

const BaseInForce& ChainControls::inForce()
{
    // Returned when there is no borehole, so callers always get a reference to read.
    static const BaseInForce none;
    return m_borehole ? m_lookup.get(m_source, *m_borehole, m_bases.setupOf(*m_borehole)) : none;
}

// Empty without a borehole or a pick. Otherwise it is whatever baseReport gives for the picked
// time, which may also be empty.
std::optional<ReceivedReport> ChainControls::chosenReport() const
{
    return m_borehole && m_chosenMs ? m_source.baseReport(*m_borehole, *m_chosenMs) : std::nullopt;
}

// The reading picked is one that arrived: the box moves to the arrival of the reading in force
// at the time typed (none before the first: the base is then missing, as on the command line).
void ChainControls::snapChosen(qint64 typedMs)
{
    const std::optional<ReceivedReport> r = m_borehole ? m_source.latestReport(*m_borehole, typedMs) : std::nullopt;
    // With no reading at or before the typed time, the typed time itself is kept, so base() can
    // name it in its missing-base text.
    m_chosenMs = r ? r->receivedMs : typedMs;
    showChoice();
}

// Brings the enabled states, the time box and the caption into line with the current state; the
// time box is blocked so that nothing is emitted. Use as base needs a pick that resolves to a
// report, and Clear needs a stored base.
void ChainControls::showChoice()
{
    const BaseMode mode = baseMode();
    m_choice->setEnabled(m_base->isChecked());
    m_baseTime->setEnabled(mode == BaseMode::Chosen && m_chosenMs.has_value());
    if (mode == BaseMode::Chosen && m_chosenMs) {
        const QSignalBlocker block(m_baseTime);
        m_baseTime->setDateTime(QDateTime::fromMSecsSinceEpoch(*m_chosenMs, Qt::LocalTime));
    }
    const BoreholeSetup setup = m_borehole ? m_bases.setupOf(*m_borehole) : BoreholeSetup{};
    m_use->setEnabled(mode == BaseMode::Chosen && chosenReport().has_value());
    m_clear->setEnabled(setup.storedBaseMs.has_value());
    QString text;
    if (m_borehole) {
        const BaseInForce& current = inForce();
        text = current.report ? tr("In force: %1 (%2)").arg(localTimeText(current.report->receivedMs), baseOriginText(current.origin))
                              : tr("In force: none (%1)").arg(baseOriginText(current.origin));
    }
    setCaption(m_inForce, text, tr("Base in force"));
}

// showChoice runs first, so the controls match the base returned. Absolute mode, or no borehole,
// gives absolute; Chosen gives the picked report or a text on why there is none; otherwise the
// base in force with its origin.
ChainControls::Base ChainControls::base()
{
    Base b;
    showChoice();
    const BaseMode mode = baseMode();
    if (mode == BaseMode::Absolute || !m_borehole) {
        b.absolute = true;
        b.text = tr("absolute deflections (no base reading)");
        return b;
    }
    if (mode == BaseMode::Chosen) {
        b.report = chosenReport();
        if (b.report) {
            b.text = tr("since the reading of %1 (picked)").arg(localTimeText(b.report->receivedMs));
            b.source = tr("picked in the window");
        }
        else if (m_chosenMs)
            b.text = tr("no reading of this borehole at or before the base time %1").arg(localTimeText(*m_chosenMs));
        else
            b.text = tr("no reading to take as the base");
        return b;
    }
    const BaseInForce& current = inForce();
    b.report = current.report;
    if (current.report) {
        b.source = baseOriginText(current.origin);
        b.text = tr("since the base reading of %1 (%2)").arg(localTimeText(current.report->receivedMs), baseOriginText(current.origin));
    } else if (current.origin == BaseOrigin::Initial) {
        b.text = tr("no base yet: no reading of this borehole has every sensor known. Pick a reading as its base, or "
                    "untick Against base");
    } else {
        b.text = tr("no reading of this borehole at or before its base time %1 (%2)")
                     .arg(localTimeText(*current.namedMs), baseOriginText(current.origin));
    }
    return b;
}

// False only when the operator cancels. A name that is empty after trimming is still accepted, but
// it is not remembered, so the last non-empty name stays on offer.
bool ChainControls::askOperator(const QString& question, QString* name)
{
    const std::optional<QString> answer =
        m_context.desktop.askText(window(), question + u'\n' + tr("Operator:"), m_context.operatorName);
    if (!answer)
        return false;
    *name = answer->trimmed();
    if (!name->isEmpty())
        m_context.operatorName = *name;
    return true;
}

// Does nothing without a borehole and a picked reading that resolves to a report. After a
// successful store the view goes back to the base in force; after a failure the error is shown and
// the mode stays.
void ChainControls::useAsBase()
{
    const std::optional<ReceivedReport> report = chosenReport();
    if (!m_borehole || !report)
        return;
    QString question = tr("Store the reading of %1 as the base of %2 · %3? Every view and the alarms take it from now on.")
                           .arg(localTimeText(report->receivedMs), m_borehole->collector, m_borehole->channel);
    // The note is added only when the levels name a base time for this borehole.
    if (m_bases.setupOf(*m_borehole).levelsBaseMs)
        question += u' ' + tr("alarms.json names this borehole's base, which stays in force over a stored one.");
    QString name;
    if (!askOperator(question, &name))
        return;
    QString error;
    if (!m_bases.storeBase(*m_borehole, report->receivedMs, name, &error)) {
        m_context.desktop.showMessage(window(), error, MessageIcon::Warning);
        return;
    }
    setBaseMode(BaseMode::InForce);
}

void ChainControls::clearStoredBase()
{
    if (!m_borehole)
        return;
    QString name;
    if (!askOperator(tr("Take the stored base of %1 · %2 away?").arg(m_borehole->collector, m_borehole->channel), &name))
        return;
    QString error;
    // Storing no time clears the stored base; the base mode is left as it was.
    if (!m_bases.storeBase(*m_borehole, std::nullopt, name, &error))
        m_context.desktop.showMessage(window(), error, MessageIcon::Warning);
}

// Always returns six lines, the first being the heading that paintPage draws bold and writePdf
// uses as the document title. A DTU is mentioned only with a borehole, an empty base reads as
// absolute, and the base source is added only to a non-empty base.
QStringList titleBlockLines(const TitleBlock& block)
{
    QString first = block.view;
    if (block.borehole) {
        first += QObject::tr(": borehole %1 · %2").arg(block.borehole->collector, block.borehole->channel);
        if (!block.dtu.isEmpty())
            first += QObject::tr(" (reports of DTU %1)").arg(block.dtu);
    }
    QString base = block.base.isEmpty() ? QObject::tr("none, absolute deflections") : block.base;
    if (!block.base.isEmpty() && !block.baseSource.isEmpty())
        base += QStringLiteral(" (%1)").arg(block.baseSource);
    QString fixed = block.chain.fixedEnd == analysis::FixedEnd::Top ? QObject::tr("top") : QObject::tr("bottom");
    fixed += block.chain.reverse ? QObject::tr(", sensor 1 at the bottom") : QObject::tr(", sensor 1 at the top");
    return {first,
            QObject::tr("Station: %1").arg(block.station),
            QObject::tr("Base: %1").arg(base),
            QObject::tr("Dates: %1").arg(block.dates.isEmpty() ? QObject::tr("none") : block.dates),
            QObject::tr("Fixed end: %1").arg(fixed),
            QObject::tr("Made: %1").arg(isoTime(block.madeMs, IsoZone::Local, IsoPrecision::Seconds))};
}

namespace {

// A name from the network as a piece of a file name: letters and digits of any script, '-'
// and '_'; anything else ('/', '.', spaces, control characters) becomes '_'.
QString fileNamePart(const QString& name)
{
    QString out;
    out.reserve(name.size());
    for (const QChar c : name)
        out += c.isLetterOrNumber() || c == u'-' || c == u'_' ? c : QChar(u'_');
    // An empty name gives "_", so no part of the file name is ever empty.
    return out.isEmpty() ? QStringLiteral("_") : out;
}

} // namespace

// The stamp is local time to the minute. For example, collector "C 1" and channel "a/b" give
// "C_1_a_b_", then the kind, "_" and the stamp; without a borehole the name is just the kind and
// the stamp.
QString exportBaseName(const std::optional<Borehole>& borehole, const QString& kind, qint64 madeMs)
{
    const QString stamp = QDateTime::fromMSecsSinceEpoch(madeMs, Qt::LocalTime).toString(QStringLiteral("yyyyMMdd-HHmm"));
    if (!borehole)
        return kind + u'_' + stamp;
    return QStringLiteral("%1_%2_%3_%4").arg(fileNamePart(borehole->collector), fileNamePart(borehole->channel), kind, stamp);
}

ExportButtons::ExportButtons(QCustomPlot& plot, WindowContext& context, std::function<QByteArray()> csv,
                             std::function<TitleBlock()> title, QString kind, QWidget* parent)
    : QWidget(parent)
    , m_plot(plot)
    , m_context(context)
    , m_csvText(std::move(csv))
    , m_title(std::move(title))
    , m_kind(std::move(kind))
    , m_png(new QPushButton(tr("Export &PNG…"), this))
    , m_pdf(new QPushButton(tr("Export P&DF…"), this))
    , m_csv(new QPushButton(tr("Export &CSV…"), this))
{
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    for (QPushButton* b : {m_png, m_pdf, m_csv})
        layout->addWidget(b);
    m_png->setObjectName(QStringLiteral("exportPng"));
    m_pdf->setObjectName(QStringLiteral("exportPdf"));
    m_csv->setObjectName(QStringLiteral("exportCsv"));
    nameControl(m_png, tr("Export PNG"), tr("Save the plot as a PNG picture, with a title block that says what it shows"));
    nameControl(m_pdf, tr("Export PDF"), tr("Save the plot as a PDF document, with a title block that says what it shows"));
    nameControl(m_csv, tr("Export CSV"), tr("Save the numbers as comma-separated text, as the command line prints them"));
    // All three buttons run the same save flow; only the filter, the suffix and the writer method
    // differ.
    connect(m_png, &QPushButton::clicked, this, [this] { run(tr("PNG picture (*.png)|*.png|"), QStringLiteral("png"), &ExportButtons::writePng); });
    connect(m_pdf, &QPushButton::clicked, this, [this] { run(tr("PDF document (*.pdf)|*.pdf|"), QStringLiteral("pdf"), &ExportButtons::writePdf); });
    connect(m_csv, &QPushButton::clicked, this, [this] { run(tr("CSV text (*.csv)|*.csv|"), QStringLiteral("csv"), &ExportButtons::writeCsv); });
}

void ExportButtons::run(const QString& filter, const QString& suffix, Writer writer)
{
    FileDialogRequest request;
    request.mode = FileDialogRequest::Mode::Save;
    request.filter = filter;
    // The title callback is called here for the proposed name and called again by the writer, so
    // both reflect the window at click time.
    request.proposedName = exportBaseName(m_title().borehole, m_kind, m_context.clock().toMSecsSinceEpoch()) + u'.' + suffix;
    // Never the working folder, which is wherever the station happened to be started.
    request.initialFolder = m_context.exportFolder;
    // The folder falls back from the last export folder to Documents, then to the home folder when
    // the folder is empty or does not exist.
    if (request.initialFolder.isEmpty())
        request.initialFolder = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    if (request.initialFolder.isEmpty() || !QDir(request.initialFolder).exists())
        request.initialFolder = QDir::homePath();
    request.defaultSuffix = suffix;
    request.confirmOverwrite = true;
    const std::optional<QString> path = m_context.desktop.chooseFile(window(), request);
    if (!path)
        return;
    QString error;
    // Calls the chosen writer through its member pointer on this object.
    if (!(this->*writer)(*path, &error)) {
        m_context.desktop.showMessage(window(), tr("Could not write %1: %2").arg(*path, error), MessageIcon::Warning);
        return;
    }
    // Remembered only after a successful write, so a failed path is not offered next time.
    m_context.exportFolder = QFileInfo(*path).absolutePath();
}

namespace {

// QCustomPlot says only whether it wrote: find out why not.
bool explainPlotFailure(const QString& path, QString* error)
{
    // Always returns false, so writers can end with "ok || explainPlotFailure". If the path opens
    // for appending, the file was writable and the rendering is blamed; otherwise the file's own
    // error is given.
    if (error) {
        QFile probe(path);
        *error = probe.open(QIODevice::Append) ? QObject::tr("the plot could not be rendered") : probe.errorString();
    }
    return false;
}

constexpr int kTitleMargin = 8; // px around the title block's text

} // namespace

// Measured with the target device's metrics, so the height matches the resolution it will be drawn
// at. Each line wraps to the plot width minus the margins, the first in bold; the 1 << 20 height
// only gives unbounded room to wrap in.
int ExportButtons::titleHeight(const QPaintDevice& device) const
{
    const QStringList lines = titleBlockLines(m_title());
    const int width = m_plot.width() - 2 * kTitleMargin;
    QFont bold = m_plot.font();
    bold.setBold(true);
    int height = 2 * kTitleMargin;
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const QFontMetrics metrics(i == 0 ? bold : m_plot.font(), &device);
        height += metrics.boundingRect(QRect(0, 0, width, 1 << 20), Qt::TextWordWrap, lines[i]).height();
    }
    return height;
}

QSize ExportButtons::pageSize(const QPaintDevice& device) const
{
    // The page is the plot's width, and the plot's height plus the title block above it.
    return {m_plot.width(), m_plot.height() + titleHeight(device)};
}

void ExportButtons::paintPage(QCPPainter& painter) const
{
    const QStringList lines = titleBlockLines(m_title());
    const int width = m_plot.width();
    // Measured again on the painter's device, so it matches the pageSize the device was made with.
    const int top = titleHeight(*painter.device());
    painter.fillRect(QRect(0, 0, width, top), Qt::white);
    painter.setPen(Qt::black);
    QFont bold = m_plot.font();
    bold.setBold(true);
    int y = kTitleMargin;
    for (qsizetype i = 0; i < lines.size(); ++i) {
        painter.setFont(i == 0 ? bold : m_plot.font());
        QRect drawn;
        painter.drawText(QRect(kTitleMargin, y, width - 2 * kTitleMargin, top - y), Qt::TextWordWrap, lines[i], &drawn);
        y += drawn.height();
    }
    painter.setPen(QPen(Qt::darkGray, 1));
    // The half-pixel offset centres a one-pixel line on the title block's last row.
    painter.drawLine(QPointF(0, top - 0.5), QPointF(width, top - 0.5));
    painter.save();
    // The plot is drawn below the title block; save and restore undo the shift for any later
    // painting.
    painter.translate(0, top);
    m_plot.toPainter(&painter, width, m_plot.height());
    painter.restore();
}

bool ExportButtons::writePng(const QString& path, QString* error) const
{
    // Laid out at the plot's resolution on screen, so the page looks as the window does.
    QImage probe(1, 1, QImage::Format_RGB32);
    // Converts dots per inch to dots per metre: 96 dpi gives 96 / 0.0254 ≈ 3779.5, rounded to
    // 3780.
    const int dotsPerMeter = qRound(m_plot.logicalDpiX() / 0.0254);
    probe.setDotsPerMeterX(dotsPerMeter);
    probe.setDotsPerMeterY(dotsPerMeter);
    QImage image(pageSize(probe), QImage::Format_RGB32);
    image.setDotsPerMeterX(dotsPerMeter);
    image.setDotsPerMeterY(dotsPerMeter);
    image.fill(Qt::white);
    {
        QCPPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        paintPage(painter);
    }
    return image.save(path, "PNG") || explainPlotFailure(path, error);
}

bool ExportButtons::writePdf(const QString& path, QString* error) const
{
    QPdfWriter writer(path);
    const int dpi = m_plot.logicalDpiX();
    // With the PDF at the screen's resolution, one device unit is one screen pixel, so pageSize's
    // pixels apply unchanged.
    writer.setResolution(dpi);
    writer.setCreator(QStringLiteral("kelvor"));
    writer.setTitle(titleBlockLines(m_title()).constFirst());
    const QSize size = pageSize(writer);
    // Pixels to points at 72 per inch: an 800 px page at 96 dpi becomes 600 pt.
    const QSizeF points = QSizeF(size) * 72.0 / dpi;
    // ExactMatch keeps the custom page size instead of snapping it to the nearest standard one,
    // and the zero margins let the page hold only the drawing.
    writer.setPageLayout(QPageLayout(QPageSize(points, QPageSize::Point, QString(), QPageSize::ExactMatch),
                                     QPageLayout::Portrait, QMarginsF(0, 0, 0, 0)));
    QCPPainter painter;
    if (!painter.begin(&writer))
        return explainPlotFailure(path, error);
    painter.setMode(QCPPainter::pmVectorized);
    painter.setMode(QCPPainter::pmNoCaching);
    painter.setMode(QCPPainter::pmNonCosmetic);
    // Maps the page's pixel coordinates onto the whole page.
    painter.setWindow(QRect(QPoint(0, 0), size));
    paintPage(painter);
    return painter.end() || explainPlotFailure(path, error);
}

bool ExportButtons::writeCsv(const QString& path, QString* error) const
{
    // The CSV text is fetched at write time through the callback given to the constructor.
    return textfile::write(path, m_csvText(), error);
}

} // namespace kelvor
