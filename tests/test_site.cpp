// The site model: DTU states driven by the station's events under an injected clock, the
// counts of the day, the unnamed row, history rows, batched view updates and the one timer.
#include "sitescript.h"

#include "site/sitesortmodel.h"
#include "station/station.h"
#include "support/testsupport.h"

#include <QAbstractItemModelTester>
#include <QSignalSpy>
#include <QtTest>

using namespace kelvor;
using kelvor::test::Site;

// Exercises DtuRegistry and its SiteModel table through the Site script helper, which turns steps
// such as open, reg, report, close, wait and pass into registry calls under an injected clock and
// records each announced state change and each set of dropped names. Most cases are data-driven: a
// _data slot builds rows of scripts and expected cells, and the paired slot runs a fresh Site for
// each row and compares the table's text, the registry's per-state counts and the recorded
// changes. A few tests skip the script and call the registry directly, wait on the real timer with
// QTRY, or wire a real Station on a loopback port to the registry's slots. Model checks depend on
// announceChanges() running before the view sees new rows, and on QAbstractItemModelTester to
// catch inconsistent removals.
class TestSite : public QObject {
    Q_OBJECT
private slots:
    void transitions_data();
    void transitions();
    void unnamedConnectionsShareOneRow();
    void historyRowsKeepTheLaterReport();
    void offlineSince_data();
    void offlineSince();
    void sensorsText_data();
    void sensorsText();
    void ageText_data();
    void ageText();
    void oneDeadlineAtATime();
    void theTimerMakesADtuQuiet();
    void viewHearsInBatches();
    void sortOrder_data();
    void sortOrder();
    void forgetting_data();
    void forgetting();
    void removedRowsLeaveTheTable_data();
    void removedRowsLeaveTheTable();
    void limit_data();
    void limit();
    void aDroppedConnectionReportsAgain();
    void quietAfterOption_data();
    void quietAfterOption();
    void fedByTheStation();
};

