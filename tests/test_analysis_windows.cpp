// The profile and trend windows offscreen over an in-memory source: what they plot (the data
// handed to the plot, not pixels), gaps for failed sensors, scales, time labels, exports with
// their title block, live coalescing, and that every control can be reached by keyboard and
// has a name.
#include "analysis/analysiscsv.h"
#include "analysis/base.h"
#include "analysis/commandline.h"
#include "analysis/shearmodel.h"
#include "app/profilewindow.h"
#include "app/trendwindow.h"
#include "platform/isotime.h"

#include <QBuffer>
#include <QCheckBox>
#include <QPaintEngine>
#include <QComboBox>
#include <QDateTimeEdit>
#include <QLabel>
#include <QPushButton>
#include <QTableWidget>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>
#include <qcustomplot.h>

using namespace kelvor;
using namespace kelvor::analysis;

namespace {

constexpr qint64 kT0 = 1772323200000; // 2026-03-01T00:00:00Z
constexpr qint64 kHour = 3600000;
const Borehole kBorehole{"U001", "P001"};

// A day of hourly reports of 10 sensors, the shear at sensor 6, sensor 3 failing in every
// seventh report (the 7th, at kT0 + 6 h, among them).
std::vector<ReceivedReport> readings(int count = 25)
{
    return shearReadings({6, 0.5}, 10, count, kT0, kHour, 3);
}

WindowContext context(std::vector<QString>* messages = nullptr)
{
    WindowContext c;
    c.clock = [] { return QDateTime::fromMSecsSinceEpoch(kT0 + 24 * kHour); };
    c.desktop.messageHook = [messages](const QString& text, MessageIcon) {
        if (messages)
            messages->push_back(text);
    };
    return c;
}

QByteArray command(int (*main)(const QStringList&, const ReadingSource&, BaseKeeper&, QIODevice&, QIODevice&),
                   const QStringList& args, ReadingSource& source)
{
    QBuffer out, err;
    out.open(QIODevice::WriteOnly);
    err.open(QIODevice::WriteOnly);
    MemoryBaseKeeper bases;
    const int status = main(args, source, bases, out, err);
    return status == 0 ? out.data() : "status " + QByteArray::number(status) + ": " + err.data();
}

QByteArray fileBytes(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The curve's points as (displacement, depth), in drawing order.
std::vector<std::pair<double, double>> points(const QCPCurve* curve)
{
    std::vector<std::pair<double, double>> out;
    for (auto it = curve->data()->constBegin(); it != curve->data()->constEnd(); ++it)
        out.emplace_back(it->key, it->value);
    return out;
}

bool same(double a, double b)
{
    return (std::isnan(a) && std::isnan(b)) || std::abs(a - b) < 1e-9;
}

// Every widget that takes focus by Tab, in the order Tab visits them from the first.
QList<QWidget*> tabCycle(QWidget* window)
{
    QList<QWidget*> seen;
    QWidget* first = window->nextInFocusChain();
    while (first != window && !(first->focusPolicy() & Qt::TabFocus))
        first = first->nextInFocusChain();
    for (QWidget* w = first; w && !seen.contains(w); w = w->nextInFocusChain())
        if ((w->focusPolicy() & Qt::TabFocus) && w->isVisibleTo(window) && w->isEnabled() && w->window() == window)
            seen.append(w);
    return seen;
}

// A paint device that keeps the text drawn on it: what a PNG or PDF page says, read from the
// painting that writes both.
class TextRecorder : public QPaintDevice {
public:
    explicit TextRecorder(QSize size)
        : m_size(size)
    {
    }
    QPaintEngine* paintEngine() const override { return &m_engine; }
    QStringList texts() const { return m_engine.texts; }

protected:
    int metric(PaintDeviceMetric metric) const override
    {
        switch (metric) {
        case PdmWidth: return m_size.width();
        case PdmHeight: return m_size.height();
        case PdmDpiX: case PdmDpiY: case PdmPhysicalDpiX: case PdmPhysicalDpiY: return 96;
        case PdmDepth: return 32;
        case PdmNumColors: return INT_MAX;
        case PdmDevicePixelRatio: return 1;
        case PdmDevicePixelRatioScaled: return int(QPaintDevice::devicePixelRatioFScale());
        default: return 0;
        }
    }

private:
    struct Engine : QPaintEngine {
        Engine() : QPaintEngine(AllFeatures) {}
        bool begin(QPaintDevice*) override { return true; }
        bool end() override { return true; }
        void updateState(const QPaintEngineState&) override {}
        void drawPixmap(const QRectF&, const QPixmap&, const QRectF&) override {}
        void drawTextItem(const QPointF&, const QTextItem& item) override { texts.append(item.text()); }
        void drawPath(const QPainterPath&) override {}
        void drawPolygon(const QPointF*, int, PolygonDrawMode) override {}
        Type type() const override { return User; }
        QStringList texts;
    };
    QSize m_size;
    mutable Engine m_engine;
};

// The value axis of a panel: the displacements of a profile lie along its bottom axis, of a
// trend along its left one.
QCPRange profileScale(const ProfileWindow& w, ProfileWindow::Panel panel)
{
    return w.curve(0, panel)->keyAxis()->range();
}

QCPRange trendScale(const TrendWindow& w, int sensor, TrendWindow::Panel panel)
{
    return w.graph(sensor, panel)->valueAxis()->range();
}

} // namespace

class TestAnalysisWindows : public QObject {
    Q_OBJECT
private slots:
    void profileDrawsLatestAndDates();
    void profileCurves_data();
    void profileCurves();
    void profileFailedSensorIsGapWithMark();
    void profileEstimatedSegmentIsDashed();
    void profileHoverAndLimits();
    void sameScaleForXAndY();
    void timeLabelsNeverRepeat_data();
    void timeLabelsNeverRepeat();
    void exportNames_data();
    void exportNames();
    void exportsMatchCommandLine();
    void exportCarriesTitleBlock();
    void exportFailureIsReported();
    void liveRedrawsAreCoalesced();
    void trendPlotsAndRates();
    void trendDrawsEstimatesHollow();
    void trendLiveAppendsNewReports();
    void baseInForceByDefault();
    void useAsBaseAndClear();
    void keyboardAndNames();
    void screenshots();
};

void TestAnalysisWindows::profileDrawsLatestAndDates()
{
    QTemporaryDir dir;
    WindowContext c = context();
    MemoryReadingSource source(readings());
    ProfileWindow w(source, c);
    QCOMPARE(w.profiles().size(), size_t(1)); // the first borehole, latest by default
    QCOMPARE(w.profiles()[0].receivedMs, kT0 + 24 * kHour);
    // Up to ten dates; a date draws the report in force then; one before every report draws nothing.
    QList<qint64> dates{kLatest, kT0 + 2 * kHour + 59 * 60000, kT0 - kHour};
    for (int h = 3; h < 12; ++h)
        dates.append(kT0 + h * kHour);
    w.setDates(dates);
    QCOMPARE(w.dates().size(), ProfileWindow::kMaxDates);
    QCOMPARE(w.profiles().size(), size_t(ProfileWindow::kMaxDates - 1));
    QCOMPARE(w.profiles()[1].receivedMs, kT0 + 2 * kHour);
    QVERIFY(w.statusText().contains("No reading at or before"));
    QVERIFY(w.curve(8, ProfileWindow::PanelY));
    QVERIFY(!w.curve(9, ProfileWindow::PanelY));
    // A base time before every report: nothing drawn, and the reason shown.
    w.setBase(kT0 - kHour);
    QVERIFY(w.profiles().empty());
    QVERIFY(w.statusText().contains("base"));
}

// The plotted points are the profile's numbers: cumulative at the depth of the segment end
// away from the fixed end, with the fixed point; incremental as a step over each segment.
void TestAnalysisWindows::profileCurves_data()
{
    QTest::addColumn<int>("mode");
    QTest::addColumn<int>("fixedEnd");
    QTest::addColumn<bool>("reverse");
    QTest::newRow("cumulative, bottom") << int(ProfileWindow::Mode::Cumulative) << int(FixedEnd::Bottom) << false;
    QTest::newRow("cumulative, top, reversed") << int(ProfileWindow::Mode::Cumulative) << int(FixedEnd::Top) << true;
    QTest::newRow("incremental") << int(ProfileWindow::Mode::Incremental) << int(FixedEnd::Bottom) << false;
}

void TestAnalysisWindows::profileCurves()
{
    QFETCH(int, mode);
    QFETCH(int, fixedEnd);
    QFETCH(bool, reverse);
    QTemporaryDir dir;
    WindowContext c = context();
    MemoryReadingSource source(readings());
    ProfileWindow w(source, c);
    const ChainOptions options{FixedEnd(fixedEnd), reverse};
    w.setMode(ProfileWindow::Mode(mode));
    w.setChain(options);
    w.setBase(kT0);
    const ReceivedReport base = *source.latestReport(kBorehole, kT0);
    const Profile expected = computeProfile(*source.latestReport(kBorehole, kLatest), &base, options);
    std::vector<std::pair<double, double>> x, r;
    if (ProfileWindow::Mode(mode) == ProfileWindow::Mode::Cumulative) {
        if (options.fixedEnd == FixedEnd::Top) {
            x.emplace_back(0, 0);
            r.emplace_back(0, 0);
        }
        for (const ProfileRow& row : expected.rows) {
            x.emplace_back(row.cumX, row.cumDepthM());
            r.emplace_back(row.resultant, row.cumDepthM());
        }
        if (options.fixedEnd == FixedEnd::Bottom) {
            x.emplace_back(0, expected.totalDepthM());
            r.emplace_back(0, expected.totalDepthM());
        }
    } else {
        for (const ProfileRow& row : expected.rows)
            for (double depth : {row.topM, row.bottomM}) {
                x.emplace_back(row.incrX, depth);
                r.emplace_back(std::hypot(row.incrX, row.incrY), depth);
            }
    }
    for (auto [panel, want] : {std::pair{ProfileWindow::PanelX, x}, std::pair{ProfileWindow::PanelResultant, r}}) {
        const auto got = points(w.curve(0, panel));
        QCOMPARE(got.size(), want.size());
        for (size_t i = 0; i < got.size(); ++i)
            QVERIFY2(same(got[i].first, want[i].first) && same(got[i].second, want[i].second),
                     qPrintable(QString("point %1: %2,%3 != %4,%5").arg(i).arg(got[i].first).arg(got[i].second)
                                    .arg(want[i].first).arg(want[i].second)));
    }
    // The shear at sensor 6 is there: the largest incremental X is sensor 6's.
    const auto top = std::max_element(expected.rows.begin(), expected.rows.end(),
                                      [](const ProfileRow& a, const ProfileRow& b) { return a.incrX < b.incrX; });
    QCOMPARE(top->sensor, 6);
    QVERIFY(top->incrX > 11.0); // 24 reports × 0.5 mm, give or take the noise
}

void TestAnalysisWindows::profileFailedSensorIsGapWithMark()
{
    QTemporaryDir dir;
    WindowContext c = context();
    // From the report in which sensor 3 failed: no earlier reading can stand in for it.
    const std::vector<ReceivedReport> all = readings();
    MemoryReadingSource source(std::vector<ReceivedReport>(all.begin() + 6, all.end()));
    ProfileWindow w(source, c);
    w.setDates({kT0 + 6 * kHour}); // sensor 3 failed in this report
    const auto curve = points(w.curve(0, ProfileWindow::PanelX));
    QCOMPARE(curve.size(), size_t(11));
    // Fixed bottom: sensors 1-3 sum through sensor 3 and are gaps; 4-10 and the fixed point are drawn.
    for (size_t i = 0; i < curve.size(); ++i)
        QCOMPARE(std::isnan(curve[i].first), i < 3);
    const auto marks = points(w.failedMarks(0, ProfileWindow::PanelResultant));
    QCOMPARE(marks.size(), size_t(1));
    QCOMPARE(marks[0].second, 2.5); // the middle of sensor 3 (2.0-3.0 m)
    QVERIFY(w.csv().contains("\n3,2.000,3.000,1000.000,,,,,,0,0\n"));
    QVERIFY(!w.statusText().contains("Estimated"));
}

// Sensor 3 failed at kT0 + 6 h; its reading of the hour before stands in. With a fixed bottom
// every sum through it (sensors 1-3) is estimated: those points leave the solid curve for a
// dashed one with hollow markers, which runs on to sensor 4's point below; no cross is drawn,
// and the status line names the sensor and the reading taken.
void TestAnalysisWindows::profileEstimatedSegmentIsDashed()
{
    WindowContext c = context();
    MemoryReadingSource source(readings());
    ProfileWindow w(source, c);
    w.setDates({kT0 + 6 * kHour});
    const Profile& p = w.profiles().front();
    const auto solid = points(w.curve(0, ProfileWindow::PanelX));
    QCOMPARE(solid.size(), size_t(11));
    for (size_t i = 0; i < solid.size(); ++i)
        QCOMPARE(std::isnan(solid[i].first), i < 3);
    const QCPCurve* dashed = w.estimatedCurve(0, ProfileWindow::PanelX);
    QCOMPARE(dashed->pen().style(), Qt::DashLine);
    QCOMPARE(dashed->scatterStyle().shape(), QCPScatterStyle::ssCircle);
    QCOMPARE(dashed->scatterStyle().brush().color(), QColor(Qt::white)); // hollow
    QCOMPARE(w.curve(0, ProfileWindow::PanelX)->pen().style(), Qt::SolidLine);
    QCOMPARE(w.curve(0, ProfileWindow::PanelX)->scatterStyle().shape(), QCPScatterStyle::ssDisc);
    const auto estimated = points(dashed);
    QCOMPARE(estimated.size(), size_t(4));
    for (size_t i = 0; i < estimated.size(); ++i) {
        QVERIFY(same(estimated[i].first, p.rows[i].cumX));
        QCOMPARE(estimated[i].second, p.rows[i].cumDepthM());
    }
    QVERIFY(points(w.failedMarks(0, ProfileWindow::PanelX)).empty());
    QVERIFY2(w.statusText().contains("sensor 3 from " + localTimeText(kT0 + 5 * kHour)), qPrintable(w.statusText()));
    QVERIFY(w.describeDepth(2.5).contains("(estimated)"));
    const QList<QByteArray> rows = w.csv().split('\n');
    for (int sensor = 1; sensor <= 4; ++sensor)
        QVERIFY2(rows[sensor].endsWith(sensor <= 3 ? ",1,1" : ",1,0"), rows[sensor].constData());
}

void TestAnalysisWindows::profileHoverAndLimits()
{
    QTemporaryDir dir;
    WindowContext c = context();
    MemoryReadingSource source(readings());
    ProfileWindow w(source, c);
    w.setDates({kLatest, kT0 + 6 * kHour});
    const QString text = w.describeDepth(5.0); // sensor 5 is 0.5 m long
    QVERIFY2(text.startsWith("Depth 5.00 m: sensor 6 (4.500–5.500 m)"), qPrintable(text));
    QCOMPARE(text.count('\n'), 2); // one line per date drawn
    const ProfileRow* row = w.profiles()[0].row(6);
    QVERIFY(text.contains("X " + fixed3(row->cumX)));
    QVERIFY(w.describeDepth(2.5).contains("(estimated)")); // sensor 3 failed at the second date
    // Limit lines belong to a borehole, and are drawn on the cumulative values against a base.
    w.setBase(kT0);
    const Borehole other{"U002", "P001"};
    w.setLimitSource([&](const Borehole& b) {
        ProfileWindow::LimitLines lines;
        if (b == kBorehole) {
            lines[ProfileWindow::PanelX] = {{-20, {}}, {20, {}}};
            lines[ProfileWindow::PanelResultant] = {{250, "alarm 250 mm"}};
        }
        return lines;
    });
    QCOMPARE(w.plot()->itemCount(), 4); // three lines, one named
    w.refresh(); // they stay through redraws
    QCOMPARE(w.plot()->itemCount(), 4);
    auto* line = qobject_cast<QCPItemStraightLine*>(w.plot()->item(2));
    QCPAxis* resultant = w.curve(0, ProfileWindow::PanelResultant)->keyAxis();
    QVERIFY(line && line->clipAxisRect() == resultant->axisRect());
    QCOMPARE(line->point1->coords().x(), 250.0);
    QCOMPARE(qobject_cast<QCPItemText*>(w.plot()->item(3))->text(), "alarm 250 mm");
    // A limit far beyond the readings is still on the scale.
    QVERIFY(resultant->range().contains(250));
    QVERIFY(w.curve(0, ProfileWindow::PanelX)->keyAxis()->range().contains(-20));
    // Not on incremental values, nor on absolute deflections: limits hold for neither.
    w.setMode(ProfileWindow::Mode::Incremental);
    QCOMPARE(w.plot()->itemCount(), 0);
    w.setMode(ProfileWindow::Mode::Cumulative);
    w.setBase(std::nullopt);
    QCOMPARE(w.plot()->itemCount(), 0);
    w.setBase(kT0);
    QCOMPARE(w.plot()->itemCount(), 4);
    // Another borehole has lines of its own, here none.
    MemoryReadingSource both(readings());
    for (ReceivedReport r : readings(3)) {
        r.report.collector = other.collector;
        both.add(r);
    }
    ProfileWindow two(both, c);
    two.setBase(kT0);
    two.setLimitSource([&](const Borehole& b) {
        ProfileWindow::LimitLines lines;
        lines[ProfileWindow::PanelY] = {{b == kBorehole ? 7.0 : 9.0, {}}};
        return lines;
    });
    QVERIFY(two.setBorehole(kBorehole));
    QCOMPARE(two.limitLines(ProfileWindow::PanelY).size(), 1);
    QCOMPARE(two.limitLines(ProfileWindow::PanelY).front().valueMm, 7.0);
    QVERIFY(two.setBorehole(other));
    QCOMPARE(two.limitLines(ProfileWindow::PanelY).front().valueMm, 9.0);
    QCOMPARE(qobject_cast<QCPItemStraightLine*>(two.plot()->item(0))->point1->coords().x(), 9.0);
}

// X and Y share one scale unless the operator unticks it, so the noise of a borehole that
// hardly moves along Y does not look like the movement along X; the resultant keeps its own.
void TestAnalysisWindows::sameScaleForXAndY()
{
    QTemporaryDir dir;
    WindowContext c = context();
    MemoryReadingSource source(readings());
    ProfileWindow profile(source, c);
    profile.setBase(kT0);
    TrendWindow trend(source, c);
    trend.setBase(kT0);
    trend.setSpan(TrendWindow::Span::All);
    trend.setSensors({1});
    QVERIFY(profile.findChild<QCheckBox*>("sameScale")->isChecked());
    QVERIFY(trend.findChild<QCheckBox*>("sameScale")->isChecked());
    QCOMPARE(profileScale(profile, ProfileWindow::PanelX), profileScale(profile, ProfileWindow::PanelY));
    QCOMPARE(trendScale(trend, 1, TrendWindow::PanelX), trendScale(trend, 1, TrendWindow::PanelY));
    const QCPRange x = profileScale(profile, ProfileWindow::PanelX);
    QVERIFY(x.upper > 11); // the shear along X
    QVERIFY(profileScale(profile, ProfileWindow::PanelResultant) != x);
    // Zoomed on one, the other follows.
    profile.curve(0, ProfileWindow::PanelY)->keyAxis()->setRange(-1, 1);
    QCOMPARE(profileScale(profile, ProfileWindow::PanelX), QCPRange(-1, 1));
    profile.refresh();
    // Each its own: Y, which hardly moves, is drawn far narrower than X.
    profile.setSameScale(false);
    trend.setSameScale(false);
    QVERIFY(profileScale(profile, ProfileWindow::PanelY).size() < x.size() / 4);
    QVERIFY(trendScale(trend, 1, TrendWindow::PanelY).size() < trendScale(trend, 1, TrendWindow::PanelX).size() / 4);
    profile.curve(0, ProfileWindow::PanelY)->keyAxis()->setRange(-1, 1);
    QVERIFY(profileScale(profile, ProfileWindow::PanelX) != QCPRange(-1, 1));
}

// Ticks over spans from a second to years: no two labels alike, and the time as exact as the
// ticks are (seconds where they fall between minutes); the date alone when all are midnights.
void TestAnalysisWindows::timeLabelsNeverRepeat_data()
{
    QTest::addColumn<double>("spanSeconds");
    QTest::addColumn<QString>("pattern"); // what every label looks like
    const QString date = QStringLiteral("\\d{4}-\\d{2}-\\d{2}");
    QTest::newRow("800 ms") << 0.8 << date + "\\n\\d{2}:\\d{2}:\\d{2}\\.\\d{1,2}";
    QTest::newRow("8 s, five reports") << 8.0 << date + "\\n\\d{2}:\\d{2}:\\d{2}(\\.\\d)?";
    QTest::newRow("50 s") << 50.0 << date + "\\n\\d{2}:\\d{2}:\\d{2}";
    QTest::newRow("3 min") << 180.0 << date + "\\n\\d{2}:\\d{2}(:\\d{2})?";
    QTest::newRow("2 h") << 7200.0 << date + "\\n\\d{2}:\\d{2}";
    QTest::newRow("a day") << 86400.0 << date + "\\n\\d{2}:\\d{2}";
    QTest::newRow("a month") << 30 * 86400.0 << date + "(\\n\\d{2}:\\d{2})?";
    QTest::newRow("two years") << 730 * 86400.0 << date + "(\\n\\d{2}:\\d{2})?";
}

void TestAnalysisWindows::timeLabelsNeverRepeat()
{
    QFETCH(double, spanSeconds);
    QFETCH(QString, pattern);
    const double start = double(kT0) / 1000.0 + 17 * 60 + 3.25; // not on a round minute
    QCustomPlot plot;
    plot.resize(900, 300);
    QCPAxis* axis = plot.xAxis;
    axis->setTicker(newTimeTicker());
    axis->setRange(start, start + spanSeconds);
    plot.replot();
    const QVector<double> ticks = axis->tickVector();
    const QVector<QString> labels = axis->tickVectorLabels();
    QVERIFY2(ticks.size() >= 3, qPrintable(QString::number(ticks.size())));
    QCOMPARE(QSet<QString>(labels.cbegin(), labels.cend()).size(), labels.size());
    const QRegularExpression form("^" + pattern + "$");
    for (const QString& label : labels)
        QVERIFY2(form.match(label).hasMatch(), qPrintable(label));
    // Each label names its tick: read back, it is the tick's time.
    for (qsizetype i = 0; i < ticks.size(); ++i) {
        QString text = labels[i];
        text.replace('\n', ' ');
        if (text.size() == 10)
            text += " 00:00";
        if (text.size() == 16)
            text += ":00";
        text = text.leftJustified(19, ' ') + (text.size() > 19 ? QString() : QString("."));
        text = text.leftJustified(23, '0');
        QCOMPARE(QDateTime::fromString(text, "yyyy-MM-dd HH:mm:ss.zzz").toMSecsSinceEpoch(), qRound64(ticks[i] * 1000));
    }
}

// The name the file dialog proposes: borehole, view and the time it is made, and nothing of a
// name from the network that could make a path of its own.
void TestAnalysisWindows::exportNames_data()
{
    QTest::addColumn<QString>("collector");
    QTest::addColumn<QString>("channel");
    QTest::addColumn<QString>("name");
    QTest::newRow("plain") << "C01" << "P001" << "C01_P001_profile_20260302-0917";
    QTest::newRow("a path") << "../../etc" << "a/b" << "______etc_a_b_profile_20260302-0917";
    QTest::newRow("spaces and control characters") << "C 1\t" << "P\n1" << "C_1__P_1_profile_20260302-0917";
    QTest::newRow("other scripts") << "测斜" << "孔-2" << "测斜_孔-2_profile_20260302-0917";
    QTest::newRow("empty") << "" << "P1" << "__P1_profile_20260302-0917";
}

void TestAnalysisWindows::exportNames()
{
    QFETCH(QString, collector);
    QFETCH(QString, channel);
    const qint64 made = QDateTime(QDate(2026, 3, 2), QTime(9, 17, 45)).toMSecsSinceEpoch();
    QTEST(exportBaseName(Borehole{collector, channel}, "profile", made), "name");
    QCOMPARE(exportBaseName(std::nullopt, "trend", made), QString("trend_20260302-0917"));
}

// Export through the buttons and the file dialog: PNG and PDF are written, and the CSV is
// the command line's output for the same choices, byte for byte.
void TestAnalysisWindows::exportsMatchCommandLine()
{
    QTemporaryDir dir;
    QString answer;
    std::vector<FileDialogRequest> asked;
    WindowContext c = context();
    c.desktop.fileDialogHook = [&](const FileDialogRequest& request) -> std::optional<QString> {
        asked.push_back(request);
        return request.mode == FileDialogRequest::Mode::Save ? std::optional(answer) : std::nullopt;
    };
    MemoryReadingSource source(readings());
    ProfileWindow profile(source, c);
    profile.setChain({FixedEnd::Top, true});
    profile.setBase(kT0 + 2 * kHour);
    profile.setDates({kT0 + 20 * kHour + 1, kLatest});
    profile.resize(1000, 600);
    TrendWindow trend(source, c);
    trend.setSpan(TrendWindow::Span::All);
    trend.setSensors({1, 6});
    trend.setCsvSensor(6);
    trend.resize(1000, 700);
    const QString t = isoTime(kT0 + 2 * kHour, IsoZone::Local, IsoPrecision::Seconds);
    const QByteArray profileCli = command(profileMain, {"--collector", "U001", "--channel", "P001", "--at",
                                                        isoTime(kT0 + 20 * kHour, IsoZone::Local, IsoPrecision::Seconds), "--base", t, "--fixed", "top", "--reverse"},
                                          source);
    const QByteArray trendCli = command(trendMain, {"--collector", "U001", "--channel", "P001", "--sensor", "6"}, source);
    QVERIFY(profileCli.startsWith("sensor,"));
    QVERIFY(trendCli.startsWith("time,"));
    struct Case {
        ExportButtons* exports;
        QByteArray csv;
        QString name;
    };
    // The clock reads 2026-03-02 00:00 UTC: the name carries it in local time.
    const QString made = QDateTime::fromMSecsSinceEpoch(kT0 + 24 * kHour).toString("yyyyMMdd-HHmm");
    for (const Case& k : {Case{profile.exports(), profileCli, "U001_P001_profile_" + made},
                          Case{trend.exports(), trendCli, "U001_P001_trend_" + made}}) {
        answer = dir.filePath("out.png");
        asked.clear();
        k.exports->pngButton()->click();
        QVERIFY(fileBytes(answer).startsWith("\x89PNG"));
        QCOMPARE(asked.size(), size_t(1));
        QCOMPARE(asked[0].proposedName, k.name + ".png");
        // Never the working folder: the documents folder (or home), then the one used last.
        const QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
        QCOMPARE(asked[0].initialFolder, k.exports != profile.exports() ? dir.path()
                                         : QDir(documents).exists()     ? documents
                                                                        : QDir::homePath());
        answer = dir.filePath("out.pdf");
        k.exports->pdfButton()->click();
        QVERIFY(fileBytes(answer).startsWith("%PDF"));
        QCOMPARE(asked.back().proposedName, k.name + ".pdf");
        QCOMPARE(asked.back().initialFolder, dir.path()); // the folder used last
        answer = dir.filePath("out.csv");
        k.exports->csvButton()->click();
        QCOMPARE(fileBytes(answer), k.csv);
    }
}

// A PNG or PDF stands on its own in a report: above the plot, the station, the borehole, the
// base, the dates, the fixed end and when it was made. Read from the painting that writes both.
void TestAnalysisWindows::exportCarriesTitleBlock()
{
    QTemporaryDir dir;
    WindowContext c = context();
    c.station = "Hillside 7";
    MemoryReadingSource source(readings());
    ProfileWindow profile(source, c);
    profile.setBase(kT0 + 2 * kHour);
    profile.setDates({kLatest, kT0 + 6 * kHour});
    profile.setChain({FixedEnd::Top, true});
    profile.resize(1000, 600);
    TrendWindow trend(source, c);
    trend.setSpan(TrendWindow::Span::All);
    trend.setSensors({6});
    trend.resize(1000, 600);
    const QString base = localTimeText(kT0 + 2 * kHour);
    const QString made = isoTime(kT0 + 24 * kHour, IsoZone::Local, IsoPrecision::Seconds);
    struct Case {
        ExportButtons* exports;
        QStringList lines;
    };
    const QList<Case> cases{
        {profile.exports(),
         {"Borehole profile, cumulative displacement: borehole U001 · P001", "Station: Hillside 7",
          "Base: the report of " + base + " (picked in the window)",
          "Dates: latest (" + localTimeText(kT0 + 24 * kHour) + "), " + localTimeText(kT0 + 6 * kHour),
          "Fixed end: top, sensor 1 at the bottom", "Made: " + made}},
        {trend.exports(),
         {"Displacement trend: borehole U001 · P001", "Station: Hillside 7",
          "Base: the report of " + localTimeText(kT0) + " (initial reading)", // the base in force
          "Dates: " + localTimeText(kT0) + " to " + localTimeText(kT0 + 24 * kHour) + ", 25 reports; sensor 6 at 4.50 m",
          "Fixed end: bottom, sensor 1 at the top", "Made: " + made}},
    };
    for (const Case& k : cases) {
        QCOMPARE(titleBlockLines(k.exports == profile.exports() ? profile.titleBlock() : trend.titleBlock()), k.lines);
        // The page that PNG and PDF hold draws every line of the block, then the plot.
        const QImage probe(1, 1, QImage::Format_RGB32);
        TextRecorder page(k.exports->pageSize(probe));
        {
            QCPPainter painter(&page);
            k.exports->paintPage(painter);
        }
        const QString drawn = page.texts().join(' ');
        for (const QString& line : k.lines)
            for (const QString& word : line.split(' '))
                QVERIFY2(drawn.contains(word), qPrintable(word + " not in: " + drawn));
        QVERIFY(page.texts().size() > k.lines.size()); // the plot's own labels follow
        // The PNG is that page: taller than the plot by the block, which is not blank.
        const QString png = dir.filePath("page.png");
        QVERIFY(k.exports->writePng(png));
        const QImage image(png);
        const int plotHeight = k.exports == profile.exports() ? profile.plot()->height() : trend.plot()->height();
        QVERIFY(image.height() > plotHeight + 4 * QFontMetrics(profile.font()).height());
        bool ink = false;
        for (int y = 0; y < image.height() - plotHeight && !ink; ++y)
            for (int x = 0; x < image.width() && !ink; ++x)
                ink = qGray(image.pixel(x, y)) < 128;
        QVERIFY(ink);
        QVERIFY(k.exports->writePdf(dir.filePath("page.pdf")));
    }
}

void TestAnalysisWindows::exportFailureIsReported()
{
    QTemporaryDir dir;
    std::vector<QString> messages;
    WindowContext c = context(&messages);
    c.desktop.fileDialogHook = [&](const FileDialogRequest&) { return std::optional(dir.filePath("missing/out.csv")); };
    MemoryReadingSource source(readings());
    ProfileWindow w(source, c);
    w.exports()->csvButton()->click();
    w.exports()->pngButton()->click();
    QCOMPARE(messages.size(), size_t(2));
    QVERIFY(messages[0].contains("missing/out.csv"));
}

// A flood of reports asks for a redraw per report; the windows redraw a few times at most
// and end up showing the last one.
void TestAnalysisWindows::liveRedrawsAreCoalesced()
{
    QTemporaryDir dir;
    WindowContext c = context();
    std::vector<ReceivedReport> all = readings(225);
    MemoryReadingSource source(std::vector<ReceivedReport>(all.begin(), all.begin() + 25));
    ProfileWindow profile(source, c);
    TrendWindow trend(source, c);
    trend.setSpan(TrendWindow::Span::All);
    int profileRedraws = 0, trendRedraws = 0;
    connect(&profile, &ProfileWindow::redrawn, [&] { ++profileRedraws; });
    connect(&trend, &TrendWindow::redrawn, [&] { ++trendRedraws; });
    for (size_t i = 25; i < all.size(); ++i) {
        source.add(all[i]);
        profile.reportArrived("U001", "P001");
        trend.reportArrived("U001", "P001");
        profile.reportArrived("U002", "P001"); // another borehole that nobody knows yet
    }
    QCOMPARE(profileRedraws + trendRedraws, 0); // nothing while the reports pour in
    QTRY_COMPARE(profile.profiles().at(0).receivedMs, all.back().receivedMs);
    QTRY_COMPARE(trend.trend(1).size(), all.size());
    QVERIFY(profileRedraws <= 2);
    QVERIFY(trendRedraws <= 2);
    // Reports of a borehole not shown cost no redraw.
    QTest::qWait(ProfileWindow::kRedrawIntervalMs + 50);
    profileRedraws = 0;
    ReceivedReport other = all.back();
    other.report.collector = "U009";
    for (int i = 0; i < 3; ++i) {
        source.add(other);
        profile.reportArrived("U009", "P001"); // new: the list of boreholes is read again, once
    }
    QTest::qWait(ProfileWindow::kRedrawIntervalMs * 2);
    QCOMPARE(profileRedraws, 1);
    profile.reportArrived("U009", "P001");
    QTest::qWait(ProfileWindow::kRedrawIntervalMs * 2);
    QCOMPARE(profileRedraws, 1);
    QVERIFY(profile.setBorehole({"U009", "P001"}));
}

// The top sensor's sum runs through sensor 3, which fails in every seventh report: those
// points stay on the line, estimated, and are marked hollow; the window's CSV says so.
void TestAnalysisWindows::trendDrawsEstimatesHollow()
{
    WindowContext c = context();
    MemoryReadingSource source(readings());
    TrendWindow w(source, c);
    w.setBase(kT0);
    w.setSpan(TrendWindow::Span::All);
    w.setSensors({1});
    const QCPGraph* line = w.graph(1, TrendWindow::PanelX);
    const QCPGraph* hollow = w.estimatedGraph(1, TrendWindow::PanelX);
    QVERIFY(line && hollow);
    QCOMPARE(line->dataCount(), 25);
    for (int i = 0; i < line->dataCount(); ++i)
        QVERIFY(!std::isnan(line->dataMainValue(i)));
    QCOMPARE(hollow->lineStyle(), QCPGraph::lsNone);
    QCOMPARE(hollow->scatterStyle().shape(), QCPScatterStyle::ssCircle);
    QCOMPARE(hollow->scatterStyle().brush().color(), QColor(Qt::white));
    QCOMPARE(hollow->dataCount(), 3); // reports 6, 13 and 20
    for (int i = 0; i < hollow->dataCount(); ++i)
        QCOMPARE(hollow->dataMainKey(i), double(kT0 + (6 + 7 * i) * kHour) / 1000.0);
    QCOMPARE(w.csv().count(",1,1\n"), 3);
    // The depth below the failed sensor is measured throughout.
    w.setSensors({5});
    QCOMPARE(w.estimatedGraph(5, TrendWindow::PanelX)->dataCount(), 0);
}

void TestAnalysisWindows::trendPlotsAndRates()
{
    QTemporaryDir dir;
    WindowContext c = context();
    // 0.5 mm per hourly report at sensor 6: 12 mm/day along X.
    MemoryReadingSource source(shearReadings({6, 0.5}, 10, 24 * 8 + 1, kT0 - 7 * 24 * kHour, kHour, 0));
    TrendWindow w(source, c);
    w.setBase(kT0 - 7 * 24 * kHour);
    w.setSpan(TrendWindow::Span::Week);
    w.setSensors({6, 10});
    const ReceivedReport base = *source.latestReport(kBorehole, kT0 - 7 * 24 * kHour);
    const std::vector<TrendPoint> expected = computeTrend(source.reports(kBorehole, kT0 - 6 * 24 * kHour, kLatest), 6, &base, {});
    QCOMPARE(w.trend(6).size(), expected.size());
    const QCPGraph* g = w.graph(6, TrendWindow::PanelX);
    QVERIFY(g);
    QCOMPARE(g->dataCount(), int(expected.size()));
    for (int i = 0; i < g->dataCount(); ++i) {
        QCOMPARE(g->dataMainKey(i), double(expected[size_t(i)].ms) / 1000.0);
        QVERIFY(same(g->dataMainValue(i), expected[size_t(i)].cumX));
    }
    // Rates: the cumulative value at sensor 6 takes in its own 12 mm/day and half of that of
    // sensor 7 below it: 18 mm/day. Sensor 10 (row 1), far from the plane, does not move.
    QTableWidget* rates = w.rates();
    QCOMPARE(rates->rowCount(), 2);
    QCOMPARE(rates->item(0, 0)->text(), QString("6"));
    for (int column : {2, 5})
        QVERIFY2(std::abs(rates->item(0, column)->text().toDouble() - 18.0) < 0.05, qPrintable(rates->item(0, column)->text()));
    QVERIFY(std::abs(rates->item(1, 2)->text().toDouble()) < 0.05);
    QCOMPARE(rates->item(0, 1)->text(), QString("4.50")); // sensor 6's cumulative value sits at its top
    // Three hours of readings: no rate over a day or a week, only "—".
    w.setCustomSpan(kT0 - 3 * kHour, kT0);
    QCOMPARE(w.trend(6).size(), size_t(4));
    for (int column = 2; column < rates->columnCount(); ++column)
        QCOMPARE(rates->item(0, column)->text(), QString("—"));
}

void TestAnalysisWindows::trendLiveAppendsNewReports()
{
    QTemporaryDir dir;
    WindowContext c = context();
    const std::vector<ReceivedReport> all = readings(40);
    MemoryReadingSource source(std::vector<ReceivedReport>(all.begin(), all.begin() + 30));
    TrendWindow w(source, c);
    w.setSpan(TrendWindow::Span::Day); // from kT0 (the clock reads kT0 + 24 h)
    w.setBase(kT0);
    w.setSensors({3, 6});
    QCOMPARE(w.trend(3).size(), size_t(30));
    for (size_t i = 30; i < all.size(); ++i) {
        source.add(all[i]);
        w.reportArrived("U001", "P001");
    }
    QTRY_COMPARE(w.trend(6).size(), size_t(40));
    const std::vector<TrendPoint> live = w.trend(3);
    w.refresh(); // computed afresh: the same
    QCOMPARE(w.trend(3).size(), live.size());
    for (size_t i = 0; i < live.size(); ++i)
        QVERIFY(same(live[i].cumX, w.trend(3)[i].cumX) && live[i].ms == w.trend(3)[i].ms
                && live[i].estimated == w.trend(3)[i].estimated);
    // Sensor 3 failed in a report taken in live: the reading carried forward stands in.
    QVERIFY(live[34].valid() && live[34].estimated);
}

// "Against base" is ticked from the start, with the borehole's base in force: its initial
// reading, the first report with every sensor known, whatever the clock says. A reading picked
// instead is one that arrived.
void TestAnalysisWindows::baseInForceByDefault()
{
    WindowContext c = context();
    std::vector<ReceivedReport> all = readings();
    all[0].report.records[4].y = -kFailedReading;
    all[1].report.records[0].x = kFailedReading;
    MemoryReadingSource source(all);
    ProfileWindow profile(source, c);
    TrendWindow trend(source, c);
    trend.setSpan(TrendWindow::Span::All);
    for (ChainControls* chain : {profile.chainControls(), trend.chainControls()}) {
        QVERIFY(chain->baseBox()->isChecked());
        QCOMPARE(chain->baseMode(), ChainControls::BaseMode::InForce);
        QVERIFY(!chain->baseTime()->isEnabled());
        QVERIFY2(chain->inForceLabel()->text().contains("2026-03-01 ") && chain->inForceLabel()->text().contains("initial reading"),
                 qPrintable(chain->inForceLabel()->text()));
    }
    QVERIFY(profile.profiles()[0].hasBase);
    QCOMPARE(profile.profiles()[0].baseReceivedMs, kT0 + 2 * kHour);
    QVERIFY2(profile.statusText().contains("initial reading"), qPrintable(profile.statusText()));
    const TrendPoint& atBase = trend.trend(1)[2];
    QCOMPARE(atBase.ms, kT0 + 2 * kHour);
    QCOMPARE(atBase.cumX, 0.0);
    QVERIFY(!trend.trend(1)[0].valid()); // before the base, with a failed sensor
    QCOMPARE(trend.csv(), command(trendMain, {"--collector", "U001", "--channel", "P001", "--sensor", "1"}, source));

    // Picking a reading starts from the base in force, not from the clock, and a time typed
    // between two readings takes the one in force then.
    ChainControls* chain = profile.chainControls();
    chain->baseChoice()->setCurrentIndex(chain->baseChoice()->findData(int(ChainControls::BaseMode::Chosen)));
    QVERIFY(chain->baseTime()->isEnabled());
    QCOMPARE(chain->baseTime()->dateTime().toMSecsSinceEpoch(), kT0 + 2 * kHour);
    chain->baseTime()->setDateTime(QDateTime::fromMSecsSinceEpoch(kT0 + 5 * kHour + 30 * 60000));
    emit chain->baseTime()->editingFinished();
    QCOMPARE(chain->baseTime()->dateTime().toMSecsSinceEpoch(), kT0 + 5 * kHour);
    QCOMPARE(profile.profiles()[0].baseReceivedMs, kT0 + 5 * kHour);
    QVERIFY2(profile.statusText().contains("picked"), qPrintable(profile.statusText()));
    // Unticked: absolute deflections.
    chain->baseBox()->setChecked(false);
    QVERIFY(!profile.profiles()[0].hasBase);
}

// "Use as base…" stores the picked reading under the operator's name, which the windows keep
// for the session; "Clear stored base…" takes it away. A base stored elsewhere (the command
// line) is shown at once, and the chain is alarms.json's.
void TestAnalysisWindows::useAsBaseAndClear()
{
    WindowContext c = context();
    std::optional<QString> answer;
    QStringList proposed;
    c.desktop.textHook = [&](const QString&, const QString& name) {
        proposed.append(name);
        return answer;
    };
    MemoryReadingSource source(readings());
    MemoryBaseKeeper bases;
    bases.setSetup(kBorehole, {{}, {}, ChainOptions{FixedEnd::Top, true}});
    ProfileWindow w(source, c, &bases);
    ChainControls* chain = w.chainControls();
    QCOMPARE(chain->options(), (ChainOptions{FixedEnd::Top, true}));
    QVERIFY(!chain->useButton()->isEnabled());
    QVERIFY(!chain->clearButton()->isEnabled());

    w.setBase(kT0 + 3 * kHour);
    QVERIFY(chain->useButton()->isEnabled());
    chain->useButton()->click(); // cancelled
    QCOMPARE(bases.setupOf(kBorehole).storedBaseMs, std::optional<qint64>());
    answer = QStringLiteral(" Ann ");
    chain->useButton()->click();
    QCOMPARE(bases.setupOf(kBorehole).storedBaseMs, std::optional<qint64>(kT0 + 3 * kHour));
    QCOMPARE(bases.lastOperator(), QStringLiteral("Ann"));
    QCOMPARE(c.operatorName, QStringLiteral("Ann"));
    QCOMPARE(chain->baseMode(), ChainControls::BaseMode::InForce);
    QVERIFY2(chain->inForceLabel()->text().contains("stored"), qPrintable(chain->inForceLabel()->text()));
    QCOMPARE(w.profiles()[0].baseReceivedMs, kT0 + 3 * kHour);
    QVERIFY(chain->clearButton()->isEnabled());

    QVERIFY(bases.storeBase(kBorehole, kT0 + 4 * kHour, "Bo", nullptr)); // by another hand
    QCOMPARE(w.profiles()[0].baseReceivedMs, kT0 + 4 * kHour);

    chain->clearButton()->click();
    QCOMPARE(proposed, (QStringList{"", "", "Ann"})); // the name typed before is offered
    QCOMPARE(bases.setupOf(kBorehole).storedBaseMs, std::optional<qint64>());
    QCOMPARE(w.profiles()[0].baseReceivedMs, kT0); // the initial reading again
    QVERIFY(!chain->clearButton()->isEnabled());
}

void TestAnalysisWindows::keyboardAndNames()
{
    QTemporaryDir dir;
    WindowContext c = context();
    MemoryReadingSource source(readings());
    ProfileWindow profile(source, c);
    TrendWindow trend(source, c);
    for (QWidget* window : {static_cast<QWidget*>(&profile), static_cast<QWidget*>(&trend)}) {
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window));
        const QList<QWidget*> cycle = tabCycle(window);
        for (QWidget* w : window->findChildren<QWidget*>()) {
            if (!(w->focusPolicy() & Qt::TabFocus) || !w->isVisibleTo(window) || w->parentWidget()->inherits("QAbstractSpinBox")
                || w->parentWidget()->inherits("QAbstractScrollArea") || w->inherits("QScrollBar"))
                continue;
            QVERIFY2(!w->accessibleName().isEmpty(), qPrintable(w->metaObject()->className() + (" " + w->objectName())));
        }
        // The order Tab walks: the borehole box first, the export buttons last.
        QVERIFY(cycle.size() >= 10);
        QCOMPARE(cycle.first()->objectName(), QString("borehole"));
        const qsizetype png = cycle.indexOf(window->findChild<QWidget*>("exportPng"));
        QVERIFY(png > 0);
        QCOMPARE(cycle.at(png + 2)->objectName(), QString("exportCsv"));
        // Keyboard alone: Tab to the reverse box and press Space.
        auto* reverse = window->findChild<QCheckBox*>("reverse");
        window->activateWindow();
        cycle.first()->setFocus();
        for (int i = 0; i < cycle.size() && !reverse->hasFocus(); ++i)
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QVERIFY(reverse->hasFocus());
        QTest::keyClick(reverse, Qt::Key_Space);
        QVERIFY(reverse->isChecked());
    }
    QCOMPARE(profile.profiles().at(0).rows.front().sensor, 10); // reversed by the keyboard
}

