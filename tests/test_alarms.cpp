// Alarms over replayed readings with an injected clock: raising and clearing without chatter,
// unknown values, rates, silence, restoring from the journal, acknowledgements; alarms.json
// read, refused with its line or its size, written back and watched on disk, read off the
// station's thread; the command-line options.
#include "alarms/alarmlistmodel.h"
#include "alarms/alarmsystem.h"
#include "alarms/basebook.h"
#include "alarms/engine.h"
#include "alarms/journal.h"
#include "alarms/levels.h"
#include "alarms/levelswatcher.h"
#include "alarms/options.h"
#include "alarms/sqlitejournal.h"
#include "alarmreplay.h"
#include "analysis/historysource.h"
#include "history/historyreader.h"
#include "history/historystore.h"
#include "platform/isotime.h"

#include <QJsonArray>
#include <QSaveFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <cstdlib>
#include <set>
#include <ctime>

using namespace kelvor;
using namespace kelvor::alarms;
using analysis::MemoryReadingSource;
using namespace kelvor::alarms::test;

namespace {

bool near(double a, double b, double tolerance = 0.02)
{
    return std::abs(a - b) <= tolerance;
}

void writeFile(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(f.write(bytes), bytes.size());
}

const QByteArray kExample = R"({"boreholes": [
  {"collector": "C12", "channel": "P001", "fixed": "bottom", "base": "2026-12-01T08:00:00+08:00",
   "reverse": false, "sensors": [1, 32], "consecutive": 2, "deadband": 0.1, "rate_window_hours": 24,
   "expected_interval_minutes": 60,
   "levels": {"cum_x": {"alert": 5, "alarm": 10, "action": 20},
              "cum_y": {"alert": 5, "alarm": 10, "action": 20},
              "resultant": {"alert": 5, "alarm": 10, "action": 20},
              "rate": {"alert": 0.5, "alarm": 1, "action": 2}}}]}
)";

// A file of `count` boreholes written out in full, every limit set.
LevelsFile manyBoreholes(int count)
{
    LevelsFile file;
    for (int i = 0; i < count; ++i) {
        BoreholeLevels b;
        b.borehole = {QStringLiteral("C%1").arg(i, 5, 10, QLatin1Char('0')), QStringLiteral("P001")};
        b.baseMs = 1'767'225'600'000;
        b.expectedIntervalMinutes = 60;
        for (Limits& limits : b.limits)
            limits = {5, 10, 20};
        file.boreholes.push_back(b);
    }
    return file;
}

// The text of the most boreholes that fit within `bytes`, padded with spaces to that size.
QByteArray filledTo(qint64 bytes, LevelsFile* levels = nullptr)
{
    // Every borehole takes as many bytes as another.
    auto sizeOf = [](int count) { return qint64(levelsJson(manyBoreholes(count)).size()); };
    const qint64 one = sizeOf(1);
    int count = int((bytes - one) / (sizeOf(2) - one)) + 1;
    while (count > 0 && sizeOf(count) > bytes)
        --count;
    while (sizeOf(count + 1) <= bytes)
        ++count;
    const LevelsFile file = manyBoreholes(count);
    if (levels)
        *levels = file;
    const QByteArray text = levelsJson(file);
    return text + QByteArray(bytes - text.size(), ' ');
}

} // namespace

class TestAlarms : public QObject {
    Q_OBJECT
private slots:
    void raiseAndClear_data();
    void raiseAndClear();
    void eventDetails_data();
    void eventDetails();
    void rateTripsWithinItsWindow();
    void rateWindowReadFromTheStore();
    void rateOfFrequentReports();
    void rateNeedsHalfItsWindow();
    void rateTakesNoEstimate();
    void raiseOnAnEstimateSaysSo();
    void baseJudgedAgainst_data();
    void baseJudgedAgainst();
    void storedBaseChangeJudgesAfresh();
    void baseBookStoresAndJournals();
    void silenceNoData();
    void silenceOffline();
    void silenceTimerFires();
    void restoreFromJournal();
    void alarmIdsAreTheJournals();
    void acknowledgeKeepsRaised();
    void levelsChangeClearsWhatIsGone();
    void highestLevelAndMetrics();
    void groupsByBorehole_data();
    void groupsByBorehole();
    void groupValuesFollowReports_data();
    void groupValuesFollowReports();
    void movingZoneOfAShearPlane_data();
    void movingZoneOfAShearPlane();
    void groupAcknowledgement_data();
    void groupAcknowledgement();
    void listModelFollowsEvents();
    void exampleFileReads();
    void malformedFile_data();
    void malformedFile();
    void fileRoundTrip();
    void watcherReadsChanges();
    void fileSizeLimit_data();
    void fileSizeLimit();
    void readingLeavesTheLoopServing();
    void newerReloadSupersedesOlder();
    void systemKeepsTheFileInForce();
    void commandOption_data();
    void commandOption();
    void levelsOption();
};

void TestAlarms::raiseAndClear_data()
{
    QTest::addColumn<QByteArray>("members");
    QTest::addColumn<QString>("steps");
    QTest::addColumn<QStringList>("events");
    const QByteArray alert1 = R"("levels": {"cum_x": {"alert": 1}})";
    const QString noise = QStringLiteral("0 0.5 0.96 1.04 0.97 1.05 1.03 0.95 1.02 0.98 1.04 1.5 1.5 1.03 0.96 1.05 0.97 0.95 1.04 0.5 0.5");
    QTest::newRow("noise of 0.05 around a 1 mm limit: one raise, one clear")
        << alert1 << noise << QStringList{"6 raise alert cum_x", "20 clear alert cum_x"};
    QTest::newRow("one report suffices: the dead band still keeps it raised in the noise")
        << alert1 + R"(, "consecutive": 1)" << noise << QStringList{"3 raise alert cum_x", "19 clear alert cum_x"};
    QTest::newRow("no dead band, one report: every crossing counts")
        << alert1 + R"(, "consecutive": 1, "deadband": 0)" << noise
        << QStringList{"3 raise alert cum_x",  "4 clear alert cum_x",  "5 raise alert cum_x",  "7 clear alert cum_x",
                       "8 raise alert cum_x",  "9 clear alert cum_x",  "10 raise alert cum_x", "14 clear alert cum_x",
                       "15 raise alert cum_x", "16 clear alert cum_x", "18 raise alert cum_x", "19 clear alert cum_x"};
    const QByteArray three = R"("levels": {"cum_x": {"alert": 5, "alarm": 10, "action": 20}})";
    QTest::newRow("a ramp passes alert, alarm and action, then clears them in reverse")
        << three << QStringLiteral("0 4 6 6 11 11 21 21 25 15 15 8.5 8.5 4 4")
        << QStringList{"3 raise alert cum_x",   "5 raise alarm cum_x",  "7 raise action cum_x",
                       "10 clear action cum_x", "12 clear alarm cum_x", "14 clear alert cum_x"};
    QTest::newRow("a jump raises the three in order and a drop clears them highest first")
        << three << QStringLiteral("0 25 25 0 0")
        << QStringList{"2 raise alert cum_x",  "2 raise alarm cum_x",  "2 raise action cum_x",
                       "4 clear action cum_x", "4 clear alarm cum_x", "4 clear alert cum_x"};
    QTest::newRow("failed readings hold a raised alarm") << alert1 << QStringLiteral("0 2 2 x x x 0.5 x 0.5")
                                                         << QStringList{"2 raise alert cum_x", "8 clear alert cum_x"};
    QTest::newRow("a failed reading does not break a run") << alert1 << QStringLiteral("0 2 x 2")
                                                           << QStringList{"3 raise alert cum_x"};
    QTest::newRow("a known value within breaks it") << alert1 << QStringLiteral("0 2 x 0.5 2") << QStringList{};
    // A failed bottom sensor: its last known reading (the hour before) stands in, so the sums
    // above it are estimated. An estimate counts towards a raise, never towards a clear.
    QTest::newRow("a failed bottom sensor still raises") << alert1 << QStringLiteral("0 b2 b2")
                                                         << QStringList{"2 raise alert cum_x"};
    QTest::newRow("an estimate within the limit never clears")
        << alert1 << QStringLiteral("0 2 2 b0 b0 b0") << QStringList{"2 raise alert cum_x"};
    QTest::newRow("measured values within clear after estimates")
        << alert1 << QStringLiteral("0 2 2 b0 b0 0 0") << QStringList{"2 raise alert cum_x", "6 clear alert cum_x"};
    QTest::newRow("an estimate within does not break a run") << alert1 << QStringLiteral("0 2 b0 2")
                                                             << QStringList{"3 raise alert cum_x"};
    QTest::newRow("a known sensor beyond counts though another failed")
        << alert1 << QStringLiteral("0 t2 t2") << QStringList{"2 raise alert cum_x"};
    QTest::newRow("but clearing needs every sensor known")
        << alert1 << QStringLiteral("0 2 2 t0.5 t0.5 0.5") << QStringList{"2 raise alert cum_x"};
    QTest::newRow("|cumulative X|: a negative displacement") << alert1 << QStringLiteral("0 -2 -2")
                                                             << QStringList{"2 raise alert cum_x"};
    QTest::newRow("resultant raises, Y stays")
        << QByteArray(R"("levels": {"resultant": {"alert": 1}, "cum_y": {"alert": 1}})") << QStringLiteral("0 2 2")
        << QStringList{"2 raise alert resultant"};
    QTest::newRow("sensors outside the range are not judged")
        << alert1 + R"(, "sensors": [3, 3])" << QStringLiteral("0 2 2 2") << QStringList{};
    QTest::newRow("fixed top") << alert1 + R"(, "fixed": "top")" << QStringLiteral("0 2 2")
                               << QStringList{"2 raise alert cum_x"};
    QTest::newRow("three in a row") << alert1 + R"(, "consecutive": 3)" << QStringLiteral("0 2 2 2 0 0 0")
                                    << QStringList{"3 raise alert cum_x", "6 clear alert cum_x"};
    QTest::newRow("a base report chosen by time")
        << alert1 + R"(, "base": "2026-03-01T04:00:00Z")" << QStringLiteral("5 5 5 5 5 5 5 7 7 5 5")
        << QStringList{"8 raise alert cum_x", "10 clear alert cum_x"};
}

void TestAlarms::raiseAndClear()
{
    QFETCH(QByteArray, members);
    QFETCH(QString, steps);
    QFETCH(QStringList, events);
    Replay replay(levelsWith(members));
    replay.feedSteps(steps);
    QCOMPARE(replay.events(), events);
}