// Each row holds a script, the expected state, two counters as displayed text, and the full
// ordered list of state changes announced for any DTU. With the default quiet limit of 30, waits
// are in minutes: wait 30 leaves A online and wait 31 makes it quiet, so a DTU goes quiet only
// when strictly past the limit.
void TestSite::transitions_data()
{
    QTest::addColumn<QStringList>("script");
    QTest::addColumn<QString>("dtu");
    QTest::addColumn<QString>("state");
    QTest::addColumn<QString>("reportsToday");
    QTest::addColumn<QString>("reconnects");
    QTest::addColumn<QStringList>("changes");

    // Shorthands for change strings in the recorded form: name, old state, '>', new state.
    const QString up = "A offline>online";
    const QString quiet = "A online>quiet";
    const QString down = "A online>offline";
    QTest::newRow("registered: online") << QStringList{"open 1", "reg 1 A"} << "A" << "online" << "0" << "0" << QStringList{up};
    QTest::newRow("registration counts until the first report")
        << QStringList{"open 1", "reg 1 A", "wait 29"} << "A" << "online" << "0" << "0" << QStringList{up};
    QTest::newRow("exactly the limit is not longer than it")
        << QStringList{"open 1", "reg 1 A", "wait 30"} << "A" << "online" << "0" << "0" << QStringList{up};
    QTest::newRow("quiet after the limit")
        << QStringList{"open 1", "reg 1 A", "wait 31"} << "A" << "quiet" << "0" << "0" << QStringList{up, quiet};
    // Traced: the report at minute 20 moves the deadline to minute 50, so at minute 49 A is still
    // online with one report today.
    QTest::newRow("a report puts the deadline off")
        << QStringList{"open 1", "reg 1 A", "wait 20", "report 1 A", "wait 20", "wait 9"} << "A" << "online" << "1" << "0"
        << QStringList{up};
    QTest::newRow("quiet a limit after the last report")
        << QStringList{"open 1", "reg 1 A", "wait 20", "report 1 A", "wait 31"} << "A" << "quiet" << "1" << "0"
        << QStringList{up, quiet};
    QTest::newRow("a report ends quiet")
        << QStringList{"open 1", "reg 1 A", "wait 31", "report 1 A"} << "A" << "online" << "1" << "0"
        << QStringList{up, quiet, "A quiet>online"};
    QTest::newRow("quiet again after coming back")
        << QStringList{"open 1", "reg 1 A", "wait 31", "report 1 A", "wait 31"} << "A" << "quiet" << "1" << "0"
        << QStringList{up, quiet, "A quiet>online", quiet};
    QTest::newRow("offline on close") << QStringList{"open 1", "reg 1 A", "report 1 A", "close 1"} << "A" << "offline"
                                      << "1" << "0" << QStringList{up, down};
    QTest::newRow("offline from quiet") << QStringList{"open 1", "reg 1 A", "wait 31", "close 1"} << "A" << "offline"
                                        << "0" << "0" << QStringList{up, quiet, "A quiet>offline"};
    QTest::newRow("a DTU that reported stays offline however long")
        << QStringList{"open 1", "reg 1 A", "report 1 A", "close 1", "wait 120", "pass"} << "A" << "offline" << "1" << "0"
        << QStringList{up, down};
    // A second connection that registers the same name counts one reconnect and changes no state,
    // and closing the replaced connection 1 then leaves the row online.
    QTest::newRow("takeover keeps the row online")
        << QStringList{"open 1", "reg 1 A", "report 1 A", "open 2", "reg 2 A", "close 1"} << "A" << "online" << "1"
        << "1" << QStringList{up};
    QTest::newRow("takeover of a quiet DTU")
        << QStringList{"open 1", "reg 1 A", "wait 40", "open 2", "reg 2 A", "close 1"} << "A" << "online" << "0" << "1"
        << QStringList{up, quiet, "A quiet>online"};
    // Closing the newer connection 2 after the takeover does take A offline, unlike closing the
    // replaced one.
    QTest::newRow("closing the new connection after a takeover")
        << QStringList{"open 1", "reg 1 A", "open 2", "reg 2 A", "close 1", "close 2"} << "A" << "offline" << "0" << "1"
        << QStringList{up, down};
    // Three close and reopen cycles: each new registration after going offline is one reconnect,
    // giving 3, and the change list alternates up and down.
    QTest::newRow("reconnects counted")
        << QStringList{"open 1", "reg 1 A", "close 1", "open 2", "reg 2 A", "close 2", "open 3", "reg 3 A", "close 3", "open 4",
                       "reg 4 A"}
        << "A" << "online" << "0" << "3" << QStringList{up, down, up, down, up, down, up};
    // Once A has reported, registering again at minutes 20 and 40 does not move its deadline: the
    // report at minute 0 makes it quiet by minute 40.
    QTest::newRow("once it reported, registering alone does not keep it online")
        << QStringList{"open 1", "reg 1 A", "report 1 A", "wait 20", "reg 1 A", "wait 20", "reg 1 A"} << "A" << "quiet"
        << "1" << "0" << QStringList{up, quiet};
    // After it has reported and gone offline, a new registration takes A from offline straight to
    // quiet and counts one reconnect.
    QTest::newRow("back after reporting: quiet until it reports again")
        << QStringList{"open 1", "reg 1 A", "report 1 A", "close 1", "wait 40", "open 2", "reg 2 A"} << "A" << "quiet"
        << "1" << "1" << QStringList{up, down, "A offline>quiet"};
    QTest::newRow("the same name again on its connection is no reconnect")
        << QStringList{"open 1", "reg 1 A", "reg 1 A"} << "A" << "online" << "0" << "0" << QStringList{up};
    // Renaming connection 1 to B takes A offline and brings B online, and A counts no reconnect.
    QTest::newRow("a connection that takes another name leaves the first")
        << QStringList{"open 1", "reg 1 A", "reg 1 B"} << "A" << "offline" << "0" << "0"
        << QStringList{up, down, "B offline>online"};
    QTest::newRow("reports today count")
        << QStringList{"open 1", "reg 1 A", "report 1 A", "report 1 A", "report 1 A"} << "A" << "online" << "3" << "0"
        << QStringList{up};
    // Starting at 23:50, wait 15 crosses midnight, so the one report and the one reconnect made
    // before it no longer show and both cells read 0.
    QTest::newRow("midnight resets the counts of the day")
        << QStringList{"at 23:50", "open 1", "reg 1 A", "report 1 A", "close 1", "open 2", "reg 2 A", "report 2 A", "wait 15"}
        << "A" << "online" << "0" << "0" << QStringList{up, down, up};
    // Two reports before midnight and one after: the count restarts, so only the later report
    // shows.
    QTest::newRow("and the new day counts from one")
        << QStringList{"at 23:50", "open 1", "reg 1 A", "report 1 A", "report 1 A", "wait 15", "report 1 A"} << "A"
        << "online" << "1" << "0" << QStringList{up};
    // A name loaded from history starts offline and announces no change.
    QTest::newRow("history name at start: offline, no change told")
        << QStringList{"history A 90"} << "A" << "offline" << "0" << "0" << QStringList{};
    QTest::newRow("history name registering: online, no reconnect")
        << QStringList{"history A 90", "open 1", "reg 1 A"} << "A" << "online" << "0" << "0" << QStringList{up};
    // quiet 5 sets a five-minute limit, so wait 6 passes it.
    QTest::newRow("a shorter quiet limit")
        << QStringList{"quiet 5", "open 1", "reg 1 A", "wait 6"} << "A" << "quiet" << "0" << "0" << QStringList{up, quiet};
    // Raising the limit to 60 after A went quiet at 31 puts its deadline back in the future, which
    // announces quiet>online.
    QTest::newRow("a longer limit brings quiet DTUs back")
        << QStringList{"open 1", "reg 1 A", "wait 31", "quiet 60"} << "A" << "online" << "0" << "0"
        << QStringList{up, quiet, "A quiet>online"};
    // A report on a connection id never opened still creates A, online with one report.
    QTest::newRow("a report on a connection never heard of")
        << QStringList{"report 7 A"} << "A" << "online" << "1" << "0" << QStringList{up};
    // A report still arriving on the replaced connection 1 counts for A, and closing 1 afterwards
    // leaves A online.
    QTest::newRow("last words of a replaced connection count for the DTU")
        << QStringList{"open 1", "reg 1 A", "open 2", "reg 2 A", "report 1 A", "close 1"} << "A" << "online" << "1" << "1"
        << QStringList{up};
}

void TestSite::transitions()
{
    QFETCH(QStringList, script);
    QFETCH(QString, dtu);
    // Each data row gets a fresh Site, so clock, rows and recorded changes never carry over
    // between rows.
    Site site;
    site.run(script);
    QFETCH(QString, state);
    QCOMPARE(site.cell(dtu, SiteModel::ColState), state);
    QFETCH(QString, reportsToday);
    QCOMPARE(site.cell(dtu, SiteModel::ColReportsToday), reportsToday);
    QFETCH(QString, reconnects);
    QCOMPARE(site.cell(dtu, SiteModel::ColReconnects), reconnects);
    QFETCH(QStringList, changes);
    QCOMPARE(site.changes, changes);
    // The counts by state follow the rows.
    int named = 0;
    // The unnamed row is left out because the per-state counts cover named DTUs only.
    for (int r = 0; r < site.registry.size(); ++r)
        named += site.model.at(r).unnamed ? 0 : 1;
    QCOMPARE(site.registry.count(DtuState::Online) + site.registry.count(DtuState::Quiet) + site.registry.count(DtuState::Offline),
             named);
}

