// Borehole profiles, trends and rates against hand-computed values; their CSV text; the
// command-line entry points over an in-memory source.
#include "analysis/analysiscsv.h"
#include "analysis/base.h"
#include "analysis/commandline.h"
#include "analysis/estimate.h"
#include "analysis/profile.h"
#include "analysis/readingsource.h"
#include "analysis/shearmodel.h"
#include "measurement/decoder.h"
#include "platform/isotime.h"

#include <QBuffer>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

#include <cstdlib>
#include <ctime>

using namespace kelvor;
using namespace kelvor::analysis;

namespace {

struct Sensor {
    int number;
    int lengthMm;
    int x;
    int y;
    friend bool operator==(const Sensor&, const Sensor&) = default;
};
using Sensors = std::vector<Sensor>;

// Short name for the failed-reading marker. Placing F in x marks the reading failed. The tests
// also place -F in y to fail the Y axis alone, and the "failed Y in the base" rows and baseOrder
// both treat that as an unknown reading.
constexpr int F = kFailedReading;
// 2026-03-01T00:00:00Z; the tests run with the local zone at UTC+02:00.
constexpr qint64 kT0 = 1772323200000;
// One hour in milliseconds. Every report time below is kT0 plus whole or fractional multiples of
// it.
constexpr qint64 kHour = 3600000;

// Builds a report for borehole C1/P001, or another collector, received at ms through the given
// DTU. Records are filled in the order given and total is set to their count. Records past total
// keep their default values, and readingsTakenFromReport shows those are never read.
ReceivedReport report(const Sensors& sensors, qint64 ms = kT0, const QString& dtu = QStringLiteral("D1"),
                      const QString& collector = QStringLiteral("C1"))
{
    ReceivedReport r;
    r.dtu = dtu;
    r.receivedMs = ms;
    r.report.collector = collector;
    r.report.channel = QStringLiteral("P001");
    // total, not the array size, decides how many records computeProfile reads. That is why it
    // must match the sensors written here.
    r.report.total = static_cast<int>(sensors.size());
    for (size_t i = 0; i < sensors.size(); ++i)
        r.report.records[i] = {sensors[i].number, sensors[i].lengthMm, sensors[i].x, sensors[i].y, 20};
    return r;
}

// Runs one sensor list through computeProfile and profileCsv. A base, when given, becomes a report
// an hour before kT0. Without one, nullptr is passed and the profile is absolute.
QByteArray csvOf(const Sensors& sensors, const std::optional<Sensors>& base, const ChainOptions& options)
{
    // b lives in this scope so that the pointer passed to computeProfile on the next line stays
    // valid for the whole call.
    const ReceivedReport b = base ? report(*base, kT0 - kHour) : ReceivedReport{};
    return profileCsv(computeProfile(report(sensors), base ? &b : nullptr, options));
}

// Column order of profileCsv. Every profile row expectation is compared as kHeader plus rows, byte
// for byte, so any change to a column name or its order breaks all of them.
const QByteArray kHeader = "sensor,top_m,bottom_m,length_mm,incr_x_mm,incr_y_mm,cum_x_mm,cum_y_mm,resultant_mm,valid,estimated\n";

} // namespace

// QTest::addColumn and QFETCH only accept types registered with the meta-type system, so every
// data-column type used below that is not built in is declared here.
Q_DECLARE_METATYPE(Sensors)
Q_DECLARE_METATYPE(std::optional<Sensors>)
Q_DECLARE_METATYPE(ChainOptions)
Q_DECLARE_METATYPE(BoreholeSetup)
Q_DECLARE_METATYPE(std::optional<qint64>)

class TestAnalysis : public QObject {
    Q_OBJECT
private slots:
    // QtTest runs these private slots in the order declared. Each slot ending in _data supplies
    // the rows for the slot of the same name without the suffix.
    void profile_data();
    void profile();
    void shearStepAtTopOfSegment_data();
    void shearStepAtTopOfSegment();
    void readingsTakenFromReport();
    void estimate_data();
    void estimate();
    void trendAndRate();
    void rate_data();
    void rate();
    void numberFormat_data();
    void numberFormat();
    void trendCsvText();
    void parseTime_data();
    void parseTime();
    void memorySource();
    void commandLine_data();
    void commandLine();
    void baseOrder_data();
    void baseOrder();
    void baseLookupFollowsTheBorehole();
    void baseCommand_data();
    void baseCommand();
    void trendCsvWithRates();
    void shearPlaneOption_data();
    void shearPlaneOption();
    void simulatorShear();
};