// What an event tells: the sensor and depth where the value is drawn, the value and limit, the
// DTU and the report's time.
void TestAlarms::eventDetails_data()
{
    QTest::addColumn<QByteArray>("members");
    QTest::addColumn<double>("mm");
    QTest::addColumn<int>("sensor");
    QTest::addColumn<double>("depth");
    QTest::addColumn<double>("value");
    const QByteArray alert = R"("levels": {"cum_x": {"alert": 1.5}})";
    QTest::newRow("fixed bottom: the plane's sensor, at its top") << alert << 2.0 << 2 << 1.0 << 2.0;
    QTest::newRow("fixed top: the plane's sensor, at its bottom") << alert + R"(, "fixed": "top")" << -2.0 << 2 << 2.0 << -2.0;
    QTest::newRow("reversed chain: sensor 2 still the plane") << alert + R"(, "reverse": true)" << 2.0 << 2 << 1.0 << 2.0;
}

void TestAlarms::eventDetails()
{
    QFETCH(QByteArray, members);
    QFETCH(double, mm);
    QFETCH(int, sensor);
    QFETCH(double, depth);
    QFETCH(double, value);
    Replay replay(levelsWith(members));
    replay.feed(reading(kT0, 0));
    replay.feed(reading(kT0 + kHour, mm));
    replay.feed(reading(kT0 + 2 * kHour, mm, 0, QStringLiteral("D2")));
    QCOMPARE(replay.journal.events().size(), size_t(1));
    const AlarmEvent& e = replay.journal.events().front();
    QCOMPARE(e.timeMs, kT0 + 2 * kHour);
    QCOMPARE(e.dtu, QStringLiteral("D2"));
    QCOMPARE(e.sensor, sensor);
    QCOMPARE(e.depthM, depth);
    QVERIFY2(near(e.value, value), qPrintable(QString::number(e.value)));
    QCOMPARE(e.limit, 1.5);
    QVERIFY(e.alarmId > 0);
}

// 1 mm/day of movement trips a 0.5 mm/day level once readings span half its window, and clears
// once the movement has stopped for a window's length.
void TestAlarms::rateTripsWithinItsWindow()
{
    Replay replay(levelsWith(R"("levels": {"rate": {"alert": 0.5}})"));
    for (int h = 0; h <= 30; ++h)
        replay.feed(reading(kT0 + h * kHour, h == 10 ? 0 : h / 24.0, h == 10 ? 3 : 0)); // the 11th failed
    QStringList events = replay.events();
    QCOMPARE(events.size(), 1);
    // No rate before 12 hours of a 24-hour window; then two reports in a row beyond the level.
    QCOMPARE(events.front(), QStringLiteral("13 raise alert rate"));
    const AlarmEvent raised = replay.journal.events().front();
    QVERIFY2(near(raised.value, 1.0, 0.1), qPrintable(QString::number(raised.value)));
    QCOMPARE(raised.key.quantity, Quantity::Rate);
    // Standing still: the rate falls as the window fills with the same position.
    for (int h = 31; h <= 80; ++h)
        replay.feed(reading(kT0 + h * kHour, 30 / 24.0));
    events = replay.events();
    QCOMPARE(events.size(), 2);
    QVERIFY(events.back().endsWith(QStringLiteral("clear alert rate")));
    const int clearedAt = events.back().section(u' ', 0, 0).toInt();
    QVERIFY2(clearedAt > 31 && clearedAt <= 31 + 24, qPrintable(events.back()));
}

// A station that starts with a day of readings stored knows the rate with its first report.
void TestAlarms::rateWindowReadFromTheStore()
{
    Replay replay;
    for (int h = 0; h < 14; ++h)
        replay.source.add(reading(kT0 + h * kHour, h / 24.0));
    replay.engine.setLevels(levelsWith(R"("levels": {"rate": {"alert": 0.5}})"));
    replay.feed(reading(kT0 + 14 * kHour, 14 / 24.0));
    replay.feed(reading(kT0 + 15 * kHour, 15 / 24.0));
    QCOMPARE(replay.events(), QStringList{"15 raise alert rate"});
}

// Reports every 5 s over a 1 h window: the window keeps one reading per 12.5 s slot, and a
// fast movement (100 mm/day against a 50 mm/day level) trips as soon as the readings span
// half the window, not before.
void TestAlarms::rateOfFrequentReports()
{
    Replay replay(levelsWith(R"("rate_window_hours": 1, "levels": {"rate": {"alert": 50}})"));
    const qint64 step = 5000;
    for (int i = 0; i <= 1440; ++i) // two hours
        replay.feed(reading(kT0 + i * step, 100.0 * double(i * step) / double(analysis::kMsPerDay)));
    QCOMPARE(replay.journal.events().size(), size_t(1));
    const AlarmEvent& raised = replay.journal.events().front();
    QVERIFY2(raised.timeMs - kT0 >= 30 * kMinute && raised.timeMs - kT0 <= 31 * kMinute,
             qPrintable(QString::number(raised.timeMs - kT0)));
    QVERIFY2(near(raised.value, 100, 5), qPrintable(QString::number(raised.value)));
}

// Reports of a DTU every 2 s, each a hundredth of a millimetre on (some 400 mm/day), against a
// 1 mm/day level with a 36 s window: 8 s of readings say nothing of the rate, so none is
// judged until they span half the window.
void TestAlarms::rateNeedsHalfItsWindow()
{
    Replay replay(levelsWith(R"("consecutive": 1, "rate_window_hours": 0.01, "levels": {"rate": {"alert": 1}})"));
    for (int i = 0; i < 5; ++i)
        replay.feed(reading(kT0 + i * 2000, 0.01 * i));
    QCOMPARE(replay.events(), QStringList{});
    for (int i = 5; i <= 10; ++i)
        replay.feed(reading(kT0 + i * 2000, 0.01 * i));
    QCOMPARE(replay.journal.events().size(), size_t(1));
    QCOMPARE(replay.journal.events().front().timeMs, kT0 + 9 * 2000); // 18 s: half the window
}

// Sensor 2 moving 1 mm/day while the bottom sensor fails in every report after the first: each
// value is an estimate, which a rate never takes, so none is judged.
void TestAlarms::rateTakesNoEstimate()
{
    Replay replay(levelsWith(R"("consecutive": 1, "levels": {"rate": {"alert": 0.5}})"));
    replay.feed(reading(kT0, 0));
    for (int h = 1; h <= 30; ++h)
        replay.feed(reading(kT0 + h * kHour, h / 24.0, 3));
    QCOMPARE(replay.events(), QStringList{});
    // Measured again: the rate comes once three known values span half the window.
    for (int h = 31; h <= 50; ++h)
        replay.feed(reading(kT0 + h * kHour, h / 24.0));
    QCOMPARE(replay.events().value(0), QStringLiteral("43 raise alert rate"));
}

// Over a real history: the engine's first report reads the bottom's last known reading back
// from the store; the raise says it was on an estimate in its flag, its journaled comment
// (which a restart reads back) and the list.
void TestAlarms::raiseOnAnEstimateSaysSo()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("history.sqlite");
    HistoryStore store;
    QCOMPARE(store.open(path).status, HistoryStore::OpenStatus::Opened);
    store.add(reading(kT0, 0));
    QVERIFY(store.flush());
    analysis::HistoryReadingSource source;
    QVERIFY(source.open(path));
    qint64 now = kT0;
    AlarmEngine::Settings settings;
    settings.clock = [&now] { return QDateTime::fromMSecsSinceEpoch(now); };
    AlarmEngine engine(source, settings);
    SqliteAlarmJournal journal(store);
    engine.setJournal(&journal);
    engine.setLevels(levelsWith(R"("consecutive": 1, "levels": {"cum_x": {"alert": 1}})"));
    AlarmListModel model(engine);
    const ReceivedReport failed = reading(kT0 + kHour, 2, 3);
    store.add(failed);
    QVERIFY(store.flush());
    now = failed.receivedMs;
    engine.reportAccepted(failed);
    QVERIFY(store.flush());

    const std::vector<ActiveAlarm> active = engine.activeAlarms();
    QCOMPARE(active.size(), size_t(1));
    QVERIFY(active.front().estimated);
    QVERIFY(near(active.front().value, 2.0));
    // Both the borehole's row, which this alarm drives, and the alarm's own under it.
    const QModelIndex group = model.index(0, AlarmListModel::ValueRaised);
    QVERIFY(group.data().toString().endsWith(QStringLiteral("(estimated)")));
    QVERIFY(model.index(0, AlarmListModel::ValueRaised, model.index(0, 0)).data().toString().endsWith(QStringLiteral("(estimated)")));
    HistoryReader reader;
    QVERIFY(reader.open(path));
    const std::vector<AlarmEvent> events = readJournal(reader);
    QCOMPARE(events.size(), size_t(1));
    QCOMPARE(events.front().comment, QStringLiteral("estimated value: sensor 3 from 2026-03-01T02:00:00+02:00"));
    QVERIFY(events.front().estimated);
    // A raise on measured values says nothing of the kind.
    engine.reportAccepted(reading(kT0 + 2 * kHour, 0));
    engine.reportAccepted(reading(kT0 + 3 * kHour, 3));
    QVERIFY(store.flush());
    const std::vector<AlarmEvent> later = readJournal(reader);
    QCOMPARE(later.size(), size_t(3));
    QCOMPARE(later.back().kind, EventKind::Raise);
    QVERIFY(!later.back().estimated);
    QVERIFY(later.back().comment.isEmpty());
}

// The base the levels are judged against: alarms.json's, else the stored one, else the
// initial reading (the first report with every sensor known). Steps as Replay::feedSteps:
// x, tN: a report with a failed sensor.
void TestAlarms::baseJudgedAgainst_data()
{
    QTest::addColumn<QByteArray>("members");
    QTest::addColumn<int>("storedHour"); // -1: none; -2: an hour before every report
    QTest::addColumn<QString>("steps");
    QTest::addColumn<int>("baseHour"); // -1: none
    QTest::addColumn<QString>("origin");
    QTest::addColumn<QStringList>("events");
    const QByteArray alert1 = R"("levels": {"cum_x": {"alert": 1}})";
    const QByteArray levelsBase = alert1 + R"(, "base": "2026-03-01T00:00:00Z")";
    QTest::newRow("initial reading: the first with every sensor known")
        << alert1 << -1 << "x t0 0 2 2" << 2 << "initial" << QStringList{"4 raise alert cum_x"};
    QTest::newRow("initial reading: the first report when it is whole")
        << alert1 << -1 << "2 2 4 4" << 0 << "initial" << QStringList{"3 raise alert cum_x"};
    QTest::newRow("no report whole yet: nothing judged") << alert1 << -1 << "x x t2 t2" << -1 << "initial" << QStringList{};
    QTest::newRow("a stored base") << alert1 << 1 << "0 2 2 2" << 1 << "stored" << QStringList{};
    QTest::newRow("alarms.json over a stored base")
        << levelsBase << 1 << "0 2 2 2" << 0 << "alarms.json" << QStringList{"2 raise alert cum_x"};
    QTest::newRow("a stored base before every report: nothing judged")
        << alert1 << -2 << "0 2 2 2" << -1 << "stored" << QStringList{};
}