void TestSite::unnamedConnectionsShareOneRow()
{
    Site site;
    // Three connections that never register all land on one NO NAME row, whose peer cell shows how
    // many connections it holds.
    site.run({"open 1", "open 2", "open 3"});
    QCOMPARE(site.registry.size(), 1);
    QCOMPARE(site.cell("NO NAME", SiteModel::ColState), "online");
    QCOMPARE(site.cell("NO NAME", SiteModel::ColPeer), "3 connections");
    QCOMPARE(site.registry.connectionCount(), 3);

    site.report(2, DtuRegistry::unnamedName()); // a report before registering counts for the unnamed row
    QCOMPARE(site.cell("NO NAME", SiteModel::ColReportsToday), "1");

    // Naming connections 1 and 2 adds rows A and B and leaves only connection 3 on the unnamed
    // row.
    site.run({"reg 1 A", "reg 2 B"});
    QCOMPARE(site.registry.size(), 3);
    QCOMPARE(site.cell("NO NAME", SiteModel::ColPeer), "1 connection");
    site.run({"wait 31"}); // a connection that never names itself is worth a look
    QCOMPARE(site.cell("NO NAME", SiteModel::ColState), "quiet");
    site.run({"close 3"});
    // Without connections the row says so, and no colour makes it look like a DTU gone.
    QCOMPARE(site.cell("NO NAME", SiteModel::ColState), "no connection");
    // StateRole gives no value for the unconnected unnamed row, so a view has no state to colour
    // it by.
    QVERIFY(!site.model.data(site.model.index(site.model.rowOf("NO NAME"), SiteModel::ColState), SiteModel::StateRole).isValid());
    QCOMPARE(site.cell("NO NAME", SiteModel::ColPeer), "");
    // The unnamed row is no DTU: it is neither told of nor counted.
    for (const QString& change : site.changes)
        QVERIFY2(!change.startsWith("NO NAME"), qPrintable(change));
    QCOMPARE(site.registry.count(DtuState::Offline) + site.registry.count(DtuState::Quiet) + site.registry.count(DtuState::Online), 2);
    // A new unnamed connection reuses the existing NO NAME row instead of adding one, and brings
    // it back to online.
    site.run({"open 4"});
    QCOMPARE(site.registry.size(), 3);
    QCOMPARE(site.cell("NO NAME", SiteModel::ColState), "online");
}

void TestSite::historyRowsKeepTheLaterReport()
{
    Site site;
    const qint64 older = site.ms() - 3600'000;
    const qint64 newer = site.ms() - 600'000;
    // A carries the newer time here and the older one in the second batch; B starts at 0 and gets
    // the older time later; the empty name and the reserved unnamed name are given too.
    const std::vector<KnownDtu> first{{"A", newer}, {"B", 0}, {"", older}, {"NO NAME", older}};
    const std::vector<KnownDtu> second{{"A", older}, {"B", older}};
    site.registry.addKnownDtus(first);
    site.registry.addKnownDtus(second);
    // Only A and B become rows: the empty name and the unnamed name add no DTU, and for a repeated
    // name the later report time wins whichever batch carries it.
    QCOMPARE(site.registry.size(), 2);
    QCOMPARE(site.model.at(site.model.rowOf("A")).lastReportMs, newer);
    QCOMPARE(site.model.at(site.model.rowOf("B")).lastReportMs, older);
    QCOMPARE(site.cell("A", SiteModel::ColLastReport), QDateTime::fromMSecsSinceEpoch(newer).toString("yyyy-MM-dd HH:mm:ss"));
    // newer is ten minutes before the injected now, hence '10 min'.
    QCOMPARE(site.cell("A", SiteModel::ColAge), "10 min");
    // A history row never connected in this run, so it has no connected-since time.
    QCOMPARE(site.cell("A", SiteModel::ColConnectedSince), "");
    QCOMPARE(site.registry.count(DtuState::Offline), 2);
    QVERIFY(site.changes.isEmpty());
}

// Since when a DTU has been offline, which the alarms read: from the moment it goes offline in
// this run, until it comes back or carries a report.
void TestSite::offlineSince_data()
{
    QTest::addColumn<QStringList>("script");
    QTest::addColumn<int>("minutes"); // after the start; -1: nothing
    // Closed at minute 5, so offline since start plus five minutes.
    QTest::newRow("its connection closed") << QStringList{"open 1", "reg 1 A", "wait 5", "close 1"} << 5;
    QTest::newRow("known from the history only") << QStringList{"history A 10", "wait 5"} << -1;
    QTest::newRow("from the history, then here and gone")
        << QStringList{"history A 10", "open 1", "reg 1 A", "wait 2", "close 1"} << 2;
    QTest::newRow("registered again") << QStringList{"open 1", "reg 1 A", "close 1", "wait 3", "open 2", "reg 2 A"} << -1;
    QTest::newRow("quiet is not offline") << QStringList{"open 1", "reg 1 A", "wait 31"} << -1;
    // Offline first at minute 1, then again at 1 + 2 + 3 = 6; the later time replaces the earlier.
    QTest::newRow("offline twice: the last time counts")
        << QStringList{"open 1", "reg 1 A", "wait 1", "close 1", "wait 2", "open 2", "reg 2 A", "wait 3", "close 2"} << 6;
    // Closing the newer connection at minute 4 takes A offline even though connection 1 is still
    // open.
    QTest::newRow("its newer connection closed")
        << QStringList{"open 1", "reg 1 A", "open 2", "reg 2 A", "wait 4", "close 2"} << 4;
    // A report on the still-open older connection brings A back and clears the time.
    QTest::newRow("then the older one carries a report")
        << QStringList{"open 1", "reg 1 A", "open 2", "reg 2 A", "wait 4", "close 2", "report 1 A"} << -1;
}