// Hand-computed: sin 1° · 1000 mm = 17.452; sin 2° · 500 mm = 17.450;
// 1000 · (sin 2° − sin 1°) = 17.447; sin 1° · 500 = 8.726; sin(−1°) · 2000 = −34.905.
void TestAnalysis::profile_data()
{
    QTest::addColumn<Sensors>("sensors");
    QTest::addColumn<std::optional<Sensors>>("base");
    QTest::addColumn<ChainOptions>("options");
    QTest::addColumn<QByteArray>("rows");
    // The second member of ChainOptions turns the chain upside down: with it set, sensor 1 is the
    // deepest. The "reversed" rows show this.
    const ChainOptions bottom{FixedEnd::Bottom, false};
    const ChainOptions top{FixedEnd::Top, false};
    const ChainOptions reversed{FixedEnd::Bottom, true};
    const std::optional<Sensors> none;

    // A raw X of 1000 is 1°, so the increment and the cumulative value are both 1000 · sin 1° =
    // 17.452. The resultant equals X because Y is 0.
    QTest::newRow("one tilted sensor") << Sensors{{1, 1000, 1000, 0}} << none << bottom
                                       << QByteArray("1,0.000,1.000,1000.000,17.452,0.000,17.452,0.000,17.452,1,0\n");
    // Sensor 3 is at 2° over 500 mm, giving 17.450. With the bottom fixed, sums run upward, so
    // sensors 1 to 3 carry 17.450 and sensor 4 below it carries 0. Depths stack 0.5 m per segment.
    QTest::newRow("shear at sensor 3, fixed bottom")
        << Sensors{{1, 500, 0, 0}, {2, 500, 0, 0}, {3, 500, 2000, 0}, {4, 500, 0, 0}} << none << bottom
        << QByteArray("1,0.000,0.500,500.000,0.000,0.000,17.450,0.000,17.450,1,0\n"
                      "2,0.500,1.000,500.000,0.000,0.000,17.450,0.000,17.450,1,0\n"
                      "3,1.000,1.500,500.000,17.450,0.000,17.450,0.000,17.450,1,0\n"
                      "4,1.500,2.000,500.000,0.000,0.000,0.000,0.000,0.000,1,0\n");
    // The same chain with the top fixed: sums run downward from sensor 1. Only sensors 3 and 4, at
    // and below the shear, carry 17.450.
    QTest::newRow("shear at sensor 3, fixed top")
        << Sensors{{1, 500, 0, 0}, {2, 500, 0, 0}, {3, 500, 2000, 0}, {4, 500, 0, 0}} << none << top
        << QByteArray("1,0.000,0.500,500.000,0.000,0.000,0.000,0.000,0.000,1,0\n"
                      "2,0.500,1.000,500.000,0.000,0.000,0.000,0.000,0.000,1,0\n"
                      "3,1.000,1.500,500.000,17.450,0.000,17.450,0.000,17.450,1,0\n"
                      "4,1.500,2.000,500.000,0.000,0.000,17.450,0.000,17.450,1,0\n");
    // The increment is the change from the base on each axis: 1000 · (sin 2° − sin 1°) = 17.447. Y
    // is -500 in both the report and the base, so it cancels to 0.000.
    QTest::newRow("against a base") << Sensors{{1, 1000, 2000, -500}} << std::optional<Sensors>({{1, 1000, 1000, -500}})
                                    << bottom << QByteArray("1,0.000,1.000,1000.000,17.447,0.000,17.447,0.000,17.447,1,0\n");
    // The base has the same tilt but a 2000 mm length. The row keeps the report's 1000 mm, and the
    // increment is 0 because the tilt has not changed.
    QTest::newRow("base with another length: the report's length")
        << Sensors{{1, 1000, 1000, 0}} << std::optional<Sensors>({{1, 2000, 1000, 0}}) << bottom
        << QByteArray("1,0.000,1.000,1000.000,0.000,0.000,0.000,0.000,0.000,1,0\n");
    const Sensors failedMiddle{{1, 1000, 1000, 0}, {2, 1000, F, 0}, {3, 1000, 1000, 0}};
    QTest::newRow("failed reading, fixed bottom") << failedMiddle << none << bottom
                                                  << QByteArray("1,0.000,1.000,1000.000,17.452,0.000,,,,0,0\n"
                                                                "2,1.000,2.000,1000.000,,,,,,0,0\n"
                                                                "3,2.000,3.000,1000.000,17.452,0.000,17.452,0.000,17.452,1,0\n");
    // Mirror of the fixed-bottom case. Sensor 1's sum no longer depends on sensor 2, so it is
    // known. Sensor 3's sum runs through the failed sensor, so it is empty and invalid, while its
    // own increment is still printed.
    QTest::newRow("failed reading, fixed top") << failedMiddle << none << top
                                               << QByteArray("1,0.000,1.000,1000.000,17.452,0.000,17.452,0.000,17.452,1,0\n"
                                                             "2,1.000,2.000,1000.000,,,,,,0,0\n"
                                                             "3,2.000,3.000,1000.000,17.452,0.000,,,,0,0\n");
    const Sensors plain{{1, 1000, 1000, 0}, {2, 1000, 0, 0}, {3, 1000, 1000, 0}};
    // Shared outcome for a sensor 2 the base cannot supply. Sensor 1 matches its base, so its
    // increment is 0, but its sum passes through sensor 2 and is unknown. Sensor 3 sits below the
    // gap, so its sum is known.
    const QByteArray middleUnknown("1,0.000,1.000,1000.000,0.000,0.000,,,,0,0\n"
                                   "2,1.000,2.000,1000.000,,,,,,0,0\n"
                                   "3,2.000,3.000,1000.000,0.000,0.000,0.000,0.000,0.000,1,0\n");
    // A -F in the base's Y axis makes sensor 2 unknown in exactly the same way as a failure in the
    // current report.
    QTest::newRow("failed Y in the base") << plain
                                          << std::optional<Sensors>({{1, 1000, 1000, 0}, {2, 1000, 0, -F}, {3, 1000, 1000, 0}})
                                          << bottom << middleUnknown;
    QTest::newRow("sensor missing from the base") << plain
                                                  << std::optional<Sensors>({{1, 1000, 1000, 0}, {3, 1000, 1000, 0}})
                                                  << bottom << middleUnknown;
    // The rows follow the report, not the base. Sensor 2, present only in the base, gets no row,
    // and sensor 1 is compared with its base value of 0.
    QTest::newRow("sensor only in the base is left out")
        << Sensors{{1, 1000, 1000, 0}} << std::optional<Sensors>({{1, 1000, 0, 0}, {2, 1000, 0, 0}}) << bottom
        << QByteArray("1,0.000,1.000,1000.000,17.452,0.000,17.452,0.000,17.452,1,0\n");
    // Reversed with the bottom fixed: sensor 2 takes 0 to 0.5 m and sensor 1 takes 0.5 to 1.5 m.
    // Sensor 1's 17.452 is therefore carried up to sensor 2.
    QTest::newRow("reversed: sensor 1 at the bottom")
        << Sensors{{1, 1000, 1000, 0}, {2, 500, 0, 0}} << none << reversed
        << QByteArray("2,0.000,0.500,500.000,0.000,0.000,17.452,0.000,17.452,1,0\n"
                      "1,0.500,1.500,1000.000,17.452,0.000,17.452,0.000,17.452,1,0\n");
    // Sensor 1 is 500 mm at 1° on both axes, giving 8.726 each. Sensor 2 is 2000 mm at -1°, giving
    // -34.905. Sensor 1's cumulative X is 8.726 − 34.905 = -26.179, and its resultant is
    // hypot(-26.179, 8.726) = 27.595.
    QTest::newRow("different lengths, both axes")
        << Sensors{{1, 500, 1000, 1000}, {2, 2000, -1000, 0}} << none << bottom
        << QByteArray("1,0.000,0.500,500.000,8.726,8.726,-26.179,8.726,27.595,1,0\n"
                      "2,0.500,2.500,2000.000,-34.905,0.000,-34.905,0.000,34.905,1,0\n");
    QTest::newRow("sensors in the report out of order")
        << Sensors{{2, 500, 0, 0}, {1, 1000, 1000, 0}} << none << bottom
        << QByteArray("1,0.000,1.000,1000.000,17.452,0.000,17.452,0.000,17.452,1,0\n"
                      "2,1.000,1.500,500.000,0.000,0.000,0.000,0.000,0.000,1,0\n");
    // A second record with the same number is dropped. Its 5000 never reaches the row, which stays
    // at sensor 1's first reading of 17.452.
    QTest::newRow("a repeated number keeps the first")
        << Sensors{{1, 1000, 1000, 0}, {1, 1000, 5000, 0}} << none << bottom
        << QByteArray("1,0.000,1.000,1000.000,17.452,0.000,17.452,0.000,17.452,1,0\n");
    // sin(-0.001°) · 10 mm is about -0.000175. It prints as 0.000 with no minus sign.
    QTest::newRow("tiny negative is 0.000") << Sensors{{1, 10, -1, 0}} << none << bottom
                                            << QByteArray("1,0.000,0.010,10.000,0.000,0.000,0.000,0.000,0.000,1,0\n");
}

void TestAnalysis::profile()
{
    QFETCH(Sensors, sensors);
    QFETCH(std::optional<Sensors>, base);
    QFETCH(ChainOptions, options);
    QFETCH(QByteArray, rows);
    // The whole CSV text is compared, so the row order, the rounding and the empty fields for
    // unknown values are all checked at once.
    QCOMPARE(csvOf(sensors, base, options), kHeader + rows);
}

// The cumulative step of a shear in segment k lies between top_k and the next point down
// (fixed bottom), or between bottom_(k-1) and bottom_k (fixed top): the segment itself.
void TestAnalysis::shearStepAtTopOfSegment_data()
{
    QTest::addColumn<int>("fixedEnd");
    QTest::addColumn<double>("fixedDepth");
    // The fixed point lies at the chain's far end. With four 0.5 m segments, that is 2.0 m for a
    // fixed bottom and 0.0 m for a fixed top.
    QTest::newRow("bottom") << int(FixedEnd::Bottom) << 2.0;
    QTest::newRow("top") << int(FixedEnd::Top) << 0.0;
}

void TestAnalysis::shearStepAtTopOfSegment()
{
    QFETCH(int, fixedEnd);
    QFETCH(double, fixedDepth);
    const ChainOptions options{FixedEnd(fixedEnd), false};
    const Profile p = computeProfile(report({{1, 500, 0, 0}, {2, 500, 0, 0}, {3, 500, 2000, 0}, {4, 500, 0, 0}}),
                                     nullptr, options);
    QCOMPARE(p.fixedDepthM(), fixedDepth);
    // Depth of every cumulative point, shallow to deep, with the fixed point.
    std::vector<std::pair<double, double>> curve;
    // Each row's cumulative value is placed at cumDepthM. The fixed point is added with value 0,
    // and the points are sorted by depth. With the bottom fixed, this gives (0, 17.45), (0.5,
    // 17.45), (1.0, 17.45), (1.5, 0), (2.0, 0).
    for (const ProfileRow& r : p.rows)
        curve.emplace_back(r.cumDepthM(), r.cumX);
    curve.emplace_back(p.fixedDepthM(), 0.0);
    std::sort(curve.begin(), curve.end());
    // Between any two neighbouring points, only the pair at 1.0 and 1.5 m, which is sensor 3's own
    // segment, may differ. This holds for both fixed ends. The depths are exact multiples of 0.5,
    // so comparing them with == is exact.
    for (size_t i = 1; i < curve.size(); ++i) {
        const bool step = std::abs(curve[i].second - curve[i - 1].second) > 1e-9;
        QCOMPARE(step, curve[i - 1].first == 1.0 && curve[i].first == 1.5);
    }
}

void TestAnalysis::readingsTakenFromReport()
{
    ReceivedReport r = report({{1, 1000, 1000, 0}, {2, 1000, 0, 0}, {3, 1000, 0, 0}});
    // Only the first two records are read, even though a third is filled.
    r.report.total = 2; // the third record is left over from an earlier report
    QCOMPARE(computeProfile(r, nullptr, {}).rows.size(), size_t(2));
    // All records get distinct numbers first. Otherwise the unused records would share one number
    // and collapse to a single row under the keep-the-first rule, and the kMaxSensors count could
    // not be seen.
    for (int i = 0; i < kMaxSensors; ++i)
        r.report.records[size_t(i)].number = i + 1;
    // A total above kMaxSensors is clamped to kMaxSensors. A negative total reads no records at
    // all.
    r.report.total = 99;
    QCOMPARE(computeProfile(r, nullptr, {}).rows.size(), size_t(kMaxSensors));
    r.report.total = -1;
    QVERIFY(computeProfile(r, nullptr, {}).rows.empty());
}