void TestAlarms::baseJudgedAgainst()
{
    QFETCH(QByteArray, members);
    QFETCH(int, storedHour);
    QFETCH(QString, steps);
    QFETCH(int, baseHour);
    QFETCH(QString, origin);
    QFETCH(QStringList, events);
    Replay replay(levelsWith(members));
    if (storedHour != -1) {
        const qint64 stored = storedHour == -2 ? kT0 - kHour : kT0 + storedHour * kHour;
        QVERIFY(replay.bases.storeBase(kHole, stored, QStringLiteral("Ann"), nullptr));
    }
    replay.feedSteps(steps);
    QCOMPARE(replay.events(), events);
    const analysis::BaseInForce base = replay.engine.baseOf(kHole);
    QCOMPARE(analysis::baseOriginName(base.origin), origin);
    QCOMPARE(base.report ? (base.report->receivedMs - kT0) / kHour : -1, qint64(baseHour));
    // What any view asks for is the same base.
    const analysis::BaseInForce view = analysis::baseInForce(replay.source, kHole, replay.bases.setupOf(kHole));
    QCOMPARE(view.report.has_value(), base.report.has_value());
    if (view.report && storedHour >= 0 && origin == QLatin1String("stored"))
        QCOMPARE(view.report->receivedMs, base.report->receivedMs);
}

// A stored base set while an alarm is raised: the borehole is judged afresh against it from
// its next report. alarms.json's base stays in force over a stored one.
void TestAlarms::storedBaseChangeJudgesAfresh()
{
    Replay replay(levelsWith(R"("levels": {"cum_x": {"alert": 1}})"));
    replay.feedSteps("0 2 2");
    QVERIFY(replay.bases.storeBase(kHole, kT0 + 2 * kHour, QStringLiteral("Ann"), nullptr));
    for (int h = 3; h <= 5; ++h)
        replay.feed(reading(kT0 + h * kHour, 2));
    QCOMPARE(replay.events(), (QStringList{"2 raise alert cum_x", "4 clear alert cum_x"}));
    QCOMPARE(replay.engine.baseOf(kHole).report->receivedMs, kT0 + 2 * kHour);
    // Cleared again: the initial reading is the base, and 2 mm against it raises again.
    QVERIFY(replay.bases.storeBase(kHole, std::nullopt, QStringLiteral("Ann"), nullptr));
    replay.feed(reading(kT0 + 6 * kHour, 2));
    replay.feed(reading(kT0 + 7 * kHour, 2));
    QCOMPARE(replay.events().size(), 3);
    QCOMPARE(replay.events().back(), QStringLiteral("7 raise alert cum_x"));

    Replay fixed(levelsWith(R"("base": "2026-03-01T00:00:00Z", "levels": {"cum_x": {"alert": 1}})"));
    fixed.feedSteps("0 2 2");
    QVERIFY(fixed.bases.storeBase(kHole, kT0 + 2 * kHour, QStringLiteral("Ann"), nullptr));
    fixed.feed(reading(kT0 + 3 * kHour, 2));
    fixed.feed(reading(kT0 + 4 * kHour, 2));
    QCOMPARE(fixed.events(), QStringList{"2 raise alert cum_x"});
}

// The station's bases in a real history: stored with the history's pass, journaled as base-set
// and base-clear with the operator and both bases, never told to the engine's listeners (the
// program, the broker, the list); a base stored by another connection is found by the next
// look, and the restored alarms ignore the lines.
void TestAlarms::baseBookStoresAndJournals()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("history.sqlite");
    HistoryStore store;
    QCOMPARE(store.open(path).status, HistoryStore::OpenStatus::Opened);
    for (int h = 0; h < 3; ++h)
        store.add(reading(kT0 + h * kHour, h));
    QVERIFY(store.flush());
    analysis::HistoryReadingSource source;
    QVERIFY(source.open(path));
    qint64 now = kT0 + 10 * kHour;
    const Clock clock = [&now] { return QDateTime::fromMSecsSinceEpoch(now); };
    BaseBook book(source, clock);
    book.setLevels(levelsWith(R"("fixed": "top", "levels": {"cum_x": {"alert": 1}})"));
    book.useStore(store, path);
    AlarmEngine::Settings settings;
    settings.clock = clock;
    settings.bases = &book;
    AlarmEngine engine(source, settings);
    QSignalSpy heard(&engine, &AlarmEngine::alarmEvent);
    QSignalSpy changed(&book, &analysis::BaseKeeper::setupChanged);
    QCOMPARE(book.setupOf(kHole).chain, std::optional(analysis::ChainOptions{analysis::FixedEnd::Top, false}));

    QString error;
    QVERIFY(!book.storeBase(kHole, kT0 + kHour, QStringLiteral("  "), &error));
    QVERIFY(error.contains("operator"));
    QVERIFY(book.storeBase(kHole, kT0 + kHour, QStringLiteral("Ann"), &error));
    QCOMPARE(book.setupOf(kHole).storedBaseMs, std::optional<qint64>(kT0 + kHour)); // in force before it is written
    QCOMPARE(changed.count(), 1);
    QVERIFY(store.flush());
    now += kHour;
    QVERIFY(book.storeBase(kHole, std::nullopt, QStringLiteral("Bo"), &error));
    QVERIFY(store.flush());
    QCOMPARE(heard.count(), 0);

    HistoryReader reader;
    QVERIFY(reader.open(path));
    const std::vector<JournalEntry> journal = reader.journal(analysis::kEarliest, analysis::kLatest);
    QCOMPARE(journal.size(), size_t(2));
    const QString t0 = isoTime(kT0, IsoZone::Local, IsoPrecision::MillisecondsWhenAny);
    const QString t1 = isoTime(kT0 + kHour, IsoZone::Local, IsoPrecision::MillisecondsWhenAny);
    QCOMPARE(journal[0].event, QStringLiteral("base-set"));
    QCOMPARE(journal[0].operatorName, QStringLiteral("Ann"));
    QCOMPARE(journal[0].timeMs, kT0 + 10 * kHour);
    QCOMPARE(journal[0].comment, QStringLiteral("old base %1 (initial), new base %2 (stored)").arg(t0, t1));
    QCOMPARE(journal[1].event, QStringLiteral("base-clear"));
    QCOMPARE(journal[1].operatorName, QStringLiteral("Bo"));
    QCOMPARE(journal[1].comment, QStringLiteral("old base %1 (stored), new base %2 (initial)").arg(t1, t0));
    QVERIFY(readJournal(reader).empty()); // no alarm to restore
    QVERIFY(reader.storedBases()->empty());

    // Another process stores a base: the next look finds it.
    changed.clear();
    QVERIFY2(storeBaseChange(path, {kHole.collector, kHole.channel, kT0 + 2 * kHour, now, "Cy", "by hand", {}}, &error),
             qPrintable(error));
    book.poll();
    QCOMPARE(changed.count(), 1);
    QCOMPARE(book.setupOf(kHole).storedBaseMs, std::optional<qint64>(kT0 + 2 * kHour));
    book.poll(); // nothing changed since
    QCOMPARE(changed.count(), 1);
}

void TestAlarms::silenceNoData()
{
    Replay replay(levelsWith(R"("expected_interval_minutes": 60)"));
    replay.feed(reading(kT0, 0));
    replay.now = kT0 + 60 * kMinute;
    replay.engine.checkSilence();
    QVERIFY(replay.journal.events().empty());
    replay.now = kT0 + 61 * kMinute;
    replay.engine.checkSilence();
    replay.now = kT0 + 200 * kMinute;
    replay.engine.checkSilence(); // raised once
    QCOMPARE(replay.events(), QStringList{"1 raise no-data"});
    const AlarmEvent raised = replay.journal.events().front();
    QCOMPARE(raised.timeMs, kT0 + 61 * kMinute);
    QCOMPARE(raised.value, 61.0);
    QCOMPARE(raised.limit, 60.0);
    QCOMPARE(raised.dtu, QStringLiteral("D1"));
    QCOMPARE(levelText(replay.engine.highestLevel(kHole)), QStringLiteral("no-data"));
    replay.feed(reading(kT0 + 201 * kMinute, 0));
    QCOMPARE(replay.journal.events().size(), size_t(2));
    const AlarmEvent cleared = replay.journal.events().back();
    QCOMPARE(cleared.kind, EventKind::Clear);
    QCOMPARE(levelName(cleared.key), QStringLiteral("no-data"));
    QCOMPARE(cleared.timeMs, kT0 + 201 * kMinute);
    QCOMPARE(replay.engine.highestLevel(kHole), std::nullopt);

    // Without an interval of its own: twice the quiet limit the station was given (here 60 min).
    Replay byDefault(levelsWith({}));
    byDefault.feed(reading(kT0, 0));
    byDefault.now = kT0 + 60 * kMinute;
    byDefault.engine.checkSilence();
    QVERIFY(byDefault.journal.events().empty());
    byDefault.now = kT0 + 61 * kMinute;
    byDefault.engine.checkSilence();
    QCOMPARE(byDefault.events(), QStringList{"1 raise no-data"});
    // A borehole that never reported counts from the start.
    Replay never;
    never.now = kT0 + 5 * kMinute;
    never.engine.setLevels(levelsWith(R"("expected_interval_minutes": 10)"));
    never.now = kT0 + 16 * kMinute;
    never.engine.checkSilence();
    QCOMPARE(never.journal.events().size(), size_t(1));
    // One the history holds reports of, new to the levels, counts from its last report, whose
    // DTU the alarm names.
    Replay stored;
    stored.source.add(reading(kT0, 0));
    stored.now = kT0 + 5 * kMinute;
    stored.engine.setLevels(levelsWith(R"("expected_interval_minutes": 10)"));
    stored.now = kT0 + 11 * kMinute;
    stored.engine.checkSilence();
    QCOMPARE(stored.events(), QStringList{"0 raise no-data"});
    QCOMPARE(stored.journal.events().front().dtu, QStringLiteral("D1"));
}