// Both windows with two months of a shear plane developing at sensor 12 of 20. The pictures
// are kept when KELVOR_SCREENSHOTS names a folder (the README's come from docs/).
void TestAnalysisWindows::screenshots()
{
    QTemporaryDir dir;
    WindowContext c = context();
    const qint64 start = kT0 - 60 * 24 * kHour;
    MemoryReadingSource source(shearReadings({12, 0.15}, 20, 240, start, 6 * kHour, 4));
    c.clock = [] { return QDateTime::fromMSecsSinceEpoch(kT0); };
    ProfileWindow profile(source, c);
    profile.setBase(start);
    profile.setDates({kLatest, kT0 - 13 * kHour, kT0 - 15 * 24 * kHour, kT0 - 30 * 24 * kHour, kT0 - 45 * 24 * kHour});
    profile.setLimitSource([](const Borehole&) {
        ProfileWindow::LimitLines lines;
        lines[ProfileWindow::PanelResultant] = {{40, "alarm 40 mm", QColor(0xf0, 0x6c, 0x00)}};
        return lines;
    });
    profile.resize(1280, 760);
    TrendWindow trend(source, c);
    trend.setBase(start);
    trend.setSpan(TrendWindow::Span::All);
    trend.setSensors({10, 12, 13, 16});
    trend.resize(1280, 760);
    const QString folder = qEnvironmentVariable("KELVOR_SCREENSHOTS");
    for (auto [window, name] : {std::pair<QWidget*, const char*>{&profile, "profile.png"}, {&trend, "trend.png"}}) {
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window));
        QCoreApplication::processEvents(); // the queued replot
        const QPixmap picture = window->grab();
        QVERIFY(!picture.isNull());
        if (!folder.isEmpty())
            QVERIFY(picture.save(QDir(folder).filePath(name)));
    }
}

QTEST_MAIN(TestAnalysisWindows)
#include "test_analysis_windows.moc"