// Sensor 2 of three (1 m each, sensors 1 and 3 at 1°) failed or is missing now; its earlier
// readings (days before, x; F failed; 0: the sensor absent) may stand in. Against a level
// base that has all three, so each value is L·sin θ: 17.452 at 1°, 34.899 at 2°, 52.336 at 3°.
void TestAnalysis::estimate_data()
{
    QTest::addColumn<QList<double>>("days");
    QTest::addColumn<QList<int>>("xs");
    QTest::addColumn<int>("now"); // sensor 2's x now: F, or 0 for absent
    QTest::addColumn<int>("fixedEnd");
    QTest::addColumn<QByteArray>("rows");
    QTest::addColumn<int>("nowLength"); // sensor 2's length now (a data file keeps a failed one's as 0)
    const int bottom = int(FixedEnd::Bottom);
    const int top = int(FixedEnd::Top);
    using D = QList<double>;
    using X = QList<int>;
    // Sensor 2 takes its earlier 2° reading: 34.899. Summed from the bottom, sensor 2's sum is
    // 34.899 + 17.452 = 52.352, and sensor 1's is 69.804. Both sums carry estimated = 1. Sensor 3,
    // below the gap, does not.
    const QByteArray estimatedBottom("1,0.000,1.000,1000.000,17.452,0.000,69.804,0.000,69.804,1,1\n"
                                     "2,1.000,2.000,1000.000,34.899,0.000,52.352,0.000,52.352,1,1\n"
                                     "3,2.000,3.000,1000.000,17.452,0.000,17.452,0.000,17.452,1,0\n");
    const QByteArray unknownBottom("1,0.000,1.000,1000.000,17.452,0.000,,,,0,0\n"
                                   "2,1.000,2.000,1000.000,,,,,,0,0\n"
                                   "3,2.000,3.000,1000.000,17.452,0.000,17.452,0.000,17.452,1,0\n");
    // Earlier readings are usable up to 7 days old, with both ends included. Days are converted
    // with llround so that "7" lands exactly on 7 · kMsPerDay, while 7.1 days falls outside the
    // window.
    QTest::newRow("6.9 days before: estimated, and every sum above it") << D{6.9} << X{2000} << F << bottom << estimatedBottom << 1000;
    QTest::newRow("7 days to the millisecond: estimated") << D{7} << X{2000} << F << bottom << estimatedBottom << 1000;
    QTest::newRow("7.1 days before: unknown") << D{7.1} << X{2000} << F << bottom << unknownBottom << 1000;
    QTest::newRow("no earlier reading: unknown") << D{} << X{} << F << bottom << unknownBottom << 1000;
    QTest::newRow("earlier readings failed too: unknown") << D{2, 1} << X{F, F} << F << bottom << unknownBottom << 1000;
    QTest::newRow("fixed top: every sum below it")
        << D{6.9} << X{2000} << F << top
        << QByteArray("1,0.000,1.000,1000.000,17.452,0.000,17.452,0.000,17.452,1,0\n"
                      "2,1.000,2.000,1000.000,34.899,0.000,52.352,0.000,52.352,1,1\n"
                      "3,2.000,3.000,1000.000,17.452,0.000,69.804,0.000,69.804,1,1\n") << 1000;
    // Readings at 5, 3 and 1 days before: the 1-day reading failed, so the 3-day 3° value 52.336
    // stands in. The sums are 52.336 + 17.452 = 69.788 and then 87.241.
    QTest::newRow("the last known reading, past a failed one")
        << D{5, 3, 1} << X{2000, 3000, F} << F << bottom
        << QByteArray("1,0.000,1.000,1000.000,17.452,0.000,87.241,0.000,87.241,1,1\n"
                      "2,1.000,2.000,1000.000,52.336,0.000,69.788,0.000,69.788,1,1\n"
                      "3,2.000,3.000,1000.000,17.452,0.000,17.452,0.000,17.452,1,0\n") << 1000;
    // A now value of 0 leaves sensor 2 out of the current report entirely. The earlier reading
    // still places it between sensors 1 and 3 by its number.
    QTest::newRow("missing from the report: in the chain by its number") << D{1} << X{2000} << 0 << bottom << estimatedBottom << 1000;
    // Sensor 2 is in neither report, so the chain is sensors 1 and 3 alone at 0 to 1 and 1 to 2 m.
    // Sensor 1's sum is 2 · 17.452 = 34.905, and nothing is estimated.
    QTest::newRow("missing, no earlier reading: left out")
        << D{1} << X{0} << 0 << bottom
        << QByteArray("1,0.000,1.000,1000.000,17.452,0.000,34.905,0.000,34.905,1,0\n"
                      "3,1.000,2.000,1000.000,17.452,0.000,17.452,0.000,17.452,1,0\n") << 1000;
    QTest::newRow("failed with its length as a data file keeps it: the stand-in's length")
        << D{1} << X{2000} << F << bottom << estimatedBottom << 0;
}

void TestAnalysis::estimate()
{
    QFETCH(QList<double>, days);
    QFETCH(QList<int>, xs);
    QFETCH(int, now);
    QFETCH(int, fixedEnd);
    QFETCH(QByteArray, rows);
    QFETCH(int, nowLength);
    // Builds a report at ms holding sensors 1 and 3 at 1°. Sensor 2 is inserted between them only
    // when x2 is nonzero, so 0 stands for an absent sensor rather than a level one.
    auto reading = [](qint64 ms, int x2, int length2) {
        Sensors sensors{{1, 1000, 1000, 0}, {3, 1000, 1000, 0}};
        if (x2 != 0)
            sensors.insert(sensors.begin() + 1, {2, length2, x2, 0});
        return report(sensors, ms);
    };
    std::vector<ReceivedReport> reports;
    // Earlier reports are pushed in the order the days are listed. Every row lists days
    // descending, so the reports run oldest first and the current report comes last.
    for (qsizetype i = 0; i < days.size(); ++i)
        reports.push_back(reading(kT0 - qint64(std::llround(days[i] * kMsPerDay)), xs[i], 1000));
    reports.push_back(reading(kT0, now, nowLength));
    // A level base 30 days back, holding all three sensors, makes every increment simply L · sin θ
    // of the reading used.
    const ReceivedReport base = report({{1, 1000, 0, 0}, {2, 1000, 0, 0}, {3, 1000, 0, 0}}, kT0 - 30 * kMsPerDay);
    const ProfileCalculator profileOf(&base, {FixedEnd(fixedEnd), false});
    const MemoryReadingSource source(reports);
    // Looking back from the report, and carrying the readings forward, agree.
    QCOMPARE(profileCsv(profileWithGaps(source, reports.back(), profileOf, Gaps::Estimate)), kHeader + rows);
    // LastKnown is fed every report but the current one, oldest first. The "past a failed one" row
    // checks that a later failed reading does not displace an earlier known one.
    LastKnown known;
    for (size_t i = 0; i + 1 < reports.size(); ++i)
        known.take(reports[i]);
    QCOMPARE(profileCsv(profileOf(reports.back(), &known)), kHeader + rows);
    // The trend of the top sensor follows the same rule; none of it is estimated without gaps.
    const std::vector<TrendPoint> trend = computeTrend(reports, 1, &base, {FixedEnd(fixedEnd), false});
    // The trend of sensor 1, the top of the chain, must flag its last point the same way the
    // profile flags sensor 1's cumulative value.
    QCOMPARE(trend.back().estimated, profileOf(reports.back(), &known).rows.front().cumEstimated);
    // With Gaps::None, neither the trend nor profileWithGaps may produce an estimated value.
    const std::vector<TrendPoint> strict = computeTrend(reports, 1, &base, {FixedEnd(fixedEnd), false}, Gaps::None);
    QVERIFY(std::none_of(strict.begin(), strict.end(), [](const TrendPoint& p) { return p.estimated; }));
    QCOMPARE(profileWithGaps(source, reports.back(), profileOf, Gaps::None).anyEstimated(), false);
}

// A sensor tilting so that its deflection grows 0.25 mm every 6 hours: 1 mm/day.
void TestAnalysis::trendAndRate()
{
    std::vector<ReceivedReport> reports;
    const int length = 1000;
    // 41 reports 6 hours apart span 10 days. The deflection rises 0.25 mm per report, so it ends
    // at 10 mm, a rate of 1 mm/day. Sensor 2 stays level.
    for (int k = 0; k <= 40; ++k) {
        const double mm = 0.25 * k;
        // The tilt whose deflection over 1000 mm is mm, to 0.001°: rounding leaves ±0.009 mm.
        const int raw = int(std::lround(std::asin(mm / length) * 180.0 / M_PI * 1000.0));
        reports.push_back(report({{1, length, raw, 0}, {2, length, 0, 0}}, kT0 + k * 6 * kHour));
    }
    // Against the first report as the base, the first point is exactly 0. The last point is within
    // the ±0.009 mm rounding per reading of 10 mm.
    const std::vector<TrendPoint> t = computeTrend(reports, 1, &reports.front(), {});
    QCOMPARE(t.size(), reports.size());
    QCOMPARE(t.front().cumX, 0.0);
    QVERIFY(std::abs(t.back().cumX - 10.0) < 0.01);
    QVERIFY(std::abs(recentRateMmPerDay(t, Component::X, 7 * kMsPerDay) - 1.0) < 0.005);
    QVERIFY(std::abs(recentRateMmPerDay(t, Component::Resultant, kMsPerDay) - 1.0) < 0.01);
    // Every Y reading is 0, so the Y rate is exactly 0 rather than near it.
    QCOMPARE(recentRateMmPerDay(t, Component::Y, kMsPerDay), 0.0);
    // A sensor no report has: every point unknown.
    const std::vector<TrendPoint> missing = computeTrend(reports, 9, nullptr, {});
    QVERIFY(std::none_of(missing.begin(), missing.end(), [](const TrendPoint& p) { return p.valid(); }));
}