void TestAlarms::silenceOffline()
{
    Replay replay(levelsWith(R"("expected_interval_minutes": 60)"));
    replay.registry.dtuRegistered(1, QStringLiteral("D1"));
    replay.feed(reading(kT0, 0), 1);
    replay.now = kT0 + 10 * kMinute;
    replay.registry.connectionClosed(1, QStringLiteral("D1"), {});
    replay.engine.dtuStateChanged(QStringLiteral("D1"), DtuState::Online, DtuState::Offline);
    replay.registry.dtuRegistered(2, QStringLiteral("D9"));
    replay.registry.connectionClosed(2, QStringLiteral("D9"), {});
    replay.engine.dtuStateChanged(QStringLiteral("D9"), DtuState::Quiet, DtuState::Offline); // another DTU's state is not ours
    replay.now = kT0 + 70 * kMinute;
    replay.engine.checkSilence(); // no data since 0:00, offline only 60 minutes
    QCOMPARE(replay.events(), QStringList{"1 raise no-data"});
    replay.now = kT0 + 71 * kMinute;
    replay.engine.checkSilence();
    QCOMPARE(levelName(replay.journal.events().back().key), QStringLiteral("offline"));
    QCOMPARE(replay.journal.events().back().value, 61.0);
    QCOMPARE(levelText(replay.engine.highestLevel(kHole)), QStringLiteral("offline"));
    QCOMPARE(levelText(replay.engine.highestLevelOfDtu(QStringLiteral("D1"))), QStringLiteral("offline"));
    // The DTU registers again: offline clears at once, no data with the next report.
    replay.now = kT0 + 80 * kMinute;
    replay.engine.dtuRegistered(7, QStringLiteral("D1"));
    replay.registry.dtuRegistered(7, QStringLiteral("D1"));
    QCOMPARE(replay.journal.events().back().kind, EventKind::Clear);
    QCOMPARE(levelName(replay.journal.events().back().key), QStringLiteral("offline"));
    QCOMPARE(replay.journal.events().back().comment, QStringLiteral("the DTU registered"));
    replay.feed(reading(kT0 + 81 * kMinute, 0), 7);
    QCOMPARE(levelName(replay.journal.events().back().key), QStringLiteral("no-data"));
    QCOMPARE(replay.journal.events().size(), size_t(4));
    // Offline again, then online before the interval: nothing.
    replay.registry.connectionClosed(7, QStringLiteral("D1"), {});
    replay.engine.dtuStateChanged(QStringLiteral("D1"), DtuState::Online, DtuState::Offline);
    replay.now = kT0 + 100 * kMinute;
    replay.registry.dtuRegistered(8, QStringLiteral("D1"));
    replay.engine.dtuStateChanged(QStringLiteral("D1"), DtuState::Offline, DtuState::Online);
    replay.now = kT0 + 140 * kMinute;
    replay.engine.checkSilence();
    QCOMPARE(replay.journal.events().size(), size_t(4));
    // A report through the DTU says it is not offline, whatever was said before: here the last
    // words of its older connection, after a newer one took its name and closed.
    replay.registry.dtuRegistered(9, QStringLiteral("D1"));
    replay.registry.connectionClosed(9, QStringLiteral("D1"), {});
    replay.engine.dtuStateChanged(QStringLiteral("D1"), DtuState::Online, DtuState::Offline);
    replay.feed(reading(kT0 + 141 * kMinute, 0), 8);
    replay.now = kT0 + 200 * kMinute;
    replay.engine.checkSilence();
    QCOMPARE(replay.journal.events().size(), size_t(4));
    replay.now = kT0 + 202 * kMinute; // offline 62 minutes, had the report not counted; silent 61
    replay.engine.checkSilence();
    QCOMPARE(replay.events().mid(4), QStringList{"3 raise no-data"});
}

// The timer raises "no data" by itself (real clock, a short interval).
void TestAlarms::silenceTimerFires()
{
    MemoryReadingSource source;
    AlarmEngine engine(source, {});
    QSignalSpy events(&engine, &AlarmEngine::alarmEvent);
    engine.setLevels(levelsWith(R"("expected_interval_minutes": 0.005)")); // 300 ms
    QVERIFY(events.wait(3000));
    QCOMPARE(events.size(), 1);
    QCOMPARE(levelName(events.front().front().value<AlarmEvent>().key), QStringLiteral("no-data"));
}

namespace {

const Borehole kOtherHole{QStringLiteral("C12"), QStringLiteral("P002")};

ReceivedReport readingOf(const Borehole& borehole, qint64 ms, double mm, int failedSensor = 0)
{
    ReceivedReport r = reading(ms, mm, failedSensor);
    r.report.collector = borehole.collector;
    r.report.channel = borehole.channel;
    return r;
}

// Feeds "0 2 x…" (as Replay::feedSteps) to a borehole, hour by hour from kT0 + startHour.
void feedStepsTo(Replay& replay, const Borehole& borehole, const QString& steps, int startHour = 0)
{
    qint64 ms = kT0 + startHour * kHour;
    for (const QString& step : steps.split(u' ', Qt::SkipEmptyParts)) {
        replay.feed(step == u"x" ? readingOf(borehole, ms, 0, 3) : readingOf(borehole, ms, step.toDouble()));
        ms += kHour;
    }
}

QString mmText(double v)
{
    return analysis::isKnown(v) ? QString::number(v, 'f', 1) : QStringLiteral("?");
}

// "C12 P001 alarm resultant 4.0 ×4 raised": borehole, level, the driving quantity and its value
// when raised, how many alarms in force, the state.
QString groupText(const AlarmGroup& g)
{
    return QStringLiteral("%1 %2 %3 %4 %5 ×%6 %7")
        .arg(g.borehole.collector, g.borehole.channel, g.level.name, quantityName(g.quantity), mmText(g.valueRaised))
        .arg(g.alarms.size())
        .arg(groupStateName(g.state));
}

QStringList groupTexts(const AlarmEngine& engine)
{
    QStringList out;
    for (const AlarmGroup& g : engine.groups().groups())
        out << groupText(g);
    return out;
}

} // namespace

void TestAlarms::restoreFromJournal()
{
    const LevelsFile levels = levelsWith(R"("levels": {"cum_x": {"alert": 1, "alarm": 3}})");
    Replay first(levels);
    first.feedSteps(QStringLiteral("0 4 4"));
    QCOMPARE(first.journal.events().size(), size_t(2));
    QVERIFY(first.engine.acknowledge(first.engine.activeAlarms().back().id, QStringLiteral("Li"), QStringLiteral("seen")));

    // The next run: the same readings stored, the journal fed back.
    Replay second(levels);
    for (const ReceivedReport& r : first.source.reports(kHole, analysis::kEarliest, analysis::kLatest))
        second.source.add(r);
    second.engine.restore(first.journal.events());
    const std::vector<ActiveAlarm> active = second.engine.activeAlarms();
    QCOMPARE(active.size(), size_t(2));
    QCOMPARE(levelText(second.engine.highestLevel(kHole)), QStringLiteral("alarm"));
    const auto alert = std::find_if(active.begin(), active.end(), [](const ActiveAlarm& a) { return a.key.severity == Severity::Alert; });
    QVERIFY(alert != active.end());
    QVERIFY(alert->acknowledged);
    QCOMPARE(alert->operatorName, QStringLiteral("Li"));
    QCOMPARE(alert->raisedMs, kT0 + 2 * kHour);
    // Still beyond: nothing raised again. Back within: both clear, once.
    second.feed(reading(kT0 + 3 * kHour, 4));
    second.feed(reading(kT0 + 4 * kHour, 4));
    QVERIFY(second.journal.events().empty());
    second.feed(reading(kT0 + 5 * kHour, 0));
    second.feed(reading(kT0 + 6 * kHour, 0));
    QCOMPARE(second.events(), (QStringList{"6 clear alarm cum_x", "6 clear alert cum_x"}));

    // A restored alarm whose level is gone from the file is cleared, and says why.
    Replay third(levelsWith(R"("levels": {"cum_x": {"alert": 1}})"));
    third.engine.restore(first.journal.events());
    QCOMPARE(third.journal.events().size(), size_t(1));
    QCOMPARE(levelName(third.journal.events().front().key), QStringLiteral("alarm"));
    QVERIFY(third.journal.events().front().comment.contains(QStringLiteral("no longer")));
}

// An alarm is named by its raise's line in the history's journal: the same id before and after
// a restart, never one that `kelvor base`, writing the journal from another process, takes.
void TestAlarms::alarmIdsAreTheJournals()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("history.sqlite");
    const LevelsFile levels = levelsWith(R"("levels": {"cum_x": {"alert": 1, "alarm": 3}})");
    std::set<quint64> raisedIds;
    {
        HistoryStore store;
        QCOMPARE(store.open(path).status, HistoryStore::OpenStatus::Opened);
        SqliteAlarmJournal journal(store);
        Replay first(levels);
        first.engine.setJournal(&journal);
        first.feedSteps(QStringLiteral("0 2 2"));
        QString error;
        // Another process sets a base while the alarm waits to be written.
        QVERIFY2(storeBaseChange(path, {kOtherHole.collector, kOtherHole.channel, kT0, kT0, "Cy", "by hand", {}}, &error),
                 qPrintable(error));
        first.feed(reading(kT0 + 3 * kHour, 4));
        first.feed(reading(kT0 + 4 * kHour, 4));
        for (const ActiveAlarm& a : first.engine.activeAlarms())
            raisedIds.insert(a.id);
        QCOMPARE(raisedIds.size(), size_t(2));
        QVERIFY(store.flush());
    }
    HistoryReader reader;
    QVERIFY(reader.open(path));
    std::set<quint64> lineIds;
    std::set<quint64> raiseLines;
    for (const JournalEntry& e : reader.journal(analysis::kEarliest, analysis::kLatest)) {
        QVERIFY(lineIds.insert(quint64(e.id)).second);
        if (e.event == u"raise")
            raiseLines.insert(quint64(e.id));
    }
    QCOMPARE(lineIds.size(), size_t(3)); // two raises and the base's line
    QCOMPARE(raiseLines, raisedIds);

    // After a restart: the same ids, and a new alarm takes none of the lines' ids.
    HistoryStore store;
    QCOMPARE(store.open(path).status, HistoryStore::OpenStatus::Opened);
    SqliteAlarmJournal journal(store);
    Replay second(levels);
    second.engine.setJournal(&journal);
    second.engine.restore(readJournal(reader));
    std::set<quint64> restored;
    for (const ActiveAlarm& a : second.engine.activeAlarms())
        restored.insert(a.id);
    QCOMPARE(restored, raisedIds);
    QVERIFY(second.engine.acknowledge(*raisedIds.begin(), QStringLiteral("Li"), {}));
    LevelsFile more = levels;
    more.boreholes.push_back(levels.boreholes.front());
    more.boreholes.back().borehole = kOtherHole;
    second.engine.setLevels(more);
    second.feed(readingOf(kOtherHole, kT0 + 5 * kHour, 0));
    second.feed(readingOf(kOtherHole, kT0 + 6 * kHour, 2));
    second.feed(readingOf(kOtherHole, kT0 + 7 * kHour, 2));
    const AlarmGroup* group = second.engine.groups().groupOf(kOtherHole);
    QVERIFY(group && group->alarms.size() == 1);
    QVERIFY(!lineIds.contains(group->alarms.front()));
    QVERIFY(store.flush());
    QVERIFY(reader.open(path));
    const std::vector<JournalEntry> lines = reader.journal(analysis::kEarliest, analysis::kLatest);
    QCOMPARE(quint64(lines.back().id), group->alarms.front());
    QCOMPARE(lines.back().event, QStringLiteral("raise"));
}