void TestSite::offlineSince()
{
    QFETCH(QStringList, script);
    QFETCH(int, minutes);
    Site site;
    const qint64 start = site.ms();
    site.run(script);
    const std::optional<qint64> since = site.registry.offlineSince("A");
    // Minutes convert to epoch milliseconds against the clock at the start; for example 5 gives
    // start + 300000.
    QCOMPARE(since, minutes < 0 ? std::nullopt : std::optional<qint64>(start + minutes * 60'000LL));
    // The record's field holds the same time, with 0 where there is none.
    QCOMPARE(site.registry.at(site.registry.rowOf("A")).offlineSinceMs, since.value_or(0));
}

void TestSite::sensorsText_data()
{
    QTest::addColumn<int>("total");
    QTest::addColumn<int>("failed");
    QTest::addColumn<QString>("text");
    QTest::newRow("all good") << 16 << 0 << "16/16";
    QTest::newRow("one failed") << 16 << 1 << "15/16 (1 failed)";
    QTest::newRow("all failed") << 3 << 3 << "0/3 (3 failed)";
    // Totals are held between 0 and 32 and failures to the total; the text is good/total, with the
    // failed count added only when it is not zero, so 1 total and 2 failed gives '0/1 (1 failed)'.
    QTest::newRow("total above 32 holds 32") << 40 << 0 << "32/32";
    QTest::newRow("negative total holds none") << -1 << 2 << "0/0";
    QTest::newRow("failures beyond the total are no readings") << 1 << 2 << "0/1 (1 failed)";
}

void TestSite::sensorsText()
{
    QFETCH(int, total);
    QFETCH(int, failed);
    Site site;
    site.run({"open 1", "reg 1 A"});
    // Before any report the sensors cell is empty.
    QCOMPARE(site.cell("A", SiteModel::ColSensors), "");
    site.report(1, "A", failed, total);
    QFETCH(QString, text);
    QCOMPARE(site.cell("A", SiteModel::ColSensors), text);
    // The report fills the collector and channel cells as well, here CA and P001.
    QCOMPARE(site.cell("A", SiteModel::ColCollector), "CA");
    QCOMPARE(site.cell("A", SiteModel::ColChannel), "P001");
}

void TestSite::ageText_data()
{
    QTest::addColumn<qint64>("seconds");
    QTest::addColumn<QString>("text");
    QTest::newRow("now") << qint64(0) << "0 s";
    QTest::newRow("under a minute") << qint64(59) << "59 s";
    QTest::newRow("a minute") << qint64(60) << "1 min";
    // 3 h 5 min 59 s shows as '3 h 05 min': seconds are dropped and minutes padded to two digits.
    QTest::newRow("hours and minutes") << qint64(3 * 3600 + 5 * 60 + 59) << "3 h 05 min";
    // From a day on only days and hours show: 2 d 4 h 0 min 1 s gives '2 d 4 h'.
    QTest::newRow("days and hours") << qint64(2 * 86400 + 4 * 3600 + 1) << "2 d 4 h";
    QTest::newRow("a clock set back shows no negative age") << qint64(-30) << "0 s";
}

void TestSite::ageText()
{
    QFETCH(qint64, seconds);
    Site site;
    site.run({"open 1", "reg 1 A", "report 1 A"});
    QCOMPARE(site.cell("A", SiteModel::ColAge), "0 s");
    // Moving the injected clock alone changes the age cell, so the age is worked out from now each
    // time the cell is read.
    site.now = site.now.addSecs(seconds);
    QFETCH(QString, text);
    QCOMPARE(site.cell("A", SiteModel::ColAge), text);
}

void TestSite::oneDeadlineAtATime()
{
    // A thousand DTUs registering a second apart: the timer waits for the first deadline only,
    // and each tick takes exactly the DTUs whose time has come.
    Site site;
    const qint64 start = site.ms();
    for (int i = 1; i <= 1000; ++i) {
        site.registry.connectionOpened(ConnectionId(i), "10.0.0.1:1");
        // Names D0001 to D1000, each registered one second after the one before.
        site.registry.dtuRegistered(ConnectionId(i), QStringLiteral("D%1").arg(i, 4, 10, QChar('0')));
        site.now = site.now.addSecs(1);
    }
    const qint64 quiet = kDefaultQuietMs;
    // D0001 registered at start, so the first wake is start + limit + 1 ms, the first moment
    // strictly past the limit.
    QCOMPARE(site.registry.nextWakeMs(), start + quiet + 1);
    site.report(1, "D0001"); // puts D0001 off without touching the heap
    // At start + limit + 10 s the first ten registrations are past, but D0001's report has moved
    // its deadline on.
    site.now = QDateTime::fromMSecsSinceEpoch(start + quiet + 10'000);
    site.registry.tick();
    QCOMPARE(site.registry.count(DtuState::Quiet), 9); // D0002..D0010; D0001 reported
    QCOMPARE(site.model.at(site.model.rowOf("D0001")).state, DtuState::Online);
    // The next due is D0011, registered at start + 10 s.
    QCOMPARE(site.registry.nextWakeMs(), start + 10'000 + quiet + 1);
    // At start + 1000 s + limit every remaining registration, the last at start + 999 s, is past,
    // leaving only D0001 online.
    site.now = QDateTime::fromMSecsSinceEpoch(start + 1000'000 + quiet);
    site.registry.tick();
    QCOMPARE(site.registry.count(DtuState::Quiet), 999);
    QCOMPARE(site.registry.count(DtuState::Online), 1);
    // 1000 offline>online changes on registration plus 999 online>quiet.
    QCOMPARE(site.changes.size(), 1000 + 999);
}

void TestSite::theTimerMakesADtuQuiet()
{
    // The real clock and the real timer: nobody calls tick().
    DtuRegistry model;
    // The 5 s wait below only fits if this limit is in milliseconds, so the real timer fires after
    // about 50 ms.
    model.setQuietLimit(50);
    QSignalSpy changes(&model, &DtuRegistry::stateChanged);
    model.connectionOpened(1, "127.0.0.1:5000");
    model.dtuRegistered(1, "A");
    QCOMPARE(model.at(model.rowOf("A")).state, DtuState::Online);
    QTRY_COMPARE_WITH_TIMEOUT(model.at(model.rowOf("A")).state, DtuState::Quiet, 5000);
    // Two changes: offline>online on registration, then online>quiet from the timer.
    QCOMPARE(changes.size(), 2);
}

void TestSite::viewHearsInBatches()
{
    Site site;
    QSignalSpy inserted(&site.model, &QAbstractItemModel::rowsInserted);
    QSignalSpy changed(&site.model, &QAbstractItemModel::dataChanged);
    // D001 to D100, each on the connection of the same number.
    for (int i = 1; i <= 100; ++i)
        site.run({QStringLiteral("open %1").arg(i), QStringLiteral("reg %1 D%2").arg(i).arg(i, 3, 10, QChar('0'))});
    QCOMPARE(site.model.rowCount(), 0); // not yet told
    site.registry.announceChanges();
    QCOMPARE(inserted.size(), 1); // one insertion for all new rows
    // 100 named rows plus the NO NAME row at row 0, so D002 sits at row 2.
    QCOMPARE(site.model.rowCount(), 101);
    QCOMPARE(changed.size(), 0);

    // Many reports from a few DTUs: one signal per run of neighbouring rows in the batch.
    for (int n = 0; n < 50; ++n) {
        site.report(2, "D002");
        site.report(3, "D003");
        site.report(9, "D009");
    }
    QCOMPARE(changed.size(), 0);
    site.registry.announceChanges();
    // Rows 2 and 3 are neighbours and make one run, row 9 another, so two dataChanged signals.
    QCOMPARE(changed.size(), 2);
    QCOMPARE(site.model.index(2, 0).data().toString(), "D002");
    // All 50 reports on D002 reached the table though one signal covered them.
    QCOMPARE(site.model.index(2, SiteModel::ColReportsToday).data().toString(), "50");
    // Many changed rows: one signal over their span.
    changed.clear();
    // 41 rows, every other one from 10 to 90, collapse into one signal spanning the first to the
    // last changed row.
    for (int i = 10; i <= 90; i += 2)
        site.report(ConnectionId(i), QStringLiteral("D%1").arg(i, 3, 10, QChar('0')));
    site.registry.announceChanges();
    QCOMPARE(changed.size(), 1);
    QCOMPARE(changed[0][0].value<QModelIndex>().row(), 10);
    QCOMPARE(changed[0][1].value<QModelIndex>().row(), 90);
    // And the batch goes out by itself.
    changed.clear();
    site.report(4, "D004");
    // No announceChanges() call here: QTRY runs the event loop until the batch goes out by itself.
    QTRY_COMPARE(changed.size(), 1);
}

void TestSite::sortOrder_data()
{
    QTest::addColumn<int>("column");
    QTest::addColumn<QStringList>("order");
    // The unnamed row has no connection left: nothing to look at, it sorts with the online rows.
    QTest::newRow("state: offline, quiet, online, then by name")
        << int(SiteModel::ColState) << QStringList{"B", "D", "C", "A", "E", "NO NAME"};
    QTest::newRow("name") << int(SiteModel::ColDtu) << QStringList{"A", "B", "C", "D", "E", "NO NAME"};
    QTest::newRow("age: youngest first, never last")
        << int(SiteModel::ColAge) << QStringList{"E", "A", "B", "C", "D", "NO NAME"};
    QTest::newRow("last report: never, then oldest first")
        << int(SiteModel::ColLastReport) << QStringList{"C", "D", "NO NAME", "B", "A", "E"};
    QTest::newRow("reports today") << int(SiteModel::ColReportsToday) << QStringList{"C", "D", "NO NAME", "A", "B", "E"};
    QTest::newRow("sensors: failed readings last")
        << int(SiteModel::ColSensors) << QStringList{"C", "D", "NO NAME", "A", "E", "B"};
}

void TestSite::sortOrder()
{
    QFETCH(int, column);
    Site site;
    site.run(kelvor::test::fiveDtus());
    // The source model must hold its rows before the proxy sorts them.
    site.registry.announceChanges();
    SiteSortModel sorted(&site.model);
    sorted.sort(column, Qt::AscendingOrder);
    QStringList names;
    for (int r = 0; r < sorted.rowCount(); ++r)
        names << sorted.index(r, SiteModel::ColDtu).data().toString();
    QFETCH(QStringList, order);
    QCOMPARE(names, order);
}

// A name that registered and left without reporting is forgotten once it has been gone for the
// quiet limit, at the next pass; one that reported, or that the history knows, stays.
void TestSite::forgetting_data()
{
    QTest::addColumn<QStringList>("script");
    QTest::addColumn<QString>("state"); // of A
    QTest::addColumn<QString>("reconnects");
    QTest::addColumn<QStringList>("dropped");
    const QStringList left{"open 1", "reg 1 A", "close 1"};
    const QStringList forgotten{"unreported: A"};
    const QString none = "(no row)";
    // Gone 31 minutes at the pass, so A has no row and both cells read '(no row)'.
    QTest::newRow("gone for longer than the quiet limit") << left + QStringList{"wait 31", "pass"} << none << none << forgotten;
    // At exactly 30 minutes nothing is forgotten: a name must be gone strictly longer than the
    // limit.
    QTest::newRow("gone for exactly the quiet limit") << left + QStringList{"wait 30", "pass"} << "offline" << "0"
                                                      << QStringList{};
    // Without a pass step the name stays, however long it has been gone.
    QTest::newRow("only at the pass") << left + QStringList{"wait 31"} << "offline" << "0" << QStringList{};
    QTest::newRow("reported before it left")
        << QStringList{"open 1", "reg 1 A", "report 1 A", "close 1", "wait 120", "pass"} << "offline" << "0" << QStringList{};
    QTest::newRow("connected without reporting") << QStringList{"open 1", "reg 1 A", "wait 120", "pass"} << "quiet" << "0"
                                                 << QStringList{};
    // Coming back before the pass counts a reconnect and keeps the row.
    QTest::newRow("back before the pass") << left + QStringList{"wait 31", "open 2", "reg 2 A", "pass"} << "online" << "1"
                                          << QStringList{};
    // Gone 20 minutes, back, then gone another 20: the time counts from the last close, and 20 is
    // within 30.
    QTest::newRow("counted from when it left last")
        << left + QStringList{"wait 20", "open 2", "reg 2 A", "close 2", "wait 20", "pass"} << "offline" << "1" << QStringList{};
    QTest::newRow("known from the history") << QStringList{"history A 90", "wait 120", "pass"} << "offline" << "0"
                                            << QStringList{};
    QTest::newRow("a shorter quiet limit") << QStringList{"quiet 5"} + left + QStringList{"wait 6", "pass"} << none << none
                                           << forgotten;
    // The limit in force at the pass applies, even one set after the name left.
    QTest::newRow("a shorter limit set after it left") << left + QStringList{"wait 6", "quiet 5", "pass"} << none << none
                                                       << forgotten;
    // A forgotten name that registers again starts with no reconnects.
    QTest::newRow("the name again after it was forgotten starts afresh")
        << left + QStringList{"wait 31", "pass", "open 2", "reg 2 A"} << "online" << "0" << forgotten;
    // The unnamed row loses its last connection but is never dropped, and A reported, so it stays
    // offline.
    QTest::newRow("the unnamed row is never forgotten")
        << QStringList{"open 1", "close 1", "wait 120", "open 2", "reg 2 A", "report 2 A", "close 2", "wait 120", "pass"}
        << "offline" << "0" << QStringList{};
}

void TestSite::forgetting()
{
    QFETCH(QStringList, script);
    Site site;
    site.run(script);
    QFETCH(QString, state);
    QCOMPARE(site.cell("A", SiteModel::ColState), state);
    QFETCH(QString, reconnects); // a forgotten name's counts go with it
    QCOMPARE(site.cell("A", SiteModel::ColReconnects), reconnects);
    QFETCH(QStringList, dropped);
    QCOMPARE(site.dropped, dropped);
    // Scripts that open connection 1 leave the NO NAME row with no connection; the history-only
    // script never makes that row.
    QCOMPARE(site.cell("NO NAME", SiteModel::ColState), script.contains("open 1") ? "no connection" : "(no row)");
    // The per-state totals hold A alone, or nothing once it is forgotten.
    QCOMPARE(site.registry.count(DtuState::Online) + site.registry.count(DtuState::Quiet)
                 + site.registry.count(DtuState::Offline),
             state == "(no row)" ? 0 : 1);
}

// Forgotten records leave the table and a sorted view of it as removals the models agree on;
// the records after them, their connections and their deadlines move down with them.
void TestSite::removedRowsLeaveTheTable_data()
{
    // The names that leave without reporting: the first `leading`, and every `every`th.
    QTest::addColumn<int>("dtus");
    QTest::addColumn<int>("leading");
    QTest::addColumn<int>("every"); // 0: none
    // 40 names with every 8th leaving gives five separate runs; 200 with every 2nd gives 100
    // removed names.
    QTest::newRow("a few runs: removals") << 40 << 0 << 8;
    QTest::newRow("many runs: a reset") << 200 << 0 << 2;
    // D000 to D009 leave, one run right after the unnamed row.
    QTest::newRow("one run at the front") << 30 << 10 << 0;
}

void TestSite::removedRowsLeaveTheTable()
{
    QFETCH(int, dtus);
    QFETCH(int, leading);
    QFETCH(int, every);
    Site site;
    // Each tester fails the test as soon as its model emits signals that disagree with its rows.
    QAbstractItemModelTester tableTester(&site.model, QAbstractItemModelTester::FailureReportingMode::QtTest);
    SiteSortModel sorted(&site.model);
    QAbstractItemModelTester sortedTester(&sorted, QAbstractItemModelTester::FailureReportingMode::QtTest);
    QStringList stay;
    for (int i = 0; i < dtus; ++i) {
        const QString name = QStringLiteral("D%1").arg(i, 3, 10, QChar(u'0'));
        site.run({QStringLiteral("open %1").arg(i + 1), QStringLiteral("reg %1 %2").arg(i + 1).arg(name)});
        // i % every == 0 holds for i = 0 too, so D000 leaves whenever every is above 0.
        if (i < leading || (every > 0 && i % every == 0)) {
            site.run({QStringLiteral("close %1").arg(i + 1)});
        } else {
            site.report(ConnectionId(i + 1), name);
            stay << name;
        }
    }
    // The first pass forgets nothing; 20 minutes later the staying names report again, so at the
    // pass after wait 11 only the leavers are 31 minutes gone.
    site.run({"pass", "wait 20"});
    for (const QString& name : stay) // the DTUs that stay report again: their quiet time starts anew
        site.report(ConnectionId(name.mid(1).toInt() + 1), name);
    site.run({"wait 11"});
    QSignalSpy removed(&site.model, &QAbstractItemModel::rowsRemoved);
    QSignalSpy reset(&site.model, &QAbstractItemModel::modelReset);
    site.run({"pass"});
    QVERIFY(removed.size() + reset.size() > 0);

    QStringList shown;
    for (int r = 0; r < site.model.rowCount(); ++r) {
        shown << site.model.index(r, SiteModel::ColDtu).data().toString();
        // rowOf must agree with the row each name is now shown in, so lookups followed the rows
        // that moved down.
        QCOMPARE(site.model.rowOf(shown.back()), r);
    }
    QCOMPARE(shown, QStringList{"NO NAME"} + stay);
    QCOMPARE(site.registry.size(), stay.size() + 1);
    QStringList inOrder;
    for (int r = 0; r < sorted.rowCount(); ++r)
        inOrder << sorted.index(r, SiteModel::ColDtu).data().toString();
    QCOMPARE(inOrder, stay + QStringList{"NO NAME"}); // all online, by name; no connection left unnamed
    QCOMPARE(site.registry.count(DtuState::Online), stay.size());

    // The connections and the deadlines of those that stay followed their records.
    const QString last = stay.back();
    // A third report for the last name, on its connection, must still reach its moved record.
    site.report(ConnectionId(last.mid(1).toInt() + 1), last);
    site.run({"pass"});
    // Three reports: one in the loop, one before wait 11, and this one.
    QCOMPARE(site.cell(last, SiteModel::ColReportsToday), "3");
    site.run({"wait 20"});
    // 20 more minutes put the others 31 minutes past their second report, while the last name
    // reported later and stays online.
    QCOMPARE(site.registry.count(DtuState::Quiet), stay.size() - 1);
    QCOMPARE(site.cell(last, SiteModel::ColState), "online");
    site.run({QStringLiteral("close %1").arg(last.mid(1).toInt() + 1), "pass"});
    QCOMPARE(site.cell(last, SiteModel::ColState), "offline");
    QCOMPARE(sorted.index(0, SiteModel::ColDtu).data().toString(), last); // re-sorted: offline first
}

// Past its limit, a pass drops the DTUs that never reported first (gone before connected, the
// longest gone or earliest registered first), then those gone longest since their last report;
// connected DTUs that reported stay.
void TestSite::limit_data()
{
    QTest::addColumn<QStringList>("script");
    QTest::addColumn<QStringList>("kept");
    QTest::addColumn<QStringList>("dropped");
    // A and B reported, both gone (A first); C and D never reported, gone (D first); E and F
    // never reported, connected (F first); G reported and connected. Times a minute apart.
    const QStringList seven{"open 2", "reg 2 B", "report 2 B", "wait 1", "open 1", "reg 1 A", "report 1 A", "close 1",
                            "wait 1", "close 2", "open 3", "reg 3 C", "open 4", "reg 4 D", "close 4", "wait 1",
                            "close 3", "open 6", "reg 6 F", "wait 1", "open 5", "reg 5 E", "open 7", "reg 7 G",
                            "report 7 G"};
    // A pass step follows the seven names in most rows.
    const QStringList pass{"pass"};
    // The names of a pass in the order of the records: B, A, C, D, F, E, G.
    QTest::newRow("within the limit") << QStringList{"limit 7"} + seven + pass
                                      << QStringList{"A", "B", "C", "D", "E", "F", "G"} << QStringList{};
    QTest::newRow("not before the pass") << QStringList{"limit 1"} + seven
                                         << QStringList{"A", "B", "C", "D", "E", "F", "G"} << QStringList{};
    // Limit 6 of 7 drops one: D, which left before C.
    QTest::newRow("gone without reporting, the longest gone first")
        << QStringList{"limit 6"} + seven + pass << QStringList{"A", "B", "C", "E", "F", "G"} << QStringList{"limit: D"};
    // Limit 4 drops C and D, gone without reporting, then F, connected since before E.
    QTest::newRow("then connected without reporting, the earliest first")
        << QStringList{"limit 4"} + seven + pass << QStringList{"A", "B", "E", "G"} << QStringList{"limit: C,D,F"};
    // Limit 2 goes on to drop E, then B, whose report is older than A's.
    QTest::newRow("then reported and gone, the oldest report first")
        << QStringList{"limit 2"} + seven + pass << QStringList{"A", "G"} << QStringList{"limit: B,C,D,F,E"};
    // Limit 1 drops A as well, and still keeps G because it is connected and has reported.
    QTest::newRow("connected DTUs that reported stay")
        << QStringList{"limit 1"} + seven + pass << QStringList{"G"} << QStringList{"limit: B,A,C,D,F,E"};
    // The default limit keeps all seven at the first pass; only after limit 6 does the second pass
    // drop D.
    QTest::newRow("a lower limit later") << seven + QStringList{"pass", "limit 6", "pass"}
                                         << QStringList{"A", "B", "C", "E", "F", "G"} << QStringList{"limit: D"};
    // After 30 more minutes C and D are forgotten as unreported at the pass, which leaves five, so
    // no limit drop follows.
    QTest::newRow("those forgotten count against the limit")
        << QStringList{"limit 5"} + seven + QStringList{"wait 30", "pass"} << QStringList{"A", "B", "E", "F", "G"}
        << QStringList{"unreported: C,D"};
    // No pass here: the drops come as the history names are added, one entry each.
    QTest::newRow("the history keeps those that reported last")
        << QStringList{"limit 2", "history H1 30", "history H2 10", "history H3 20", "history H4 0"}
        << QStringList{"H2", "H4"} << QStringList{"limit: H1", "limit: H3"};
}

void TestSite::limit()
{
    QFETCH(QStringList, script);
    Site site;
    QAbstractItemModelTester tester(&site.model, QAbstractItemModelTester::FailureReportingMode::QtTest);
    site.run(script);
    QStringList left;
    for (int r = 0; r < site.registry.size(); ++r) {
        if (!site.registry.at(r).unnamed)
            left << site.registry.at(r).name;
    }
    left.sort();
    QFETCH(QStringList, kept);
    QCOMPARE(left, kept);
    QFETCH(QStringList, dropped);
    QCOMPARE(site.dropped, dropped);
    QCOMPARE(site.registry.count(DtuState::Online) + site.registry.count(DtuState::Quiet)
                 + site.registry.count(DtuState::Offline),
             kept.size());
    // The model's row count matches the registry's announced count after the drops.
    QCOMPARE(site.model.rowCount(), site.registry.announced());
}

void TestSite::aDroppedConnectionReportsAgain()
{
    // The default limit is 20000 names.
    QCOMPARE(DtuRegistry().dtuLimit(), 20000);
    // Its record went while it stayed connected: a report on it makes the record again, and
    // its close takes it offline.
    Site site;
    // A registered a minute before B, so at limit 1 the pass drops A while connection 1 stays
    // open.
    site.run({"limit 1", "open 1", "reg 1 A", "wait 1", "open 2", "reg 2 B", "pass"});
    QCOMPARE(site.dropped, QStringList{"limit: A"});
    QCOMPARE(site.cell("A", SiteModel::ColState), "(no row)");
    // B's close and A's report make A's record again; the pass then drops B to hold the limit.
    site.run({"close 2", "report 1 A", "pass"});
    QCOMPARE(site.cell("A", SiteModel::ColState), "online");
    QCOMPARE(site.cell("A", SiteModel::ColReportsToday), "1");
    // The record made again still knows connection 1's peer address.
    QCOMPARE(site.cell("A", SiteModel::ColPeer), "10.0.0.1:4000");
    QCOMPARE(site.dropped, (QStringList{"limit: A", "limit: B"}));
    site.run({"close 1"});
    QCOMPARE(site.cell("A", SiteModel::ColState), "offline");
    // Closing connection 1 leaves no connection for the registry to count.
    QCOMPARE(site.registry.connectionCount(), 0);
}

void TestSite::quietAfterOption_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<qint64>("ms"); // 0: refused
    QTest::newRow("default") << "30" << qint64(30 * 60'000);
    QTest::newRow("one minute") << "1" << qint64(60'000);
    // 10080 minutes is one week, the highest value taken.
    QTest::newRow("a week") << "10080" << qint64(10080LL * 60'000);
    QTest::newRow("blanks around") << " 5 " << qint64(5 * 60'000);
    // Only whole minutes from 1 to 10080 are taken; zero, larger, negative, fractional, suffixed
    // and empty text are refused.
    QTest::newRow("zero") << "0" << qint64(0);
    QTest::newRow("over a week") << "10081" << qint64(0);
    QTest::newRow("huge") << "99999999999999" << qint64(0);
    QTest::newRow("negative") << "-5" << qint64(0);
    QTest::newRow("fraction") << "1.5" << qint64(0);
    QTest::newRow("unit") << "30m" << qint64(0);
    QTest::newRow("empty") << "" << qint64(0);
}

void TestSite::quietAfterOption()
{
    QFETCH(QString, text);
    QFETCH(qint64, ms);
    QString error;
    const std::optional<qint64> limit = parseQuietAfter(text, &error);
    QCOMPARE(limit.value_or(0), ms);
    // An error is set exactly when the value is refused, and it names the option.
    QCOMPARE(error.isEmpty(), ms != 0);
    if (ms == 0)
        QVERIFY2(error.contains("--quiet-after"), qPrintable(error));
}

void TestSite::fedByTheStation()
{
    // The real station over loopback, its signals connected straight to the site's slots.
    QTemporaryDir dir;
    StationConfig config;
    // The station's data directory is a temporary one, removed when the test ends.
    config.dataDirectory = dir.path();
    Station station(config);
    DtuRegistry registry;
    SiteModel site(registry);
    connect(&station, &Station::connectionOpened, &registry, &DtuRegistry::connectionOpened);
    connect(&station, &Station::dtuRegistered, &registry, &DtuRegistry::dtuRegistered);
    connect(&station, &Station::reportReceived, &registry, &DtuRegistry::reportReceived);
    connect(&station, &Station::connectionClosed, &registry, &DtuRegistry::connectionClosed);
    QStringList changes;
    connect(&registry, &DtuRegistry::stateChanged, [&](const QString& dtu, DtuState from, DtuState to) {
        changes << QStringLiteral("%1 %2>%3").arg(dtu, dtuStateName(from), dtuStateName(to));
    });
    quint16 port = 0;
    // Up to five free ports are tried, because a port found free may be taken before open() binds
    // it.
    for (int attempt = 0; attempt < 5 && port == 0; ++attempt) {
        const quint16 candidate = test::freePort();
        if (station.open(candidate))
            port = candidate;
    }
    QVERIFY(port != 0);

    // Empty text until the U001 row exists, so QTRY can poll before registration.
    const auto cell = [&](int column) { return site.rowOf("U001") < 0 ? QString() : site.text(site.rowOf("U001"), column); };
    test::DtuClient first(port);
    QVERIFY(first.connected());
    // The connection is counted before the client names itself.
    QTRY_COMPARE(registry.connectionCount(), 1);
    first.registerName("U001");
    QTRY_COMPARE(cell(SiteModel::ColState), "online");
    QVERIFY(cell(SiteModel::ColPeer).startsWith("127.0.0.1:"));
    first.send(test::sampleReport("C01", "P002", 3));
    QTRY_COMPARE(cell(SiteModel::ColReportsToday), "1");
    QCOMPARE(cell(SiteModel::ColSensors), "3/3");
    QCOMPARE(cell(SiteModel::ColChannel), "P002");

    // The same DTU on a new connection takes the row over; the old one is closed.
    test::DtuClient second(port);
    QVERIFY(second.connected());
    second.registerName("U001");
    QTRY_COMPARE(cell(SiteModel::ColReconnects), "1");
    // The takeover closes the first connection, bringing the count back to 1.
    QTRY_COMPARE(registry.connectionCount(), 1);
    QCOMPARE(cell(SiteModel::ColState), "online");

    second.socket().disconnectFromHost();
    QTRY_COMPARE(cell(SiteModel::ColState), "offline");
    // The takeover changes no state, so only two changes are recorded.
    QCOMPARE(changes, (QStringList{"U001 offline>online", "U001 online>offline"}));
    QCOMPARE(site.text(site.rowOf("NO NAME"), SiteModel::ColState), "no connection"); // both connections named themselves
}

// Runs without a GUI application; the moc include supplies the Q_OBJECT code for the test class.
QTEST_GUILESS_MAIN(TestSite)
#include "test_site.moc"