// A rate needs 3 known values spanning half its window; the resultant rate is the size of the
// X and Y rates together, never the slope of the resultant.
void TestAnalysis::rate_data()
{
    QTest::addColumn<QList<double>>("hours"); // point times after kT0
    QTest::addColumn<QList<double>>("xs");    // NaN: unknown
    QTest::addColumn<QList<double>>("ys");
    QTest::addColumn<double>("fromHours");
    QTest::addColumn<double>("toHours");
    QTest::addColumn<double>("rateX"); // NaN: no rate
    QTest::addColumn<double>("rate");  // the resultant
    // kUnknown serves as the NaN marker here, both for unknown point values and for "no rate" in
    // the expectations.
    const double nan = kUnknown;
    using L = QList<double>;
    QTest::newRow("1 mm/day") << L{0, 24, 48} << L{5, 6, 7} << L{0, 0, 0} << 0.0 << 48.0 << 1.0 << 1.0;
    // Least squares over times of 0, 0.25 and 1.25 days with x of 0, -1 and -5: the mean time is
    // 0.5 and the mean x is -2. Σdt·dx = -3.5 and Σdt² = 0.875, so the slope is -4. The resultant
    // rate is |−4| = 4.
    QTest::newRow("falling, uneven times: the resultant is its size")
        << L{0, 6, 30} << L{0, -1, -5} << L{0, 0, 0} << 0.0 << 30.0 << -4.0 << 4.0;
    // X rises 6 mm per day and Y 8 mm per day. The resultant rate is hypot(6, 8) = 10.
    QTest::newRow("X and Y: the resultant of their rates")
        << L{0, 12, 24} << L{0, 3, 6} << L{0, 4, 8} << 0.0 << 24.0 << 6.0 << 10.0;
    // Times of 0 to 3 days and x of 0, 2, 2, 4: Σdt·dx = 6 and Σdt² = 5, so the slope is 1.2. That
    // differs from the end-to-end 4/3.
    QTest::newRow("least squares through scatter")
        << L{0, 24, 48, 72} << L{0, 2, 2, 4} << L{0, 0, 0, 0} << 0.0 << 72.0 << 1.2 << 1.2;
    // The window starts at 24 h, so the outlier of 100 at 0 h is dropped. The remaining 0, 2, 4 a
    // day apart give 2.
    QTest::newRow("window leaves out older points")
        << L{0, 24, 48, 72} << L{100, 0, 2, 4} << L{0, 0, 0, 0} << 24.0 << 72.0 << 2.0 << 2.0;
    QTest::newRow("unknown values skipped")
        << L{0, 12, 24, 48} << L{0, nan, 1, 2} << L{0, nan, 0, 0} << 0.0 << 48.0 << 1.0 << 1.0;
    QTest::newRow("two known values: no rate") << L{0, 24, 48} << L{0, nan, 2} << L{0, nan, 0} << 0.0 << 48.0 << nan << nan;
    // The points span 24 h of the 48 h window, which is exactly half and enough. A slope of 1 per
    // 12 h is 2 mm/day.
    QTest::newRow("three values spanning exactly half the window")
        << L{24, 36, 48} << L{0, 1, 2} << L{0, 0, 0} << 0.0 << 48.0 << 2.0 << 2.0;
    QTest::newRow("three values in a quarter of the window")
        << L{0, 6, 12} << L{0, 1, 2} << L{0, 0, 0} << 0.0 << 48.0 << nan << nan;
    // 5 steady reports over 8 s, 0.04 mm apart: once read as thousands of mm/day.
    const double s = 1.0 / 3600;
    // The span of 8 s is far below half of the 24 h window, so no rate is given. Otherwise 0.04 mm
    // per 2 s would read as about 1728 mm/day.
    QTest::newRow("seconds of readings in a day's window")
        << L{0, 2 * s, 4 * s, 6 * s, 8 * s} << L{0, 0.04, 0.08, 0.12, 0.16} << L{0, 0, 0, 0, 0} << 8 * s - 24 << 8 * s << nan << nan;
    // X alone has a rate, but with Y unknown there is no resultant rate.
    QTest::newRow("Y unknown: no resultant rate") << L{0, 24, 48} << L{5, 6, 7} << L{nan, nan, nan} << 0.0 << 48.0 << 1.0 << nan;
    // from equals to and all the points share one time, so there is no span and no rate.
    QTest::newRow("three points at one time") << L{24, 24, 24} << L{0, 1, 2} << L{0, 0, 0} << 24.0 << 24.0 << nan << nan;
    QTest::newRow("nothing") << L{} << L{} << L{} << 0.0 << 48.0 << nan << nan;
}

void TestAnalysis::rate()
{
    QFETCH(QList<double>, hours);
    QFETCH(QList<double>, xs);
    QFETCH(QList<double>, ys);
    QFETCH(double, fromHours);
    QFETCH(double, toHours);
    QFETCH(double, rateX);
    QFETCH(double, rate);
    std::vector<TrendPoint> points;
    for (qsizetype i = 0; i < hours.size(); ++i)
        points.push_back({kT0 + qint64(std::llround(hours[i] * kHour)), xs[i], ys[i], std::hypot(xs[i], ys[i])});
    const qint64 from = kT0 + qint64(std::llround(fromHours * kHour));
    const qint64 to = kT0 + qint64(std::llround(toHours * kHour));
    // X and the resultant are each checked. An expected NaN needs the returned rate to be unknown
    // as well, not merely far off.
    for (auto [component, expected] : {std::pair{Component::X, rateX}, std::pair{Component::Resultant, rate}}) {
        const double got = rateMmPerDay(points, component, from, to);
        if (!isKnown(expected))
            QVERIFY2(!isKnown(got), qPrintable(QString::number(got)));
        else
            QVERIFY2(std::abs(got - expected) < 1e-9, qPrintable(QString::number(got, 'g', 12)));
    }
    // The rates along a trend take the same rule: the last row's window is the one asked for.
    if (!points.empty() && points.back().ms == to) {
        const double last = ratesAlong(points, to - from).back().resultant;
        QCOMPARE(isKnown(last), isKnown(rate));
        if (isKnown(rate))
            QVERIFY(std::abs(last - rate) < 1e-9);
    }
    // An estimated value is no known value of a rate: the same points estimated give none.
    for (TrendPoint& p : points)
        p.estimated = true;
    QVERIFY(!isKnown(rateMmPerDay(points, Component::X, from, to)));
}

void TestAnalysis::numberFormat_data()
{
    QTest::addColumn<double>("value");
    QTest::addColumn<QByteArray>("text");
    QTest::newRow("3 decimals") << 17.45240643 << QByteArray("17.452");
    QTest::newRow("half rounds away") << 0.0125 << QByteArray("0.013"); // 0.0125 is 0.01250000000000000069
    QTest::newRow("negative") << -34.9048128 << QByteArray("-34.905");
    // -0.0004 rounds to zero. The text carries no minus sign.
    QTest::newRow("negative zero") << -0.0004 << QByteArray("0.000");
    // An unknown value prints as an empty field, not as "nan".
    QTest::newRow("unknown") << kUnknown << QByteArray();
}

void TestAnalysis::numberFormat()
{
    QFETCH(double, value);
    QFETCH(QByteArray, text);
    QCOMPARE(fixed3(value), text);
}

void TestAnalysis::trendCsvText()
{
    // A trend with no rates uses the six-column header. Times print in local ISO with the +02:00
    // offset, so kT0 prints as 02:00, and 90 minutes later as 03:30. The unknown point leaves its
    // three values empty and has valid 0. hypot(1.5, 0.25) = 1.521.
    const std::vector<TrendPoint> points{{kT0, 1.5, -0.25, std::hypot(1.5, 0.25)}, {kT0 + 90 * 60000, kUnknown, kUnknown, kUnknown}};
    QCOMPARE(trendCsv(points), QByteArray("time,cum_x_mm,cum_y_mm,resultant_mm,valid,estimated\n"
                                          "2026-03-01T02:00:00+02:00,1.500,-0.250,1.521,1,0\n"
                                          "2026-03-01T03:30:00+02:00,,,,0,0\n"));
}