void TestAlarms::acknowledgeKeepsRaised()
{
    Replay replay(levelsWith(R"("levels": {"cum_x": {"alert": 1}})"));
    replay.feedSteps(QStringLiteral("0 2 2"));
    const quint64 id = replay.engine.activeAlarms().front().id;
    QString error;
    QVERIFY(!replay.engine.acknowledge(id, QStringLiteral("  "), QStringLiteral("no name"), &error));
    QVERIFY(error.contains(QStringLiteral("name")));
    QVERIFY(!replay.engine.acknowledge(id + 100, QStringLiteral("Li"), {}, &error));
    replay.now = kT0 + 5 * kHour;
    QVERIFY(replay.engine.acknowledge(id, QStringLiteral(" Li Wei "), QStringLiteral("checked the casing"), &error));
    const AlarmEvent ack = replay.journal.events().back();
    QCOMPARE(ack.kind, EventKind::Ack);
    QCOMPARE(ack.timeMs, kT0 + 5 * kHour);
    QCOMPARE(ack.operatorName, QStringLiteral("Li Wei"));
    QCOMPARE(ack.comment, QStringLiteral("checked the casing"));
    QCOMPARE(ack.alarmId, id);
    QCOMPARE(ack.sensor, 2);
    QCOMPARE(replay.engine.activeAlarms().size(), size_t(1));
    QCOMPARE(replay.engine.eventCount(QStringLiteral("alert"), EventKind::Ack), quint64(1));
    replay.feed(reading(kT0 + 6 * kHour, 0));
    replay.feed(reading(kT0 + 7 * kHour, 0));
    QCOMPARE(replay.journal.events().back().kind, EventKind::Clear);
    QVERIFY(replay.engine.activeAlarms().empty());
}

void TestAlarms::levelsChangeClearsWhatIsGone()
{
    Replay replay(levelsWith(R"("levels": {"cum_x": {"alert": 1, "alarm": 3}})"));
    replay.feedSteps(QStringLiteral("0 4 4"));
    QCOMPARE(replay.engine.activeAlarms().size(), size_t(2));
    // The alarm level moves: still raised, judged against the new limit from now on.
    replay.engine.setLevels(levelsWith(R"("levels": {"cum_x": {"alert": 1, "alarm": 5}})"));
    QCOMPARE(replay.journal.events().size(), size_t(2));
    replay.feed(reading(kT0 + 3 * kHour, 4.4));
    replay.feed(reading(kT0 + 4 * kHour, 4.4));
    QCOMPARE(replay.events().back(), QStringLiteral("4 clear alarm cum_x"));
    // The alert level goes: its alarm clears at once, and says why.
    replay.now = kT0 + 4 * kHour + kMinute;
    replay.engine.setLevels(levelsWith(R"("levels": {"cum_x": {"alarm": 5}})"));
    QCOMPARE(levelName(replay.journal.events().back().key), QStringLiteral("alert"));
    QCOMPARE(replay.journal.events().back().kind, EventKind::Clear);
    QCOMPARE(replay.journal.events().back().timeMs, kT0 + 4 * kHour + kMinute);
    // The borehole goes: nothing of it is judged any more.
    replay.engine.setLevels({});
    replay.feedSteps(QStringLiteral("0 9 9 9"));
    QCOMPARE(replay.journal.events().size(), size_t(4));
}

void TestAlarms::highestLevelAndMetrics()
{
    Replay replay(levelsWith(R"("levels": {"cum_x": {"alert": 5, "alarm": 10, "action": 20}})"));
    QSignalSpy borehole(&replay.engine, &AlarmEngine::boreholeLevelChanged);
    QSignalSpy dtu(&replay.engine, &AlarmEngine::dtuLevelChanged);
    replay.feedSteps(QStringLiteral("0 11 11 8 8 4 4"));
    auto levels = [](const QSignalSpy& spy) {
        QStringList out;
        for (const QList<QVariant>& args : spy) {
            out << levelText(args.at(1).value<std::optional<AlarmLevel>>());
        }
        return out;
    };
    QCOMPARE(levels(borehole), (QStringList{"alarm", "alert", "none"}));
    QCOMPARE(levels(dtu), (QStringList{"alarm", "alert", "none"}));
    QCOMPARE(dtu.front().front().toString(), QStringLiteral("D1"));
    QCOMPARE(replay.engine.eventCount(QStringLiteral("alert"), EventKind::Raise), quint64(1));
    QCOMPARE(replay.engine.eventCount(QStringLiteral("alarm"), EventKind::Clear), quint64(1));
    QCOMPARE(replay.engine.eventCount(QStringLiteral("action"), EventKind::Raise), quint64(0));
    replay.feedSteps(QStringLiteral("0 11 11"));
    std::vector<LevelState> states = replay.engine.levelStates();
    QCOMPARE(states.size(), size_t(5)); // alert, alarm, action, no-data, offline
    for (const LevelState& s : states)
        QCOMPARE(s.active, s.level == u"alert" || s.level == u"alarm");
}


// One row per borehole: its most serious level in force, led by the alarm furthest beyond its
// limit; two boreholes, two rows, the newest on top.
void TestAlarms::groupsByBorehole_data()
{
    QTest::addColumn<QByteArray>("members");
    QTest::addColumn<QString>("steps");
    QTest::addColumn<QString>("otherSteps"); // of C12 P002, with the same levels
    QTest::addColumn<QStringList>("groups");
    QTest::newRow("one alarm") << QByteArray(R"("levels": {"cum_x": {"alert": 1}})") << "0 2 2" << ""
                               << QStringList{"C12 P001 alert cum_x 2.0 ×1 raised"};
    QTest::newRow("three levels of two quantities: one row, the highest level, the quantity furthest beyond")
        << QByteArray(R"("levels": {"cum_x": {"alert": 1, "alarm": 3}, "resultant": {"alert": 1, "alarm": 2}})")
        << "0 4 4" << "" << QStringList{"C12 P001 alarm resultant 4.0 ×4 raised"};
    QTest::newRow("the most serious level leads, whatever its quantity")
        << QByteArray(R"("levels": {"cum_x": {"action": 3}, "resultant": {"alert": 1, "alarm": 2}})") << "0 4 4"
        << "" << QStringList{"C12 P001 action cum_x 4.0 ×3 raised"};
    QTest::newRow("a level cleared leaves the one still in force")
        << QByteArray(R"("levels": {"cum_x": {"alert": 1, "alarm": 3}})") << "0 4 4 2 2" << ""
        << QStringList{"C12 P001 alert cum_x 4.0 ×1 raised"};
    QTest::newRow("all cleared: the row stays, cleared, as it was last")
        << QByteArray(R"("levels": {"cum_x": {"alert": 1, "alarm": 3}})") << "0 4 4 0 0" << ""
        << QStringList{"C12 P001 alarm cum_x 4.0 ×2 cleared"};
    QTest::newRow("two boreholes: two rows, the newest first")
        << QByteArray(R"("levels": {"cum_x": {"alert": 1, "alarm": 3}})") << "0 2 2" << "0 0 0 5 5"
        << QStringList{"C12 P002 alarm cum_x 5.0 ×2 raised", "C12 P001 alert cum_x 2.0 ×1 raised"};
}

void TestAlarms::groupsByBorehole()
{
    QFETCH(QByteArray, members);
    QFETCH(QString, steps);
    QFETCH(QString, otherSteps);
    QFETCH(QStringList, groups);
    LevelsFile levels = levelsWith(members);
    levels.boreholes.push_back(levels.boreholes.front());
    levels.boreholes.back().borehole = kOtherHole;
    Replay replay(levels);
    feedStepsTo(replay, kHole, steps);
    feedStepsTo(replay, kOtherHole, otherSteps);
    QCOMPARE(groupTexts(replay.engine), groups);
    // The journal keeps an event per level and quantity, and the group names them all.
    std::set<quint64> raised;
    for (const AlarmEvent& e : replay.journal.events())
        if (e.kind == EventKind::Raise && e.key.borehole == kHole)
            raised.insert(e.alarmId);
    const AlarmGroup* group = replay.engine.groups().groupOf(kHole);
    QVERIFY(group);
    std::set<quint64> listed;
    for (const AlarmMember& m : group->members)
        listed.insert(m.alarm.id);
    QCOMPARE(listed, raised);
    // What the web view serves of it.
    const QJsonObject json = groupJson(*group);
    QCOMPARE(json.keys(), (QStringList{"alarms", "channel", "collector", "estimated", "level", "peak", "quantity", "state",
                                       "value_now", "value_raised", "zone_bottom_m", "zone_top_m"}));
    QCOMPARE(json.value("level").toString(), group->level.name);
    QCOMPARE(json.value("zone_top_m").toDouble(), 1.0);
    QCOMPARE(json.value("zone_bottom_m").toDouble(), 2.0);
    QCOMPARE(json.value("alarms").toArray().size(), qsizetype(group->alarms.size()));
    QCOMPARE(json.value("state").toString(), groupStateName(group->state));
}

// The value now and the peak since raised follow each report of the borehole; the value when
// raised stays.
void TestAlarms::groupValuesFollowReports_data()
{
    QTest::addColumn<QString>("steps");
    QTest::addColumn<QString>("values"); // raised, now, peak
    QTest::newRow("raised") << "0 2" << "2.0 2.0 2.0";
    QTest::newRow("moving on") << "0 2 5 3" << "2.0 3.0 5.0";
    QTest::newRow("the other way: the peak by magnitude") << "0 -2 -6 -3 1.5" << "-2.0 1.5 -6.0";
    // The failed bottom sensor takes its last known reading, so the report still has a value.
    QTest::newRow("a report with the bottom sensor failed: its estimate, the peak kept") << "0 2 5 x" << "2.0 0.0 5.0";
}

void TestAlarms::groupValuesFollowReports()
{
    QFETCH(QString, steps);
    QFETCH(QString, values);
    Replay replay(levelsWith(R"("levels": {"cum_x": {"alert": 1}}, "consecutive": 1)"));
    replay.feedSteps(steps);
    const AlarmGroup* g = replay.engine.groups().groupOf(kHole);
    QVERIFY(g);
    QCOMPARE(QStringList({mmText(g->valueRaised), mmText(g->valueNow), mmText(g->peak)}).join(u' '), values);
    QCOMPARE(g->members.size(), size_t(1));
    QCOMPARE(mmText(g->members.front().peak), mmText(g->peak));
    QVERIFY(!g->estimated);
}

// The moving zone is the sheared segment's depth range, for a fixed bottom as for a fixed top.
void TestAlarms::movingZoneOfAShearPlane_data()
{
    QTest::addColumn<QString>("fixed");
    QTest::addColumn<int>("plane");
    QTest::addColumn<double>("top");
    QTest::addColumn<double>("bottom");
    // Twelve sensors of 1 m, every fifth 0.5 m: sensor 7 spans 5.5–6.5 m, sensor 10 8.5–9 m.
    QTest::newRow("fixed bottom, a 1 m segment") << "bottom" << 7 << 5.5 << 6.5;
    QTest::newRow("fixed top, a 1 m segment") << "top" << 7 << 5.5 << 6.5;
    QTest::newRow("fixed bottom, a 0.5 m segment") << "bottom" << 10 << 8.5 << 9.0;
    QTest::newRow("fixed top, a 0.5 m segment") << "top" << 10 << 8.5 << 9.0;
    QTest::newRow("fixed top, the top segment") << "top" << 1 << 0.0 << 1.0;
    QTest::newRow("fixed bottom, the bottom segment") << "bottom" << 12 << 10.0 << 11.0;
}

void TestAlarms::movingZoneOfAShearPlane()
{
    QFETCH(QString, fixed);
    QFETCH(int, plane);
    QFETCH(double, top);
    QFETCH(double, bottom);
    const Borehole hole{QStringLiteral("U001"), QStringLiteral("P001")};
    Replay replay(*parseLevels(QStringLiteral(R"({"boreholes": [{"collector": "U001", "channel": "P001", "fixed": "%1",
        "consecutive": 1, "levels": {"resultant": {"alert": 1}}}]})").arg(fixed).toUtf8()));
    for (const ReceivedReport& r : analysis::shearReadings({plane, 0.5}, 12, 10, kT0, kHour))
        replay.feed(r);
    const AlarmGroup* g = replay.engine.groups().groupOf(hole);
    QVERIFY(g);
    QCOMPARE(g->zone, (MovingZone{top, bottom}));
    QVERIFY2(g->valueNow > 4, qPrintable(QString::number(g->valueNow))); // nine reports of 0.5 mm, and its neighbours'
}

// Acknowledging boreholes acknowledges each of their alarms in force: one journal event each,
// under one name and comment; the others stay as they were.
void TestAlarms::groupAcknowledgement_data()
{
    QTest::addColumn<QStringList>("boreholes"); // channels of C12
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("acknowledged");
    QTest::addColumn<QStringList>("states"); // P002, P001
    QTest::newRow("one borehole: each of its three alarms")
        << QStringList{"P001"} << "Li Wei" << 3 << QStringList{"raised", "acknowledged"};
    QTest::newRow("two boreholes at once") << QStringList{"P001", "P002"} << "Li Wei" << 5
                                           << QStringList{"acknowledged", "acknowledged"};
    QTest::newRow("no name: nothing") << QStringList{"P001", "P002"} << " " << 0 << QStringList{"raised", "raised"};
    QTest::newRow("a borehole without alarms in force: nothing") << QStringList{"P003"} << "Li Wei" << 0
                                                                 << QStringList{"raised", "raised"};
}

void TestAlarms::groupAcknowledgement()
{
    QFETCH(QStringList, boreholes);
    QFETCH(QString, name);
    QFETCH(int, acknowledged);
    QFETCH(QStringList, states);
    LevelsFile levels = levelsWith(R"("levels": {"cum_x": {"alert": 1, "alarm": 3}, "resultant": {"alert": 1}})");
    levels.boreholes.push_back(levels.boreholes.front());
    levels.boreholes.back().borehole = kOtherHole;
    Replay replay(levels);
    feedStepsTo(replay, kHole, QStringLiteral("0 4 4"));
    feedStepsTo(replay, kOtherHole, QStringLiteral("0 2 2"));
    replay.journal.clear();
    std::vector<Borehole> chosen;
    for (const QString& channel : boreholes)
        chosen.push_back({QStringLiteral("C12"), channel});
    replay.now = kT0 + 5 * kHour;
    QString error;
    QCOMPARE(replay.engine.acknowledgeBoreholes(chosen, name, QStringLiteral("casing checked"), &error), acknowledged);
    QCOMPARE(replay.journal.events().size(), size_t(acknowledged));
    QCOMPARE(error.isEmpty(), acknowledged > 0);
    std::set<quint64> ids;
    for (const AlarmEvent& e : replay.journal.events()) {
        QCOMPARE(e.kind, EventKind::Ack);
        QCOMPARE(e.operatorName, name);
        QCOMPARE(e.comment, QStringLiteral("casing checked"));
        QCOMPARE(e.timeMs, kT0 + 5 * kHour);
        QVERIFY(boreholes.contains(e.key.borehole.channel));
        ids.insert(e.alarmId);
    }
    QCOMPARE(ids.size(), size_t(acknowledged)); // each alarm once
    QStringList after;
    for (const AlarmGroup& g : replay.engine.groups().groups())
        after << groupStateName(g.state);
    QCOMPARE(after, states);
    QCOMPARE(replay.engine.activeAlarms().size(), size_t(5)); // all still raised
}

// The list shows a row per borehole and under it each alarm, in force or cleared lately.
void TestAlarms::listModelFollowsEvents()
{
    Replay replay(levelsWith(R"("levels": {"cum_x": {"alert": 1}, "resultant": {"alert": 1}})"));
    AlarmListModel model(replay.engine);
    replay.feedSteps(QStringLiteral("0 2 2"));
    QCOMPARE(model.rowCount(), 1);
    const QModelIndex group = model.index(0, 0);
    QCOMPARE(model.index(0, AlarmListModel::BoreholeColumn).data().toString(), QStringLiteral("C12 P001"));
    QCOMPARE(model.index(0, AlarmListModel::Zone).data().toString(), QStringLiteral("1.000–2.000"));
    QCOMPARE(model.index(0, AlarmListModel::State).data().toString(), QStringLiteral("raised"));
    QCOMPARE(model.rowCount(group), 2);
    QCOMPARE(model.index(0, AlarmListModel::Sensor, group).data().toString(), QStringLiteral("2"));
    QCOMPARE(model.index(0, AlarmListModel::Depth, group).data().toString(), QStringLiteral("1.000"));
    QCOMPARE(model.index(0, AlarmListModel::Limit, group).data().toString(), QStringLiteral("1.000 mm"));
    QCOMPARE(model.index(0, AlarmListModel::State, group).data().toString(), QStringLiteral("raised"));
    QCOMPARE(model.parent(model.index(1, 0, group)), group);
    replay.feed(reading(kT0 + 3 * kHour, 0));
    replay.feed(reading(kT0 + 4 * kHour, 0));
    QCOMPARE(model.rowCount(), 1); // cleared lately: still listed
    QCOMPARE(model.rowCount(group), 2);
    QVERIFY(model.index(0, AlarmListModel::State).data().toString().startsWith(QStringLiteral("cleared")));
    QVERIFY(model.index(1, AlarmListModel::State, group).data().toString().startsWith(QStringLiteral("cleared")));
    QVERIFY(!model.index(0, 0).data(AlarmListModel::ActiveRole).toBool());
    QVERIFY(!model.index(1, 0, group).data(AlarmListModel::ActiveRole).toBool());
    replay.feedSteps(QStringLiteral("0 2 2"));
    QCOMPARE(model.rowCount(), 1);
    QCOMPARE(model.rowCount(group), 4);
    QVERIFY(model.index(0, 0).data(AlarmListModel::ActiveRole).toBool());
    QVERIFY(model.index(0, 0, group).data(AlarmListModel::ActiveRole).toBool()); // newest first
    QVERIFY(!model.index(3, 0, group).data(AlarmListModel::ActiveRole).toBool());
    // A second borehole comes on top; the first keeps its rows under it.
    LevelsFile two = replay.engine.levels();
    two.boreholes.push_back(two.boreholes.front());
    two.boreholes.back().borehole = kOtherHole;
    replay.engine.setLevels(two);
    const QPersistentModelIndex first(group);
    feedStepsTo(replay, kOtherHole, QStringLiteral("0 2 2"), 10);
    QCOMPARE(model.rowCount(), 2);
    QCOMPARE(model.index(0, AlarmListModel::BoreholeColumn).data().toString(), QStringLiteral("C12 P002"));
    QCOMPARE(first.row(), 1);
    QCOMPARE(model.rowCount(first), 4);
    QCOMPARE(model.rowCount(model.index(0, 0)), 2);
    QCOMPARE(model.index(0, 0, model.index(0, 0)).data(AlarmListModel::BoreholeRole).value<Borehole>(), kOtherHole);
}