void TestAnalysis::parseTime_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<qint64>("ms"); // -1: refused
    // Text without an offset is read in the local zone of UTC+02:00, so 02:00 local is kT0.
    QTest::newRow("local") << "2026-03-01T02:00:00" << kT0;
    QTest::newRow("local, minutes, blank") << "2026-03-01 02:00" << kT0;
    // A bare date means local midnight, which is two hours before kT0.
    QTest::newRow("date: midnight local") << "2026-03-01" << kT0 - 2 * kHour;
    QTest::newRow("offset") << "2026-03-01T01:00:00+01:00" << kT0;
    QTest::newRow("UTC") << "2026-03-01T00:00:00Z" << kT0;
    // What isoTime prints must parse back to the same millisecond.
    QTest::newRow("what we print") << isoTime(kT0 + 1000, IsoZone::Local, IsoPrecision::Seconds) << kT0 + 1000;
    QTest::newRow("garbage") << "yesterday" << qint64(-1);
    QTest::newRow("month 13") << "2026-13-01" << qint64(-1);
}

// parseIsoTime returns an empty optional for text it refuses. A row's ms of -1 expects that.
void TestAnalysis::parseTime()
{
    QFETCH(QString, text);
    QFETCH(qint64, ms);
    const std::optional<qint64> t = parseIsoTime(text);
    if (ms < 0)
        QVERIFY(!t);
    else
        QCOMPARE(t.value_or(-1), ms);
}

void TestAnalysis::memorySource()
{
    MemoryReadingSource s;
    // Reports are added out of time order and across two collectors, C0 and C1, to show that the
    // source sorts and groups them itself.
    s.add(report({{1, 1000, 30, 0}}, kT0 + 3 * kHour, "D2"));
    s.add(report({{1, 1000, 10, 0}}, kT0 + 1 * kHour, "D1"));
    s.add(report({{1, 1000, 20, 0}}, kT0 + 2 * kHour, "D1"));
    s.add(report({{1, 1000, 0, 0}}, kT0, "D1", "C0"));
    const std::vector<BoreholeInfo> b = s.boreholes();
    // C0's report at kT0 is its own borehole. C1's summary therefore starts at kT0 + 1 h and
    // counts 3 reports, with both DTUs listed.
    QCOMPARE(b.size(), size_t(2));
    QCOMPARE(b[0].borehole.collector, QStringLiteral("C0"));
    QCOMPARE(b[1].dtus, (QStringList{"D1", "D2"}));
    QCOMPARE(b[1].firstMs, kT0 + 1 * kHour);
    QCOMPARE(b[1].lastMs, kT0 + 3 * kHour);
    QCOMPARE(b[1].reports, 3);
    const Borehole c1{"C1", "P001"};
    auto xOf = [](const std::optional<ReceivedReport>& r) { return r ? r->report.records[0].x : -1; };
    QCOMPARE(xOf(s.latestReport(c1, kLatest)), 30);
    QCOMPARE(xOf(s.latestReport(c1, kT0 + 2 * kHour)), 20); // "at or before" includes the time itself
    QCOMPARE(xOf(s.latestReport(c1, kT0 + 2 * kHour - 1)), 10);
    QCOMPARE(xOf(s.latestReport(c1, kLatest, "D1")), 20);
    // C1 has nothing at or before kT0, because the report at kT0 belongs to C0.
    QCOMPARE(xOf(s.latestReport(c1, kT0)), -1);
    QCOMPARE(xOf(s.latestReport({"C9", "P001"}, kLatest)), -1);
    // The range includes both ends, giving the reports at +1 h and +2 h, oldest first.
    const std::vector<ReceivedReport> range = s.reports(c1, kT0 + kHour, kT0 + 2 * kHour);
    QCOMPARE(range.size(), size_t(2));
    QCOMPARE(range[0].report.records[0].x, 10);
    QCOMPARE(s.reports(c1, kEarliest, kLatest, "D2").size(), size_t(1));
}

void TestAnalysis::commandLine_data()
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<BoreholeSetup>("setup"); // of every borehole
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("out");  // exact, when status is 0
    QTest::addColumn<QString>("err");     // a part of the reason, otherwise
    // The commandLine source has C1/P001 with D1 readings of 1° at kT0 and 2° at +1 h, then a
    // failed D2 reading at +2 h. C2 holds sensors 1 and 2, C3 a single failed sensor, and "C%1"
    // one level sensor.
    const QStringList bh{"--collector", "C1", "--channel", "P001"};
    const QStringList c2{"--collector", "C2", "--channel", "P001", "--absolute"};
    const QByteArray h = kHeader;
    const BoreholeSetup none;
    // BoreholeSetup is listed as the alarms.json base time, then the stored base time, then the
    // chain options, as the baseOrder comparisons show.
    const BoreholeSetup stored{{}, kT0 + kHour, {}};
    const BoreholeSetup levelsAndStored{kT0, kT0 + kHour, {}};
    const BoreholeSetup reversedTop{{}, {}, ChainOptions{FixedEnd::Top, true}};
    const QByteArray trendHeader("time,cum_x_mm,cum_y_mm,resultant_mm,valid,estimated\n");
    // The latest report's sensor 1 failed: the reading of an hour before stands in (any DTU's).
    QTest::newRow("profile, latest: estimated")
        << "profile" << bh << none << 0 << h + "1,0.000,1.000,1000.000,17.447,0.000,17.447,0.000,17.447,1,1\n" << "";
    QTest::newRow("profile, latest, --gaps none") << "profile" << bh + QStringList{"--gaps", "none"} << none << 0
                                                  << h + "1,0.000,1.000,1000.000,,,,,,0,0\n" << "";
    QTest::newRow("profile, latest, --gaps estimate")
        << "profile" << bh + QStringList{"--gaps", "estimate"} << none << 0
        << h + "1,0.000,1.000,1000.000,17.447,0.000,17.447,0.000,17.447,1,1\n" << "";
    // --at 03:00 local is kT0 + 1 h. --base 02:30 picks the report in force then, the one at kT0,
    // giving 17.447 without estimation.
    QTest::newRow("profile at a time, base, top")
        << "profile" << bh + QStringList{"--at", "2026-03-01T03:00", "--base", "2026-03-01T02:30", "--fixed", "top"} << none << 0
        << h + "1,0.000,1.000,1000.000,17.447,0.000,17.447,0.000,17.447,1,0\n" << "";
    QTest::newRow("profile of one DTU, against the initial reading")
        << "profile" << bh + QStringList{"--dtu", "D1"} << none << 0
        << h + "1,0.000,1.000,1000.000,17.447,0.000,17.447,0.000,17.447,1,0\n" << "";
    // --absolute drops the base, leaving D1's latest 2° as 1000 · sin 2° = 34.899.
    QTest::newRow("profile of one DTU, absolute") << "profile" << bh + QStringList{"--dtu", "D1", "--absolute"} << none << 0
                                                  << h + "1,0.000,1.000,1000.000,34.899,0.000,34.899,0.000,34.899,1,0\n" << "";
    // The stored base at kT0 + 1 h is the very report shown, so every value is 0.
    QTest::newRow("profile against its stored base") << "profile" << bh + QStringList{"--at", "2026-03-01T03:00"} << stored << 0
                                                     << h + "1,0.000,1.000,1000.000,0.000,0.000,0.000,0.000,0.000,1,0\n" << "";
    QTest::newRow("profile against alarms.json's base over the stored one")
        << "profile" << bh + QStringList{"--at", "2026-03-01T03:00"} << levelsAndStored << 0
        << h + "1,0.000,1.000,1000.000,17.447,0.000,17.447,0.000,17.447,1,0\n" << "";
    // The setup reverses the chain and fixes its top. Sensor 2 is therefore listed first with a
    // sum of 0, and sensor 1 below carries 17.452. The options given next override this.
    QTest::newRow("profile, chain from alarms.json")
        << "profile" << c2 << reversedTop << 0
        << h + "2,0.000,0.500,500.000,0.000,0.000,0.000,0.000,0.000,1,0\n1,0.500,1.500,1000.000,17.452,0.000,17.452,0.000,17.452,1,0\n"
        << "";
    QTest::newRow("profile, chain told otherwise")
        << "profile" << c2 + QStringList{"--fixed", "bottom", "--no-reverse"} << reversedTop << 0
        << h + "1,0.000,1.000,1000.000,17.452,0.000,17.452,0.000,17.452,1,0\n2,1.000,1.500,500.000,0.000,0.000,0.000,0.000,0.000,1,0\n"
        << "";
    // The trend starts with the base point of 0 at kT0. The failed +2 h point is carried by the +1
    // h reading and flagged estimated.
    QTest::newRow("trend") << "trend" << bh + QStringList{"--sensor", "1", "--base", "2026-03-01T02:00+02:00"} << none << 0
                           << trendHeader + "2026-03-01T02:00:00+02:00,0.000,0.000,0.000,1,0\n"
                                            "2026-03-01T03:00:00+02:00,17.447,0.000,17.447,1,0\n"
                                            "2026-03-01T04:00:00+02:00,17.447,0.000,17.447,1,1\n"
                           << "";
    QTest::newRow("trend, --gaps none") << "trend" << bh + QStringList{"--sensor", "1", "--gaps", "none"} << none << 0
                                        << trendHeader + "2026-03-01T02:00:00+02:00,0.000,0.000,0.000,1,0\n"
                                                         "2026-03-01T03:00:00+02:00,17.447,0.000,17.447,1,0\n"
                                                         "2026-03-01T04:00:00+02:00,,,,0,0\n"
                                        << "";
    // Only D2's report lies in range, yet the reading that stands in is D1's from before --from.
    QTest::newRow("trend from after the reading that stands in, one DTU")
        << "trend" << bh + QStringList{"--sensor", "1", "--from", "2026-03-01T03:30", "--dtu", "D2"} << none << 0
        << trendHeader + "2026-03-01T04:00:00+02:00,17.447,0.000,17.447,1,1\n" << "";
    QTest::newRow("trend from, to, against the initial reading")
        << "trend" << bh + QStringList{"--sensor", "1", "--from", "2026-03-01T02:30", "--to", "2026-03-01T03:00"} << none << 0
        << trendHeader + "2026-03-01T03:00:00+02:00,17.447,0.000,17.447,1,0\n" << "";
    QTest::newRow("trend from, to, absolute")
        << "trend" << bh + QStringList{"--sensor", "1", "--from", "2026-03-01T02:30", "--to", "2026-03-01T03:00", "--absolute"}
        << none << 0 << trendHeader + "2026-03-01T03:00:00+02:00,34.899,0.000,34.899,1,0\n" << "";
    // In the 2 h window ending at each row there are at most two known, non-estimated values, so
    // every rate field is empty. The rate columns come before estimated.
    QTest::newRow("trend with a rate window: no rate from two readings")
        << "trend" << bh + QStringList{"--sensor", "1", "--rate-window", "2"} << none << 0
        << QByteArray("time,cum_x_mm,cum_y_mm,resultant_mm,valid,rate_x_mm_per_day,rate_y_mm_per_day,rate_resultant_mm_per_day,estimated\n"
                      "2026-03-01T02:00:00+02:00,0.000,0.000,0.000,1,,,,0\n"
                      "2026-03-01T03:00:00+02:00,17.447,0.000,17.447,1,,,,0\n"
                      "2026-03-01T04:00:00+02:00,17.447,0.000,17.447,1,,,,1\n")
        << "";
    // Status 2 is given for option errors and status 1 for data that cannot be found. err is only
    // a part of the message.
    QTest::newRow("profile, no collector") << "profile" << QStringList{"--channel", "P001"} << none << 2 << QByteArray() << "--collector is required";
    QTest::newRow("profile, bad fixed") << "profile" << bh + QStringList{"--fixed", "middle"} << none << 2 << QByteArray() << "bottom or top";
    QTest::newRow("profile, bad time") << "profile" << bh + QStringList{"--at", "noon"} << none << 2 << QByteArray() << "ISO 8601";
    QTest::newRow("profile, unknown option") << "profile" << bh + QStringList{"--colour"} << none << 2 << QByteArray() << "colour";
    QTest::newRow("profile, base and absolute") << "profile" << bh + QStringList{"--base", "2026-03-01", "--absolute"} << none
                                                << 2 << QByteArray() << "--base and --absolute";
    QTest::newRow("profile, reverse both ways") << "profile" << bh + QStringList{"--reverse", "--no-reverse"} << none << 2
                                                << QByteArray() << "--reverse and --no-reverse";
    QTest::newRow("trend, bad sensor") << "trend" << bh + QStringList{"--sensor", "x"} << none << 2 << QByteArray() << "sensor number";
    QTest::newRow("trend, from after to") << "trend" << bh + QStringList{"--sensor", "1", "--from", "2026-03-02", "--to", "2026-03-01"} << none << 2 << QByteArray() << "after";
    QTest::newRow("profile, bad gaps") << "profile" << bh + QStringList{"--gaps", "fill"} << none << 2 << QByteArray()
                                       << "--gaps must be estimate or none";
    QTest::newRow("trend, no rate window") << "trend" << bh + QStringList{"--sensor", "1", "--rate-window", "0"} << none << 2
                                           << QByteArray() << "--rate-window takes hours";
    // An unknown borehole lists the known boreholes in its message.
    QTest::newRow("profile, no such borehole") << "profile" << QStringList{"--collector", "C9", "--channel", "P001"} << none << 1 << QByteArray() << "no borehole C9/P001; did you mean C1/P001, C2/P001 or C3/P001?";
    QTest::newRow("profile, before the first") << "profile" << bh + QStringList{"--at", "2026-02-01"} << none << 1 << QByteArray() << "no report";
    QTest::newRow("profile, no base") << "profile" << bh + QStringList{"--base", "2026-02-01"} << none << 1 << QByteArray() << "no base";
    // The stored base is set an hour before the first report, so no report is in force at its
    // time.
    QTest::newRow("profile, stored base before every report")
        << "profile" << bh << BoreholeSetup{{}, kT0 - kHour, {}} << 1 << QByteArray() << "at or before its stored base time";
    QTest::newRow("profile, no report whole yet") << "profile" << QStringList{"--collector", "C3", "--channel", "P001"} << none
                                                  << 1 << QByteArray() << "no report with every sensor's reading known";
    // With C3's only report failed there is no initial reading. --absolute needs none, so the
    // profile still prints, with the sensor unknown.
    QTest::newRow("profile, no report whole yet, absolute")
        << "profile" << QStringList{"--collector", "C3", "--channel", "P001", "--absolute"} << none << 0
        << h + "1,0.000,1.000,1000.000,,,,,,0,0\n" << "";
    QTest::newRow("trend, no such sensor") << "trend" << bh + QStringList{"--sensor", "7"} << none << 1 << QByteArray() << "sensor 7";
    // The collector name contains "%1", and the expected message shows it unchanged.
    QTest::newRow("trend, a name with place markers") << "trend" << QStringList{"--collector", "C%1", "--channel", "P001", "--sensor", "7"}
                                                      << none << 1 << QByteArray() << "no report of collector C%1 channel P001 in that time range has sensor 7";
    QTest::newRow("trend, empty range") << "trend" << bh + QStringList{"--sensor", "1", "--to", "2026-02-01"} << none << 1 << QByteArray() << "no report";
}

void TestAnalysis::commandLine()
{
    QFETCH(QString, command);
    QFETCH(QStringList, args);
    QFETCH(BoreholeSetup, setup);
    QFETCH(int, status);
    QFETCH(QByteArray, out);
    QFETCH(QString, err);
    MemoryReadingSource source({report({{1, 1000, 1000, 0}}, kT0), report({{1, 1000, 2000, 0}}, kT0 + kHour),
                                report({{1, 1000, F, 0}}, kT0 + 2 * kHour, "D2"), report({{1, 1000, 0, 0}}, kT0, "D1", "C%1"),
                                report({{1, 1000, 1000, 0}, {2, 500, 0, 0}}, kT0, "D1", "C2"),
                                report({{1, 1000, F, 0}}, kT0, "D1", "C3")});
    // Every borehole in the source gets the row's setup, so setups such as reversedTop apply to
    // whichever borehole the command names.
    MemoryBaseKeeper bases;
    for (const BoreholeInfo& b : source.boreholes())
        bases.setSetup(b.borehole, setup);
    QBuffer o, e;
    o.open(QIODevice::WriteOnly);
    e.open(QIODevice::WriteOnly);
    const int got = command == "profile" ? profileMain(args, source, bases, o, e) : trendMain(args, source, bases, o, e);
    QCOMPARE(got, status);
    // On success the output must match exactly and nothing may go to the error stream. On failure
    // nothing may go to the output, and the error stream must contain err.
    if (status == 0) {
        QCOMPARE(o.data(), out);
        QVERIFY(e.data().isEmpty());
    } else {
        QVERIFY2(QString::fromUtf8(e.data()).contains(err), e.data().constData());
        QVERIFY(o.data().isEmpty());
    }
}