void TestAlarms::exampleFileReads()
{
    LevelsError error;
    const std::optional<LevelsFile> levels = parseLevels(kExample, &error);
    QVERIFY2(levels, qPrintable(error.text()));
    QCOMPARE(levels->boreholes.size(), size_t(1));
    const BoreholeLevels& b = levels->boreholes.front();
    QCOMPARE(b.borehole, kHole);
    QCOMPARE(b.baseMs, std::optional<qint64>(QDateTime(QDate(2026, 12, 1), QTime(0, 0), Qt::UTC).toMSecsSinceEpoch()));
    QCOMPARE(b.chain.fixedEnd, analysis::FixedEnd::Bottom);
    QCOMPARE(b.lastSensor, 32);
    QCOMPARE(b.expectedIntervalMinutes, std::optional<double>(60));
    QCOMPARE(b.limit(Quantity::Rate, Severity::Alarm), std::optional<double>(1));
    QCOMPARE(b.limit(Quantity::CumY, Severity::Action), std::optional<double>(20));
    // Every key may be left out; the defaults are the example's.
    const BoreholeLevels bare = levelsWith({}).boreholes.front();
    QCOMPARE(bare.consecutive, 2);
    QCOMPARE(bare.deadband, 0.1);
    QCOMPARE(bare.rateWindowHours, 24.0);
    QCOMPARE(bare.firstSensor, 1);
    QCOMPARE(bare.lastSensor, 32);
    QVERIFY(!bare.baseMs && !bare.expectedIntervalMinutes && !bare.hasAnyLimit());
    QVERIFY(parseLevels("{}")->boreholes.empty());
}

void TestAlarms::malformedFile_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<int>("line");
    QTest::addColumn<QString>("reason");
    QTest::newRow("not closed") << QByteArray("{\"boreholes\": [\n") << 2 << "ends where a value";
    QTest::newRow("trailing comma") << QByteArray("{\"boreholes\": [\n{\"collector\": \"C\", \"channel\": \"P\"},\n]}") << 3
                                    << "a value was expected";
    QTest::newRow("a string over a line end") << QByteArray("{\"boreholes\": [{\"collector\": \"C\n\"}]}") << 1 << "line end";
    QTest::newRow("not UTF-8") << QByteArray("{\"boreholes\": [{\"collector\": \"\xff\"}]}") << 1 << "UTF-8";
    QTest::newRow("a key twice") << QByteArray("{\"boreholes\": [{\"collector\": \"C\",\n \"collector\": \"D\"}]}") << 2
                                 << "stands twice in one object";
    QTest::newRow("unknown key") << fileWith("\n\"consecutve\": 3") << 2 << "unknown key \"consecutve\"";
    QTest::newRow("unknown level") << fileWith("\"levels\": {\"cum_x\":\n {\"warning\": 3}}") << 2 << "unknown key \"warning\"";
    QTest::newRow("limits not rising") << fileWith("\n\"levels\": {\n\"cum_x\": {\"alert\": 10, \"alarm\": 5}}") << 3
                                       << "cum_x alarm 5 lies below alert 10";
    QTest::newRow("negative limit") << fileWith("\"levels\": {\"rate\": {\"alert\": -1}}") << 1 << "0 or more";
    QTest::newRow("sensors the wrong way") << fileWith("\n\n\"sensors\": [5, 3]") << 3 << "not a range";
    QTest::newRow("sensor 33") << fileWith("\"sensors\": [1, 33]") << 1 << "not a range";
    QTest::newRow("one sensor") << fileWith("\"sensors\": [1]") << 1 << "first and the last";
    QTest::newRow("half a sensor") << fileWith("\"sensors\": [1.5, 3]") << 1 << "whole number";
    QTest::newRow("reverse as text") << fileWith("\n\"reverse\": \"yes\"") << 2 << "must be true or false, not a string";
    QTest::newRow("fixed middle") << fileWith("\"fixed\": \"middle\"") << 1 << "\"bottom\" or \"top\"";
    QTest::newRow("base not a time") << fileWith("\"base\": \"yesterday\"") << 1 << "not a time";
    QTest::newRow("dead band of 1") << fileWith("\n\"deadband\": 1") << 2 << "dead band";
    QTest::newRow("no report in a row") << fileWith("\"consecutive\": 0") << 1 << "consecutive";
    QTest::newRow("no rate window") << fileWith("\"rate_window_hours\": 0") << 1 << "rate window";
    QTest::newRow("no interval") << fileWith("\"expected_interval_minutes\": -5") << 1 << "expected interval";
    QTest::newRow("no channel") << QByteArray("{\"boreholes\": [\n{\"collector\": \"C\"}]}") << 2 << "\"channel\"";
    QTest::newRow("empty collector") << QByteArray("{\"boreholes\": [{\"collector\": \"\", \"channel\": \"P\"}]}") << 1
                                     << "no name";
    QTest::newRow("a borehole twice") << QByteArray("{\"boreholes\": [\n{\"collector\": \"C\", \"channel\": \"P\"},\n"
                                                    "{\"collector\": \"C\", \"channel\": \"P\"}]}")
                                      << 3 << "stands twice";
    QTest::newRow("a list at the top") << QByteArray("[]") << 1 << "must be an object";
    QTest::newRow("nested too deeply") << QByteArray(200, '[') << 1 << "too deeply";
}

void TestAlarms::malformedFile()
{
    QFETCH(QByteArray, text);
    QFETCH(int, line);
    QFETCH(QString, reason);
    LevelsError error;
    QVERIFY(!parseLevels(text, &error));
    QVERIFY2(error.reason.contains(reason), qPrintable(error.text()));
    QCOMPARE(error.line, line);
    QVERIFY(error.text().startsWith(QStringLiteral("line %1: ").arg(line)));
}

void TestAlarms::fileRoundTrip()
{
    LevelsFile levels = *parseLevels(kExample);
    BoreholeLevels other;
    other.borehole = {QStringLiteral("测\"斜\\\uFEFF1"), QStringLiteral("P002")}; // U+FEFF after an escape stays
    other.chain = {analysis::FixedEnd::Top, true};
    other.baseMs = kT0 + 1234; // milliseconds kept
    other.firstSensor = 3;
    other.lastSensor = 17;
    other.consecutive = 4;
    other.deadband = 0.125;
    other.rateWindowHours = 1.5;
    other.limits[size_t(Quantity::Resultant)][size_t(Severity::Action)] = 0.1 + 0.2; // not a short decimal
    levels.boreholes.push_back(other);
    const QByteArray text = levelsJson(levels);
    LevelsError error;
    const std::optional<LevelsFile> back = parseLevels(text, &error);
    QVERIFY2(back, qPrintable(error.text() + '\n' + QString::fromUtf8(text)));
    QVERIFY(*back == levels);

    QTemporaryDir dir;
    const QString path = defaultLevelsPath(dir.path());
    QVERIFY(readLevelsFile(path)->boreholes.empty()); // no file: no levels
    QString why;
    QVERIFY2(writeLevelsFile(path, levels, &why), qPrintable(why));
    QVERIFY(*readLevelsFile(path) == levels);
    // Levels that would be refused on reading are not written.
    levels.boreholes.back().firstSensor = 20;
    QVERIFY(!writeLevelsFile(path, levels, &why));
    QVERIFY(why.contains(QStringLiteral("not a range")));
    QVERIFY(*readLevelsFile(path) != levels);
    // Nor levels that make a file too large to be read back.
    const QString large = dir.filePath(QStringLiteral("large.json"));
    LevelsFile tooMany;
    filledTo(kMaxLevelsFileBytes, &tooMany);
    tooMany.boreholes.push_back(manyBoreholes(int(tooMany.boreholes.size()) + 1).boreholes.back());
    QVERIFY(!writeLevelsFile(large, tooMany, &why));
    QVERIFY2(why.contains(QStringLiteral("1048576 bytes (1 MiB)")), qPrintable(why));
    QVERIFY(!QFile::exists(large));
    tooMany.boreholes.pop_back();
    QVERIFY2(writeLevelsFile(large, tooMany, &why), qPrintable(why));
}

void TestAlarms::watcherReadsChanges()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("alarms.json"));
    LevelsWatcher watcher(path);
    QSignalSpy changed(&watcher, &LevelsWatcher::levelsChanged);
    QSignalSpy refused(&watcher, &LevelsWatcher::refused);
    QVERIFY(watcher.load()); // none yet
    QVERIFY(watcher.levels().boreholes.empty());

    writeFile(path, fileWith(R"("levels": {"cum_x": {"alert": 1}})")); // the file appears
    QVERIFY(changed.wait(5000));
    QCOMPARE(watcher.levels().boreholes.size(), size_t(1));

    writeFile(path, fileWith("\n\n\"levels\": {\"cum_x\": {\"alert\": \"one\"}}")); // written in place, refused
    QVERIFY(refused.wait(5000));
    QVERIFY2(refused.back().front().toString().contains(QStringLiteral("line 3: ")), qPrintable(refused.back().front().toString()));
    QCOMPARE(watcher.levels(), levelsWith(R"("levels": {"cum_x": {"alert": 1}})"));

    QSaveFile replaced(path); // replaced by a rename
    QVERIFY(replaced.open(QIODevice::WriteOnly));
    replaced.write(fileWith(R"("levels": {"cum_x": {"alert": 2}})"));
    QVERIFY(replaced.commit());
    QVERIFY(changed.wait(5000));
    QCOMPARE(watcher.levels().boreholes.front().limit(Quantity::CumX, Severity::Alert), std::optional<double>(2));

    const qsizetype before = changed.size();
    writeFile(path + QStringLiteral(".other"), "x"); // another file of the folder: nothing read again
    QTest::qWait(LevelsWatcher::kSettleMs * 2);
    QCOMPARE(changed.size(), before);

    QVERIFY(QFile::remove(path));
    QVERIFY(changed.wait(5000));
    QVERIFY(watcher.levels().boreholes.empty());
}

void TestAlarms::fileSizeLimit_data()
{
    QTest::addColumn<qint64>("size");
    QTest::newRow("at the limit: read") << kMaxLevelsFileBytes;
    QTest::newRow("a byte over: refused") << kMaxLevelsFileBytes + 1;
    QTest::newRow("11.7 MB, 110,000 boreholes' worth: refused") << qint64(11'700'000);
}

// A file over the limit is refused unread, with its size and the limit; the levels in force
// stay. Reading it as the station starts, again when it changes, or in the levels editor.
void TestAlarms::fileSizeLimit()
{
    QFETCH(qint64, size);
    const bool accepted = size <= kMaxLevelsFileBytes;
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("alarms.json"));
    writeFile(path, fileWith(R"("levels": {"cum_x": {"alert": 1}})"));
    LevelsWatcher watcher(path);
    QVERIFY(watcher.load());
    const LevelsFile before = watcher.levels();
    QSignalSpy changed(&watcher, &LevelsWatcher::levelsChanged);
    QSignalSpy refused(&watcher, &LevelsWatcher::refused);

    LevelsFile inFile;
    writeFile(path, filledTo(std::min(size, kMaxLevelsFileBytes), &inFile) + QByteArray(std::max<qint64>(0, size - kMaxLevelsFileBytes), ' '));
    QCOMPARE(QFileInfo(path).size(), size);
    watcher.reload();
    QTRY_VERIFY(!changed.isEmpty() || !refused.isEmpty());
    LevelsError error;
    const std::optional<LevelsFile> read = readLevelsFile(path, &error);
    if (accepted) {
        QVERIFY2(refused.isEmpty(), qPrintable(refused.value(0).value(0).toString()));
        QCOMPARE(watcher.levels(), inFile);
        QVERIFY(read && *read == inFile);
        QVERIFY(watcher.load());
        return;
    }
    QVERIFY(changed.isEmpty());
    const QString reason = refused.front().front().toString();
    QCOMPARE(reason, QStringLiteral("%1: %2 bytes, more than the 1048576 bytes (1 MiB) an alarm levels file may hold")
                         .arg(path)
                         .arg(size));
    QCOMPARE(watcher.levels(), before);
    QVERIFY(!read);
    QVERIFY2(error.text().startsWith(QString::number(size) + QStringLiteral(" bytes, more than")), qPrintable(error.text()));
    QVERIFY(!watcher.load());
    QCOMPARE(watcher.levels(), before);
}

// A large file is read on the watcher's own thread: while it is parsed, the thread that asked
// runs its timers, and the levels come when they are ready.
void TestAlarms::readingLeavesTheLoopServing()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("alarms.json"));
    LevelsWatcher watcher(path);
    QVERIFY(watcher.load());
    LevelsFile large;
    writeFile(path, filledTo(kMaxLevelsFileBytes, &large));

    int ticks = 0;
    QTimer timer; // as often as the loop can run it
    QObject::connect(&timer, &QTimer::timeout, [&ticks] { ++ticks; });
    timer.start(0);
    int ticksWhenRead = -1;
    QObject::connect(&watcher, &LevelsWatcher::levelsChanged, [&] { ticksWhenRead = ticks; });
    watcher.reload();
    QCOMPARE(ticksWhenRead, -1); // reload() returned before the file was parsed
    QTRY_VERIFY(ticksWhenRead >= 0);
    QVERIFY2(ticksWhenRead > 0, "the timer never ran while the file was read");
    QCOMPARE(watcher.levels(), large);
}

// A reload asked while a large file is still being parsed supersedes it: only the newer file
// is put in force, and the older one never is, not even for a moment.
void TestAlarms::newerReloadSupersedesOlder()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("alarms.json"));
    LevelsWatcher watcher(path);
    QVERIFY(watcher.load());
    QSignalSpy changed(&watcher, &LevelsWatcher::levelsChanged);
    writeFile(path, filledTo(kMaxLevelsFileBytes));
    watcher.reload();
    writeFile(path, fileWith(R"("levels": {"cum_x": {"alert": 2}})"));
    watcher.reload();
    QVERIFY(changed.wait(10000));
    QCOMPARE(changed.size(), 1);
    QCOMPARE(changed.front().front().value<LevelsFile>(), levelsWith(R"("levels": {"cum_x": {"alert": 2}})"));
    QCOMPARE(watcher.levels(), levelsWith(R"("levels": {"cum_x": {"alert": 2}})"));
}

// Put together as the station has it: the file in force, read again when it changes, refused
// with its line while the levels stay, each logged with the file (and the boreholes it puts in
// force); the expected interval twice the quiet limit.
void TestAlarms::systemKeepsTheFileInForce()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("alarms.json"));
    writeFile(path, fileWith(R"("levels": {"cum_x": {"alert": 1}})"));
    analysis::MemoryReadingSource source;
    qint64 now = kT0;
    AlarmSystem::Settings settings;
    settings.options.levelsPath = path;
    settings.clock = [&now] { return QDateTime::fromMSecsSinceEpoch(now); };
    settings.quietLimitMs = 10 * kMinute;
    QStringList log;
    settings.log = [&log](const QString& line) { log << line; };
    AlarmSystem alarms(source, settings, nullptr);
    QSignalSpy warnings(&alarms, &AlarmSystem::warning);
    QVERIFY(alarms.start());
    QVERIFY(!alarms.notifier());
    QCOMPARE(alarms.engine().levels(), levelsWith(R"("levels": {"cum_x": {"alert": 1}})"));
    QCOMPARE(log, QStringList{QStringLiteral("alarm: alarm levels: %1: 1 borehole").arg(path)});

    QSignalSpy changed(&alarms.watcher(), &LevelsWatcher::levelsChanged);
    writeFile(path, fileWith(R"("levels": {"cum_x": {"alert": 3}})"));
    QVERIFY(changed.wait(5000));
    QCOMPARE(alarms.engine().levels(), levelsWith(R"("levels": {"cum_x": {"alert": 3}})"));
    writeFile(path, fileWith("\n\"levels\": {\"cum_x\": {\"alert\": 3, \"alarm\": 2}}"));
    QVERIFY(warnings.wait(5000));
    QVERIFY2(warnings.back().front().toString().contains(QStringLiteral("line 2: ")), qPrintable(warnings.back().front().toString()));
    QCOMPARE(alarms.engine().levels(), levelsWith(R"("levels": {"cum_x": {"alert": 3}})"));
    QCOMPARE(log.mid(0, 2), (QStringList{QStringLiteral("alarm: alarm levels: %1: 1 borehole").arg(path),
                                        QStringLiteral("alarm: alarm levels: %1: 1 borehole").arg(path)}));
    QVERIFY2(log.back().startsWith(QStringLiteral("alarm: alarm levels refused, those in force stay: %1 line 2: ").arg(path)),
             qPrintable(log.back()));
    writeFile(path, R"({"boreholes": [{"collector": "C12", "channel": "P001"}, {"collector": "C12", "channel": "P002"}]})");
    QVERIFY(changed.wait(5000));
    QCOMPARE(log.back(), QStringLiteral("alarm: alarm levels: %1: 2 boreholes").arg(path));
    writeFile(path, fileWith(R"("levels": {"cum_x": {"alert": 3}})"));
    QVERIFY(changed.wait(5000));

    now = kT0 + 20 * kMinute;
    alarms.engine().checkSilence();
    QVERIFY(alarms.engine().activeAlarms().empty());
    now = kT0 + 21 * kMinute;
    alarms.engine().checkSilence();
    QCOMPARE(levelText(alarms.engine().highestLevel(kHole)), QStringLiteral("no-data"));
    QCOMPARE(alarms.listModel().rowCount(), 1);
}

void TestAlarms::commandOption_data()
{
    QTest::addColumn<QString>("program"); // relative to a temporary folder, unless absolute or bare
    QTest::addColumn<bool>("accepted");
    QTest::addColumn<QString>("reason");
    QTest::newRow("an executable script") << "notify.sh" << true << "";
    QTest::newRow("a bare name found in PATH") << "sh" << true << "";
    QTest::newRow("not executable") << "plain.txt" << false << "not executable";
    QTest::newRow("missing") << "missing.sh" << false << "does not exist";
    QTest::newRow("a folder") << "folder" << false << "not a file";
    QTest::newRow("with an argument") << "notify.sh --mail" << false << "without arguments";
    QTest::newRow("a bare name not in PATH") << "kelvor-no-such-program" << false << "PATH";
    QTest::newRow("empty") << "" << false << "needs a program";
}

void TestAlarms::commandOption()
{
    QFETCH(QString, program);
    QFETCH(bool, accepted);
    QFETCH(QString, reason);
    QTemporaryDir dir;
    writeFile(dir.filePath(QStringLiteral("notify.sh")), "#!/bin/sh\nexit 0\n");
    QFile::setPermissions(dir.filePath(QStringLiteral("notify.sh")), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    writeFile(dir.filePath(QStringLiteral("plain.txt")), "text");
    QFile::setPermissions(dir.filePath(QStringLiteral("plain.txt")), QFile::ReadOwner | QFile::WriteOwner);
    QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("folder")));
    const bool local = !program.isEmpty() && program != u"sh" && !program.startsWith(u"kelvor-");
    const QString given = local ? dir.filePath(program) : program;
    QString error;
    const std::optional<QString> path = checkAlarmCommand(given, &error);
    QCOMPARE(path.has_value(), accepted);
    if (accepted)
        QVERIFY(QFileInfo(*path).isAbsolute());
    else
        QVERIFY2(error.contains(reason), qPrintable(error));
}

void TestAlarms::levelsOption()
{
    QTemporaryDir dir;
    auto read = [&](const QStringList& args, QString* error) {
        QCommandLineParser parser;
        parser.addOptions(alarmCommandLineOptions());
        if (!parser.parse(QStringList{QStringLiteral("kelvor")} + args))
            qFatal("%s", qPrintable(parser.errorText()));
        return readAlarmOptions(parser, dir.path(), error);
    };
    QString error;
    std::optional<AlarmOptions> options = read({}, &error);
    QVERIFY(options);
    QCOMPARE(options->levelsPath, dir.filePath(QStringLiteral("alarms.json")));
    QVERIFY(options->command.isEmpty());
    options = read({QStringLiteral("--alarms"), dir.filePath(QStringLiteral("site.json")), QStringLiteral("--alarm-command"),
                    QStringLiteral("sh")},
                   &error);
    QVERIFY(options);
    QCOMPARE(options->levelsPath, dir.filePath(QStringLiteral("site.json")));
    QVERIFY(options->command.endsWith(QStringLiteral("/sh")));
    QVERIFY(!read({QStringLiteral("--alarms"), dir.filePath(QStringLiteral("no/such/alarms.json"))}, &error));
    QVERIFY(error.contains(QStringLiteral("does not exist")));
    QVERIFY(!read({QStringLiteral("--alarms"), dir.path()}, &error));
    QVERIFY(!read({QStringLiteral("--alarm-command"), dir.filePath(QStringLiteral("none"))}, &error));
}

int main(int argc, char** argv)
{
    // The times of the files are local: a zone with an offset, as at a station abroad.
    setenv("TZ", "XYZ-2", 1);
    tzset();
    QCoreApplication app(argc, argv);
    TestAlarms test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_alarms.moc"