// The base in force, in its order: alarms.json's base, else the stored one, else the initial
// reading (the first report in which every sensor's own reading is known).
void TestAnalysis::baseOrder_data()
{
    QTest::addColumn<BoreholeSetup>("setup");
    // For each hourly report, a value of k above 0 sets sensor k's Y to -F, and -1 gives a report
    // with no sensors.
    QTest::addColumn<QList<int>>("failed"); // per hourly report: the sensor failed (0: none, -1: no sensors)
    QTest::addColumn<int>("origin");
    QTest::addColumn<int>("baseHour"); // the base report's; -1: none
    const std::optional<qint64> no;
    auto at = [](double hours) { return std::optional<qint64>(kT0 + qint64(hours * kHour)); };
    const QList<int> whole{0, 0, 0, 0};
    const int levels = int(BaseOrigin::LevelsFile), stored = int(BaseOrigin::Stored), initial = int(BaseOrigin::Initial);
    QTest::newRow("nothing set: the first report") << BoreholeSetup{} << whole << initial << 0;
    // Hours 0 and 1 each have a failed sensor, so the first report with every sensor known is at
    // hour 2.
    QTest::newRow("nothing set: the first with every sensor known")
        << BoreholeSetup{} << QList<int>{2, 1, 0, 3} << initial << 2;
    QTest::newRow("a report without sensors is no initial reading") << BoreholeSetup{} << QList<int>{-1, 0} << initial << 1;
    QTest::newRow("none with every sensor known: none") << BoreholeSetup{} << QList<int>{1, 2, 3} << initial << -1;
    // Stored at 2.5 h, the report in force is the hour-2 one, the latest at or before that time.
    QTest::newRow("stored: the report in force at its time") << BoreholeSetup{no, at(2.5), {}} << whole << stored << 2;
    QTest::newRow("stored: a report with a failed sensor is taken as told")
        << BoreholeSetup{no, at(1), {}} << QList<int>{0, 2, 0} << stored << 1;
    QTest::newRow("alarms.json over the stored base") << BoreholeSetup{at(3), at(1), {}} << whole << levels << 3;
    // An alarms.json base before every report gives no base at all. It does not fall back to the
    // stored base or the initial reading.
    QTest::newRow("alarms.json before every report: none, not the stored or initial")
        << BoreholeSetup{at(-1), at(1), {}} << whole << levels << -1;
    QTest::newRow("stored before every report: none") << BoreholeSetup{no, at(-0.5), {}} << whole << stored << -1;
}

void TestAnalysis::baseOrder()
{
    QFETCH(BoreholeSetup, setup);
    QFETCH(QList<int>, failed);
    QFETCH(int, origin);
    QFETCH(int, baseHour);
    MemoryReadingSource source;
    // Sensors 1 and 3 are level and sensor 2 reads 100, one report per hour from kT0.
    for (qsizetype h = 0; h < failed.size(); ++h) {
        Sensors sensors{{1, 1000, 0, 0}, {2, 1000, 100, 0}, {3, 1000, 0, 0}};
        if (failed[h] > 0)
            sensors[size_t(failed[h] - 1)].y = -F;
        if (failed[h] < 0)
            sensors.clear();
        source.add(report(sensors, kT0 + h * kHour));
    }
    const Borehole b{"C1", "P001"};
    const BaseInForce base = baseInForce(source, b, setup);
    QCOMPARE(int(base.origin), origin);
    // The base report's hour is recovered as (receivedMs − kT0) / kHour, with -1 standing for no
    // base report.
    QCOMPARE(base.report ? (base.report->receivedMs - kT0) / kHour : -1, qint64(baseHour));
    // namedMs must be the setup time that chose the base: the alarms.json time, the stored time,
    // or none for the initial reading.
    QCOMPARE(base.namedMs, BaseOrigin(origin) == BaseOrigin::LevelsFile ? setup.levelsBaseMs
                           : BaseOrigin(origin) == BaseOrigin::Stored   ? setup.storedBaseMs
                                                                        : std::nullopt);
    // A view that asks again and again gets the same.
    BaseLookup lookup;
    QCOMPARE(lookup.get(source, b, setup).report.has_value(), base.report.has_value());
}

// A borehole with no whole report yet: the view finds the first whole one as it arrives, and
// takes a new base once the setup changes.
void TestAnalysis::baseLookupFollowsTheBorehole()
{
    // The first report fails X and the second fails Y, so neither is whole and there is no initial
    // reading yet.
    MemoryReadingSource source({report({{1, 1000, F, 0}}, kT0), report({{1, 1000, 0, F}}, kT0 + kHour)});
    const Borehole b{"C1", "P001"};
    BaseLookup lookup;
    QVERIFY(!lookup.get(source, b, {}).report);
    source.add(report({{1, 1000, 10, 0}}, kT0 + 2 * kHour));
    source.add(report({{1, 1000, 20, 0}}, kT0 + 3 * kHour));
    // The base is the first whole report at +2 h, not the latest at +3 h, even though the same
    // lookup was asked before either arrived.
    QCOMPARE(lookup.get(source, b, {}).report->receivedMs, kT0 + 2 * kHour);
    // A changed setup is honoured at once: with an alarms.json time of +3 h, the base moves to
    // that report and reports its origin as LevelsFile.
    QCOMPARE(lookup.get(source, b, {kT0 + 3 * kHour, {}, {}}).report->receivedMs, kT0 + 3 * kHour);
    QCOMPARE(int(lookup.get(source, b, {kT0 + 3 * kHour, {}, {}}).origin), int(BaseOrigin::LevelsFile));
}

// `kelvor base` over readings at hand: show prints the base in force and where it came from;
// set and clear store through the keeper under the operator's name.
void TestAnalysis::baseCommand_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<BoreholeSetup>("setup"); // of C1 P001
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("out");
    QTest::addColumn<QString>("err"); // a part of it; empty: nothing
    QTest::addColumn<std::optional<qint64>>("stored"); // C1 P001's stored base afterwards
    const QStringList bh{"--collector", "C1", "--channel", "P001"};
    const QByteArray header("collector,channel,base,source\n");
    const std::optional<qint64> none;
    // A stored base that is 250 ms past the second report's time shows how a millisecond time is
    // printed, as 03:00:00.250.
    const BoreholeSetup storedAt1{{}, kT0 + kHour + 250, {}};
    QTest::newRow("show: the initial reading") << QStringList{"show"} + bh << BoreholeSetup{} << 0
                                               << header + "C1,P001,2026-03-01T02:00:00+02:00,initial\n" << "" << none;
    // "C,2" holds a comma, so it is quoted. The stored base applies to C1 alone, and the borehole
    // without a setup shows its initial reading.
    QTest::newRow("show every borehole, names quoted as CSV")
        << QStringList{"show"} << storedAt1 << 0
        << header + "\"C,2\",P001,2026-03-01T02:00:00+02:00,initial\nC1,P001,2026-03-01T03:00:00.250+02:00,stored\n" << ""
        << storedAt1.storedBaseMs;
    // alarms.json's 03:30 local selects the report in force at that time, and the report's own
    // time, 03:00:00.250, is what is printed.
    QTest::newRow("show: alarms.json's base") << QStringList{"show"} + bh << BoreholeSetup{kT0 + 90 * 60000, kT0, {}} << 0
                                              << header + "C1,P001,2026-03-01T03:00:00.250+02:00,alarms.json\n" << ""
                                              << std::optional<qint64>(kT0);
    // set stores the time of the report in force at --at, kT0 + 1 h + 250 ms, not the --at time
    // itself.
    QTest::newRow("set: the report in force at T")
        << QStringList{"set", "--at", "2026-03-01T03:30"} + bh << BoreholeSetup{} << 0
        << header + "C1,P001,2026-03-01T03:00:00.250+02:00,stored\n" << "" << std::optional<qint64>(kT0 + kHour + 250);
    // The stored base changes, but alarms.json's base at kT0 still wins. The error stream says so,
    // while the status stays 0.
    QTest::newRow("set under alarms.json's base: stored, not in force")
        << QStringList{"set", "--at", "2026-03-01T03:30"} + bh << BoreholeSetup{kT0, {}, {}} << 0
        << header + "C1,P001,2026-03-01T02:00:00+02:00,alarms.json\n" << "stays in force" << std::optional<qint64>(kT0 + kHour + 250);
    QTest::newRow("clear") << QStringList{"clear"} + bh << storedAt1 << 0 << header + "C1,P001,2026-03-01T02:00:00+02:00,initial\n"
                           << "" << none;
    // Clearing with no stored base still succeeds. It only notes on the error stream that there is
    // none.
    QTest::newRow("clear without a stored base") << QStringList{"clear"} + bh << BoreholeSetup{} << 0
                                                 << header + "C1,P001,2026-03-01T02:00:00+02:00,initial\n" << "no stored base" << none;
    QTest::newRow("set before every report") << QStringList{"set", "--at", "2026-02-01"} + bh << BoreholeSetup{} << 1 << QByteArray()
                                             << "no report of collector C1 channel P001 at or before" << none;
    QTest::newRow("set without --at") << QStringList{"set"} + bh << BoreholeSetup{} << 2 << QByteArray() << "set needs --at" << none;
    QTest::newRow("clear with --at") << QStringList{"clear", "--at", "2026-03-01"} + bh << BoreholeSetup{} << 2 << QByteArray()
                                     << "--at goes with set only" << none;
    QTest::newRow("set without a borehole") << QStringList{"set", "--at", "2026-03-01"} << BoreholeSetup{} << 2 << QByteArray()
                                            << "--collector is required" << none;
    QTest::newRow("show of a collector alone") << QStringList{"show", "--collector", "C1"} << BoreholeSetup{} << 2 << QByteArray()
                                               << "go together" << none;
    QTest::newRow("no action") << bh << BoreholeSetup{} << 2 << QByteArray() << "say show, set or clear" << none;
    QTest::newRow("unknown action") << QStringList{"move"} + bh << BoreholeSetup{} << 2 << QByteArray() << "not \"move\"" << none;
}

void TestAnalysis::baseCommand()
{
    QFETCH(QStringList, args);
    QFETCH(BoreholeSetup, setup);
    QFETCH(int, status);
    QFETCH(QByteArray, out);
    QFETCH(QString, err);
    QFETCH(std::optional<qint64>, stored);
    // Reports for C1 at kT0 and kT0 + 1 h + 250 ms, and one for the borehole named "C,2" at kT0.
    MemoryReadingSource source({report({{1, 1000, 1000, 0}}, kT0), report({{1, 1000, 2000, 0}}, kT0 + kHour + 250),
                                report({{1, 1000, 0, 0}}, kT0, "D1", "C,2")});
    const Borehole b{"C1", "P001"};
    MemoryBaseKeeper bases;
    bases.setSetup(b, setup);
    // The environment variable is set before the command runs. The keeper records it as the
    // operator of any change.
    qputenv("SUDO_USER", "ann");
    QBuffer o, e;
    o.open(QIODevice::WriteOnly);
    e.open(QIODevice::WriteOnly);
    QCOMPARE(baseMain(args, source, bases, o, e), status);
    QCOMPARE(o.data(), out);
    if (err.isEmpty())
        QVERIFY2(e.data().isEmpty(), e.data().constData());
    else
        QVERIFY2(QString::fromUtf8(e.data()).contains(err), e.data().constData());
    // The stored base is checked after every row. Failing rows, and show, must leave it as the
    // setup had it.
    QCOMPARE(bases.setupOf(b).storedBaseMs, stored);
    if (status == 0 && stored != setup.storedBaseMs)
        QCOMPARE(bases.lastOperator(), QStringLiteral("ann")); // $SUDO_USER ran it
}

// Each row's rates over the window that ends with it: empty until three readings span half
// of it, then X and Y and the size of the two.
void TestAnalysis::trendCsvWithRates()
{
    std::vector<TrendPoint> points;
    // Points 6 h apart rise 0.25 in X and fall 0.25 in Y each step, which is ±1 mm/day. Point 3 is
    // then made unknown.
    for (int k = 0; k <= 4; ++k)
        points.push_back({kT0 + k * 6 * kHour, 0.25 * k, -0.25 * k, std::hypot(0.25 * k, 0.25 * k)});
    points[3] = {points[3].ms, kUnknown, kUnknown, kUnknown};
    // With a one-day window, the first two rows have fewer than three known values. From 12 h on,
    // three known values span at least 12 h, giving 1.000, -1.000 and hypot = 1.414. The unknown
    // row still gets a rate from its neighbours in the window.
    QCOMPARE(trendCsv(points, kMsPerDay),
             QByteArray("time,cum_x_mm,cum_y_mm,resultant_mm,valid,rate_x_mm_per_day,rate_y_mm_per_day,rate_resultant_mm_per_day,estimated\n"
                        "2026-03-01T02:00:00+02:00,0.000,0.000,0.000,1,,,,0\n"
                        "2026-03-01T08:00:00+02:00,0.250,-0.250,0.354,1,,,,0\n"
                        "2026-03-01T14:00:00+02:00,0.500,-0.500,0.707,1,1.000,-1.000,1.414,0\n"
                        "2026-03-01T20:00:00+02:00,,,,0,1.000,-1.000,1.414,0\n"
                        "2026-03-02T02:00:00+02:00,1.000,-1.000,1.414,1,1.000,-1.000,1.414,0\n"));
}

void TestAnalysis::shearPlaneOption_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("ok");
    // The accepted form is sensor:mm. The rows accept sensors 8 and 32 and refuse 0 and 33. The mm
    // value may be negative but must be a finite number.
    QTest::newRow("sensor and mm") << "8:0.5" << true;
    QTest::newRow("backwards") << "32:-1" << true;
    QTest::newRow("sensor 0") << "0:1" << false;
    QTest::newRow("sensor 33") << "33:1" << false;
    QTest::newRow("no mm") << "8" << false;
    QTest::newRow("words") << "eight:half" << false;
    QTest::newRow("not finite") << "8:inf" << false;
}

void TestAnalysis::shearPlaneOption()
{
    QFETCH(QString, text);
    QFETCH(bool, ok);
    QCOMPARE(parseShearPlane(text).has_value(), ok);
}

// The simulator's --shear over a real loopback connection: sensor 5 moves 2 mm further with
// each report, sensors 4 and 6 half as far, the others stay put.
void TestAnalysis::simulatorShear()
{
    // The simulator's path comes from KELVOR_DTU_SIM when that is set, otherwise from its place
    // beside the test binary.
    const QString sim = qEnvironmentVariable("KELVOR_DTU_SIM",
                                             QCoreApplication::applicationDirPath() + "/../tools/dtu-sim/dtu-sim");
    QVERIFY2(QFile::exists(sim), qPrintable(sim));
    QTcpServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost));
    QByteArray bytes;
    std::unique_ptr<QTcpSocket> peer;
    // The lambdas capture by reference. The connected socket is kept in peer so that it can be
    // read again once the process has ended.
    connect(&server, &QTcpServer::newConnection, [&] {
        peer.reset(server.nextPendingConnection());
        connect(peer.get(), &QTcpSocket::readyRead, [&] { bytes += peer->readAll(); });
    });
    QProcess process;
    process.start(sim, {"--port", QString::number(server.serverPort()), "--reports", "6", "--interval", "0",
                        "--sensors", "10", "--shear", "5:2", "--linger", "200", "--register-wait", "0"});
    QVERIFY(process.waitForStarted());
    // Waits up to 20 s for the simulator to exit on its own. The arguments ask for six reports
    // with no interval.
    QTRY_VERIFY_WITH_TIMEOUT(process.state() == QProcess::NotRunning, 20000);
    QCOMPARE(process.exitCode(), 0);
    // Bytes that arrived after the last readyRead, just before the exit, are collected here.
    if (peer)
        bytes += peer->readAll();
    std::vector<ReceivedReport> reports;
    // Each report runs from "KM-INFORMATION" through "END\r\n" inclusive, and 5 is that
    // terminator's length. Each report's receivedMs is set to its index so that the reports keep
    // their arrival order.
    for (qsizetype at = bytes.indexOf("KM-INFORMATION"); at >= 0; at = bytes.indexOf("KM-INFORMATION", at + 1)) {
        ReceivedReport r;
        r.receivedMs = qint64(reports.size());
        const qsizetype end = bytes.indexOf("END\r\n", at);
        QVERIFY(end > at);
        QVERIFY(DecodeMeasurementReport(QString::fromLatin1(bytes.mid(at, end + 5 - at)), r.report));
        reports.push_back(r);
    }
    QCOMPARE(reports.size(), size_t(6));
    // The last report is compared with the first, so the reports are five steps apart and sensor 5
    // should be 10 mm along.
    const Profile last = computeProfile(reports.back(), &reports.front(), {});
    for (const ProfileRow& row : last.rows) {
        // The expected X increment of each sensor comes from shearShiftMm for the plane 5:2 after
        // five steps.
        const double expected = shearShiftMm({5, 2.0}, row.sensor, 5); // 10 mm at sensor 5
        // The noise of ±0.002° in each reading and base moves a 2.9 m segment by at most ±0.21 mm.
        QVERIFY2(std::abs(row.incrX - expected) < 0.3, qPrintable(QString("sensor %1: %2").arg(row.sensor).arg(row.incrX)));
    }
}

int main(int argc, char** argv)
{
    // A fixed zone without summer time, so local ISO times are known: UTC+02:00.
    setenv("TZ", "XYZ-2", 1);
    // tzset makes the C library read the new TZ value now.
    tzset();
    QCoreApplication app(argc, argv);
    TestAnalysis t;
    return QTest::qExec(&t, argc, argv);
}

#include "test_analysis.moc"
