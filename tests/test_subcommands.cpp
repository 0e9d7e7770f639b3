// The station's subcommands as an operator runs them: every time option of every command read
// alike, each command's --to as its manual page says, --help and bad options answered before
// any history is opened (the real kelvor, with and without a history), a subcommand that
// writes the history beside a running station, the list of boreholes and what a mistyped
// borehole is told. The program runs in Europe/Berlin.
#include "alarms/sqlitejournal.h"
#include "analysis/commandline.h"
#include "analysis/historysource.h"
#include "history/historycli.h"
#include "history/historyreader.h"
#include "history/historystore.h"
#include "historytest.h"
#include "measurement/datafile.h"
#include "measurement/listrow.h"
#include "platform/isotime.h"
#include "platform/textfile.h"
#include "support/stationprocess.h"
#include "support/testsupport.h"

#include <QBuffer>
#include <QDeadlineTimer>
#include <QProcess>
#include <QtTest>

#include <ctime>

using namespace kelvor;
using namespace kelvor::test;

namespace {

qint64 utc(const char* iso)
{
    return QDateTime::fromString(QString::fromLatin1(iso), Qt::ISODateWithMs).toMSecsSinceEpoch();
}

// Two reports of one borehole: the first with three sensors, the second, an hour later (the
// same local time after the end of summer time), with two.
const qint64 kFirst = utc("2024-10-27T00:30:00.250Z");
const qint64 kSecond = utc("2024-10-27T01:30:00Z");

std::vector<ReceivedReport> twoReports()
{
    return {historyReport("U001", "P001", "02:30", 3, 0, kFirst), historyReport("U001", "P001", "02:30", 2, 0, kSecond)};
}

const QStringList kBorehole{"--collector", "U001", "--channel", "P001"};

struct Run {
    int status = -1;
    QByteArray out;
    QByteArray err;
};

// A subcommand in this process, on the history at path.
Run runHere(const QString& command, const QStringList& args, const QString& path)
{
    QBuffer out, err;
    out.open(QIODevice::WriteOnly);
    err.open(QIODevice::WriteOnly);
    Run r;
    if (command == QLatin1String("export")) {
        r.status = runExport(args, path, out, err);
    } else {
        analysis::HistoryReadingSource source;
        if (!source.open(path))
            return r;
        analysis::MemoryBaseKeeper bases;
        r.status = command == QLatin1String("profile") ? analysis::profileMain(args, source, bases, out, err)
                                                        : analysis::trendMain(args, source, bases, out, err);
    }
    r.out = out.data();
    r.err = err.data();
    return r;
}

// The real kelvor.
Run runKelvor(const QStringList& args)
{
    const CommandRun run = runStationCommand(args);
    return {run.status, run.out, run.err};
}

// The reports that `kelvor export` finds in the history of a data folder; -1 when it fails.
int reportsInHistory(const QString& dataFolder)
{
    const Run r = runKelvor({"export", "--data-dir", dataFolder, "--format", "wide"});
    return r.status == 0 ? int(r.out.count("\r\n")) - 1 : -1;
}

// Waits, for 10 s at most, until it finds that many; what it finds then. (Each look runs a
// process: QTRY's count of its own steps would wait many times as long.)
int waitForReports(const QString& dataFolder, int count)
{
    const QDeadlineTimer deadline(10000);
    int found = reportsInHistory(dataFolder);
    while (found != count && !deadline.hasExpired()) {
        QTest::qWait(100);
        found = reportsInHistory(dataFolder);
    }
    return found;
}

QByteArray dataFileOf(const std::vector<ReceivedReport>& reports, const QString& stamp)
{
    QByteArray bytes = datafile::header(stamp);
    for (const ReceivedReport& r : reports) {
        for (const ListRow& row : reportRows(r.report))
            datafile::appendRow(bytes, row);
    }
    return bytes;
}

} // namespace

class TestSubcommands : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void timeOptions_data();
    void timeOptions();
    void toAndFromPerCommand_data();
    void toAndFromPerCommand();
    void optionsBeforeTheHistory_data();
    void optionsBeforeTheHistory();
    void liveReportsReachTheHistoryBesideAnImport();
    void baseBesideARunningStation();
    void simulatorWritesTheSiteHistory_data();
    void simulatorWritesTheSiteHistory();
    void demoRunsTheSite();
    void demoRefusesWhatIsNoDemo_data();
    void demoRefusesWhatIsNoDemo();
    void boreholesOfAHistory();
    void mistypedBorehole_data();
    void mistypedBorehole();

private:
    QTemporaryDir m_site;  // a data folder with a history
    QTemporaryDir m_empty; // one without
    QString m_history;
};

void TestSubcommands::initTestCase()
{
    QVERIFY2(QFile::exists(qEnvironmentVariable("KELVOR_STATION")), "KELVOR_STATION must name the built station");
    m_history = defaultHistoryPath(m_site.path());
    HistoryStore store;
    QCOMPARE(store.open(m_history).status, HistoryStore::OpenStatus::Opened);
    for (const ReceivedReport& r : twoReports())
        QCOMPARE(store.add(r).outcome, HistoryStore::Outcome::New);
    QVERIFY(store.flush());
}

// Every option that takes a time reads the same forms and refuses the same, blanks around
// it included.
void TestSubcommands::timeOptions_data()
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("option");
    QTest::addColumn<QString>("time");
    QTest::addColumn<bool>("accepted");
    const struct {
        const char* command;
        const char* option;
        QStringList args;
    } options[] = {
        {"export", "--from", {}},
        {"export", "--to", {}},
        {"profile", "--at", kBorehole},
        {"profile", "--base", kBorehole},
        {"trend", "--from", kBorehole + QStringList{"--sensor", "1"}},
        {"trend", "--to", kBorehole + QStringList{"--sensor", "1"}},
        {"trend", "--base", kBorehole + QStringList{"--sensor", "1"}},
    };
    const struct {
        const char* text;
        bool accepted;
    } forms[] = {
        {"2024-10-27", true},
        {"2024-10-27 02:30", true},
        {"2024-10-27T02:30:00.250+02:00", true},
        {"2024-10-27T00:30Z", true},
        {" 2024-10-27", false},
        {"2024-10-27 ", false},
        {"2024-10-27T02:30 ", false},
        {"27/10/2024", false},
        {"2024-10-27T02", false},
    };
    for (const auto& o : options) {
        for (const auto& f : forms) {
            QTest::addRow("%s %s '%s'", o.command, o.option, f.text)
                << o.command << o.args << o.option << f.text << f.accepted;
        }
    }
}

void TestSubcommands::timeOptions()
{
    QFETCH(QString, command);
    QFETCH(QStringList, args);
    QFETCH(QString, option);
    QFETCH(QString, time);
    QFETCH(bool, accepted);
    const Run r = runHere(command, args + QStringList{option, time}, m_history);
    if (accepted) {
        QVERIFY2(r.status == 0 || r.status == 1, r.err.constData()); // 1: no report in that time
        QVERIFY2(!r.err.contains("ISO 8601"), r.err.constData());
    } else {
        QCOMPARE(r.status, 2);
        QVERIFY2(r.err.contains(QStringLiteral("%1 \"%2\" is not an ISO 8601 time").arg(option, time).toUtf8()),
                 r.err.constData());
        QCOMPARE(r.out, QByteArray());
    }
}

// export takes reports before --to, trend up to and with --to; --from includes its time for
// both, profile's --at takes the report in force at that time.
void TestSubcommands::toAndFromPerCommand_data()
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("rows");
    const QString second = isoTime(kSecond, IsoZone::Local, IsoPrecision::Milliseconds);
    const QString before = isoTime(kSecond - 1, IsoZone::Local, IsoPrecision::Milliseconds);
    const QString after = isoTime(kSecond + 1, IsoZone::Local, IsoPrecision::Milliseconds);
    const QStringList wide{"--format", "wide"};
    const QStringList trend = kBorehole + QStringList{"--sensor", "1"};
    QTest::newRow("export --to T: before T") << "export" << wide + QStringList{"--to", second} << 1;
    QTest::newRow("export --to just after T") << "export" << wide + QStringList{"--to", after} << 2;
    QTest::newRow("export --from T: T and after") << "export" << wide + QStringList{"--from", second} << 1;
    QTest::newRow("export --from just after T") << "export" << wide + QStringList{"--from", after} << 0;
    QTest::newRow("trend --to T: up to and with T") << "trend" << trend + QStringList{"--to", second} << 2;
    QTest::newRow("trend --to just before T") << "trend" << trend + QStringList{"--to", before} << 1;
    QTest::newRow("trend --from T: T and after") << "trend" << trend + QStringList{"--from", second} << 1;
    QTest::newRow("trend --from just after T") << "trend" << trend + QStringList{"--from", after} << 0;
    // Sensors in the profile: three in the first report, two in the second (with no estimate
    // of the one the second lacks).
    const QStringList strict = kBorehole + QStringList{"--gaps", "none"};
    QTest::newRow("profile --at T: the report of T") << "profile" << strict + QStringList{"--at", second} << 2;
    QTest::newRow("profile --at just before T") << "profile" << strict + QStringList{"--at", before} << 3;
}

void TestSubcommands::toAndFromPerCommand()
{
    QFETCH(QString, command);
    QFETCH(QStringList, args);
    QFETCH(int, rows);
    const Run r = runHere(command, args, m_history);
    if (rows == 0 && command != QLatin1String("export")) {
        QCOMPARE(r.status, 1); // no report in that time
        return;
    }
    QVERIFY2(r.status == 0, r.err.constData());
    const QByteArray end = command == QLatin1String("export") ? "\r\n" : "\n";
    QCOMPARE(int(r.out.count(end)) - 1, rows);
}

// --help and a bad option answer the same whether the data folder holds a history or not:
// the options are read before the history is opened, and nothing is made for them.
void TestSubcommands::optionsBeforeTheHistory_data()
{
    QTest::addColumn<bool>("withHistory");
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("text"); // on standard output for status 0, else on standard error
    const QStringList trend = kBorehole + QStringList{"--sensor", "1"};
    const struct {
        const char* name;
        QStringList args;
        int status;
        QByteArray text;
    } cases[] = {
        {"export --help", {"export", "--help"}, 0, "usage: kelvor export"},
        {"import --help", {"import", "--help"}, 0, "usage: kelvor import"},
        {"profile --help", {"profile", "--help"}, 0, "usage: kelvor profile"},
        {"trend --help", {"trend", "--help"}, 0, "usage: kelvor trend"},
        {"export, unknown option", {"export", "--bogus"}, 2, "kelvor export: unknown option --bogus"},
        {"export, no value", {"export", "--output"}, 2, "kelvor export: --output needs a value"},
        {"import, unknown option", {"import", "--bogus", "x.csv"}, 2, "kelvor import: unknown option --bogus"},
        {"import, no file", {"import"}, 2, "kelvor import: no data file named"},
        {"profile, unknown option", QStringList{"profile", "--colour"} + kBorehole, 2,
         "kelvor profile: unknown option --colour"},
        {"profile, no collector", {"profile", "--channel", "P001"}, 2, "kelvor profile: --collector is required"},
        {"profile, bad end", QStringList{"profile", "--fixed", "middle"} + kBorehole, 2, "--fixed must be bottom or top"},
        {"profile, blank before a time", QStringList{"profile", "--at", " 2024-10-27"} + kBorehole, 2,
         "--at \" 2024-10-27\" is not an ISO 8601 time"},
        {"trend, unknown option", QStringList{"trend", "--bogus"} + trend, 2, "kelvor trend: unknown option --bogus"},
        {"trend, no sensor", QStringList{"trend"} + kBorehole, 2, "kelvor trend: --sensor is required"},
        {"trend, sensor not a number", QStringList{"trend", "--sensor", "one"} + kBorehole, 2,
         "--sensor takes a sensor number"},
        {"trend, blank before a time", QStringList{"trend", "--from", " 2024-10-27"} + trend, 2,
         "--from \" 2024-10-27\" is not an ISO 8601 time"},
        {"trend, option twice", QStringList{"trend", "--sensor", "2"} + trend, 2, "--sensor is given twice"},
        {"base --help", {"base", "--help"}, 0, "usage: kelvor base"},
        {"base, no action", QStringList{"base"} + kBorehole, 2, "kelvor base: say show, set or clear"},
        {"base set, no time", QStringList{"base", "set"} + kBorehole, 2, "kelvor base: set needs --at T"},
        {"base set, bad time", QStringList{"base", "set", "--at", "noon"} + kBorehole, 2, "--at \"noon\" is not an ISO 8601 time"},
        {"base, unknown option", QStringList{"base", "show", "--bogus"}, 2, "kelvor base: unknown option --bogus"},
    };
    for (const bool withHistory : {false, true}) {
        for (const auto& c : cases) {
            QTest::addRow("%s, %s", c.name, withHistory ? "history" : "no history")
                << withHistory << c.args << c.status << c.text;
        }
    }
}

void TestSubcommands::optionsBeforeTheHistory()
{
    QFETCH(bool, withHistory);
    QFETCH(QStringList, args);
    QFETCH(int, status);
    QFETCH(QByteArray, text);
    const QString folder = withHistory ? m_site.path() : m_empty.path();
    const Run r = runKelvor(QStringList{args.front(), "--data-dir", folder} + args.mid(1));
    QCOMPARE(r.status, status);
    if (status == 0) {
        QVERIFY2(r.out.startsWith(text), r.out.constData());
        QCOMPARE(r.err, QByteArray());
    } else {
        QVERIFY2(r.err.contains(text), r.err.constData());
        QVERIFY2(r.err.contains("usage: "), r.err.constData());
        QCOMPARE(r.out, QByteArray());
    }
    QCOMPARE(QFileInfo::exists(defaultHistoryPath(folder)), withHistory);
}

// The subcommands take no lock and may write the history the station writes. After an import
// has come and gone, what the station stores must still reach the file that every other
// reader sees, at once, not when the station ends.
void TestSubcommands::liveReportsReachTheHistoryBesideAnImport()
{
    StationProcess station;
    station.setHeadless(true);
    const quint16 port = station.startListening();
    QVERIFY2(port, station.log().constData());
    const QStringList dtu{"--port", QString::number(port), "--reports", "3", "--interval", "20",
                          "--register-wait", "50", "--linger", "100"};
    QCOMPARE(runSimulator(dtu), 0);
    QCOMPARE(waitForReports(station.folder(), 3), 3);

    const QString file = station.folder() + "/20241027023000.csv";
    QVERIFY(textfile::write(file, dataFileOf(twoReports(), "20241027023000")));
    const Run imported = runKelvor({"import", "--data-dir", station.folder(), file});
    QCOMPARE(imported.status, 0);
    QVERIFY2(imported.out.contains("2 reports read, 2 new"), imported.out.constData());
    QCOMPARE(reportsInHistory(station.folder()), 5);

    QCOMPARE(runSimulator(dtu + QStringList{"--name-prefix", "V", "--seed", "5"}), 0);
    QCOMPARE(waitForReports(station.folder(), 8), 8);
    QVERIFY2(!station.log().contains("cannot be written"), station.log().constData());
    QVERIFY(station.terminate());
    QCOMPARE(reportsInHistory(station.folder()), 8);
}

// `kelvor base` beside a running station: a base it sets is in force in the station within a
// few seconds (the station looks every 2 s) and in every view, journaled under $SUDO_USER's
// name; the station's alarm program never hears of it; clearing gives the initial reading back.
void TestSubcommands::baseBesideARunningStation()
{
    StationProcess station;
    station.setHeadless(true);
    const QString ran = station.folder() + "/program-ran";
    const QString program = station.folder() + "/alarm-program";
    {
        QFile file(program);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("#!/bin/sh\ntouch '" + ran.toUtf8() + "'\n");
    }
    QVERIFY(QFile::setPermissions(program, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    const quint16 port = station.startListening({"--alarm-command", program});
    QVERIFY2(port, station.log().constData());
    QCOMPARE(runSimulator({"--port", QString::number(port), "--reports", "3", "--interval", "20", "--register-wait", "50",
                           "--linger", "100", "--sensors", "4"}),
             0);
    QCOMPARE(waitForReports(station.folder(), 3), 3);
    const QStringList bh{"--collector", "U001", "--channel", "P001"};
    const QStringList dir{"--data-dir", station.folder()};

    const Run shown = runKelvor(QStringList{"base", "show"} + dir);
    QCOMPARE(shown.status, 0);
    QVERIFY2(shown.out.startsWith("collector,channel,base,source\nU001,P001,") && shown.out.endsWith(",initial\n"),
             shown.out.constData());
    // The last report's arrival, to the millisecond, from the export.
    const Run exported = runKelvor(QStringList{"export"} + dir);
    QCOMPARE(exported.status, 0);
    const QByteArray lastRow = exported.out.trimmed().split('\n').last().trimmed();
    const QString last = QString::fromLatin1(lastRow.split(',').last());
    QVERIFY2(parseIsoTime(last), lastRow.constData());

    QProcess setBase;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("SUDO_USER", "field-engineer");
    setBase.setProcessEnvironment(env);
    setBase.start(qEnvironmentVariable("KELVOR_STATION"), QStringList{"base", "set", "--at", last} + bh + dir);
    QVERIFY(setBase.waitForFinished(20000));
    QCOMPARE(setBase.exitCode(), 0);
    const QByteArray inForce = "U001,P001," + isoTime(*parseIsoTime(last), IsoZone::Local, IsoPrecision::MillisecondsWhenAny).toLatin1();
    QCOMPARE(setBase.readAllStandardOutput(), "collector,channel,base,source\n" + inForce + ",stored\n");
    QVERIFY2(station.waitForLog("base: stored base of U001 P001: " + inForce.mid(10), 10000), station.log().constData());

    const Run profile = runKelvor(QStringList{"profile"} + bh + dir);
    QCOMPARE(profile.status, 0);
    QCOMPARE(profile.out, runKelvor(QStringList{"profile", "--base", last} + bh + dir).out);
    const QList<QByteArray> rows = profile.out.trimmed().split('\n');
    QCOMPARE(rows.size(), 5); // the header and 4 sensors, each of the latest report against itself
    for (const QByteArray& row : rows.mid(1))
        QVERIFY2(row.endsWith(",0.000,0.000,0.000,0.000,0.000,1,0"), row.constData());

    QCOMPARE(runKelvor(QStringList{"base", "clear"} + bh + dir).status, 0);
    QVERIFY2(station.waitForLog("base: stored base of U001 P001: none", 10000), station.log().constData());
    const Run journal = runKelvor(QStringList{"export", "--journal"} + dir);
    QCOMPARE(journal.status, 0);
    QCOMPARE(journal.out.count("base-set"), 1);
    QCOMPARE(journal.out.count("base-clear"), 1);
    QVERIFY2(journal.out.contains("field-engineer"), journal.out.constData());
    QVERIFY(station.terminate());
    QVERIFY(!QFileInfo::exists(ran)); // no alarm, and a base is none of the program's business
}

namespace {

// The site as the simulator writes it: DTU, collector, sensors; the last one went silent a
// day before the end.
struct SiteBorehole {
    const char* dtu;
    const char* collector;
    int sensors;
};
const SiteBorehole kSite[] = {{"DTU-N1", "NORTH-1", 20}, {"DTU-N2", "NORTH-2", 20}, {"DTU-S1", "SOUTH-1", 32},
                              {"DTU-S2", "SOUTH-2", 18}};
constexpr qint64 kHalfHour = 30 * 60 * 1000;
constexpr qint64 kDay = 48 * kHalfHour;

// The running processes whose executable is this file.
int processesOf(const QString& exe)
{
    int count = 0;
    for (const QString& pid : QDir("/proc").entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        if (QFileInfo(QStringLiteral("/proc/%1/exe").arg(pid)).symLinkTarget() == exe)
            ++count;
    }
    return count;
}

// "raise alert", "raise no-data"…: the raises of the collector's alarms in a history's journal.
QStringList raisesOf(const QString& history, const QString& collector)
{
    HistoryReader reader;
    QStringList raises;
    if (!reader.open(history))
        return raises;
    for (const JournalEntry& e : reader.journal(0, std::numeric_limits<qint64>::max())) {
        if (e.collector == collector && e.event == QLatin1String("raise") && !raises.contains(e.level))
            raises.append(e.level);
    }
    raises.sort();
    return raises;
}

} // namespace

// dtu-sim --history writes the site's days as the station writes data files, a folder per
// DTU: `kelvor import --dtu` takes each report at its own half hour, as through its DTU; every
// borehole reads from the first half hour to the end, but the silent one stops a day early;
// about 1 % of the readings fail.
void TestSubcommands::simulatorWritesTheSiteHistory_data()
{
    QTest::addColumn<int>("days");
    QTest::newRow("2 days") << 2;
    QTest::newRow("9 days") << 9;
}

void TestSubcommands::simulatorWritesTheSiteHistory()
{
    QFETCH(int, days);
    QTemporaryDir dir;
    const qint64 end = QDateTime(QDate(2026, 3, 10), QTime(12, 0)).toMSecsSinceEpoch();
    QByteArray said;
    QCOMPARE(runSimulator({"--history", QString::number(days), "--out", dir.path(), "--end", "2026-03-10T12:00"}, &said), 0);
    const QString history = dir.filePath("history.sqlite");
    qint64 rows = 0;
    qint64 failed = 0;
    for (const SiteBorehole& b : kSite) {
        const QDir folder(dir.filePath(b.dtu));
        QStringList files;
        for (const QString& name : folder.entryList({"*.csv"}, QDir::Files, QDir::Name)) {
            files.append(folder.filePath(name));
            const QByteArray bytes = fileBytes(files.back());
            QVERIFY2(bytes.startsWith(datafile::header(name.chopped(4))), qPrintable(name)); // named by its stamp
            rows += bytes.count("\r\n") - 3;
            failed += bytes.count(",Error,Error,Error,Error\r\n");
        }
        QCOMPARE(files.size(), days + (qstrcmp(b.dtu, "DTU-S2") == 0 ? 0 : 1)); // a file a day, a day each side of midnight
        const Run imported = runKelvor(QStringList{"import", "--history", history, "--dtu", b.dtu} + files);
        QCOMPARE(imported.status, 0);
        QVERIFY2(!imported.out.contains("timed by the file") && !imported.out.contains("left out"), imported.out.constData());
    }
    QVERIFY2(failed > rows / 200 && failed < rows * 3 / 200, qPrintable(QStringLiteral("%1 of %2 failed").arg(failed).arg(rows)));
    QVERIFY2(said.contains(QStringLiteral("%1 readings (%2 failed)").arg(rows).arg(failed).toLatin1()), said.constData());

    HistoryReader reader;
    QVERIFY(reader.open(history));
    const std::vector<BoreholeSummary> boreholes = reader.boreholes();
    QCOMPARE(boreholes.size(), std::size(kSite));
    for (size_t i = 0; i < boreholes.size(); ++i) {
        const BoreholeSummary& b = boreholes[i];
        const bool silent = i == 3;
        QCOMPARE(b.collector, QString(kSite[i].collector));
        QCOMPARE(b.channel, QString("P001"));
        QCOMPARE(b.dtus, QStringList{kSite[i].dtu});
        QCOMPARE(b.reports, days * 48 - (silent ? 48 : 0));
        QCOMPARE(b.firstMs, end - (days * 48 - 1) * kHalfHour);
        QCOMPARE(b.lastMs, silent ? end - kDay : end);
        const std::vector<StoredReport> last = reader.reports({.dtu = {}, .collector = b.collector, .channel = {},
                                                               .fromMs = b.lastMs, .toMs = {}});
        QCOMPARE(last.size(), size_t(1));
        QCOMPARE(last[0].received.report.total, kSite[i].sensors);
    }
}

// `kelvor demo` on a new folder: the site's 90 days in the history, through the simulator's
// data files and each borehole's DTU; "demo ready" once the station listens; the moving
// borehole's alert and alarm raised by the live readings, not its action; the silent one's
// no-data raised. It stops its simulator as it ends, and a second run reuses the folder.
void TestSubcommands::demoRunsTheSite()
{
    StationProcess station;
    const QString sim = station.folder() + "/dtu-sim";
    QVERIFY(QFile::copy(qEnvironmentVariable("KELVOR_DTU_SIM"), sim));
    const QString data = station.folder() + "/demo";
    const QString history = data + "/Sensor_data/history.sqlite";
    const QString port = QString::number(freePort());
    const QStringList demo{"demo", "--headless", "--data-dir", data, "--port", port};
    station.start(demo);
    QVERIFY2(station.waitForLog("demo ready", 60000), station.log().constData());
    QVERIFY(acceptsConnections(port.toUShort()));

    HistoryReader reader;
    QVERIFY(reader.open(history));
    const std::vector<BoreholeSummary> boreholes = reader.boreholes();
    QCOMPARE(boreholes.size(), std::size(kSite));
    // The folder's mark holds the end of its history: the last half hour before it was made.
    const std::optional<qint64> end = parseIsoTime(QString::fromLatin1(fileBytes(data + "/kelvor-demo").trimmed()));
    QVERIFY(end && *end % kHalfHour == 0 && *end > QDateTime::currentMSecsSinceEpoch() - 5 * 60 * 1000 - kHalfHour);
    for (size_t i = 0; i < boreholes.size(); ++i) {
        QCOMPARE(boreholes[i].collector, QString(kSite[i].collector));
        QCOMPARE(boreholes[i].firstMs, *end - (90 * 48 - 1) * kHalfHour);
        QVERIFY(boreholes[i].dtus.contains(kSite[i].dtu));
    }
    QCOMPARE(boreholes[3].lastMs, *end - kDay);
    QCOMPARE(boreholes[3].reports, 89 * 48);

    QTRY_COMPARE_WITH_TIMEOUT(raisesOf(history, "NORTH-2"), (QStringList{"alarm", "alert"}), 60000);
    QTRY_COMPARE_WITH_TIMEOUT(raisesOf(history, "SOUTH-2"), QStringList{"no-data"}, 20000);
    QCOMPARE(raisesOf(history, "NORTH-1"), QStringList());
    QCOMPARE(processesOf(sim), 1);
    QVERIFY(station.terminate());
    QCOMPARE(processesOf(sim), 0);

    const qint64 reports = reader.boreholes()[3].reports;
    station.start(demo);
    QTRY_COMPARE_WITH_TIMEOUT(station.logCount("demo ready"), 2, 20000); // the log goes on from the first run
    QCOMPARE(station.logCount("using the demonstration in"), 1);
    QCOMPARE(reader.boreholes().size(), std::size(kSite));
    QCOMPARE(reader.boreholes()[3].reports, reports);
    QVERIFY(station.terminate());
}

// What is no demonstration folder is refused before anything is written, with status 2.
void TestSubcommands::demoRefusesWhatIsNoDemo_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("reason");
    QTest::newRow("a folder with files") << "files" << "is neither empty nor a demonstration folder";
    QTest::newRow("a file") << "file" << "is not a folder";
    QTest::newRow("a bad port") << "port" << "--port must be a port number";
    QTest::newRow("no folder") << "none" << "--data-dir needs a folder";
}

void TestSubcommands::demoRefusesWhatIsNoDemo()
{
    QFETCH(QString, kind);
    QFETCH(QString, reason);
    QTemporaryDir dir;
    const QString notes = dir.filePath("notes.txt");
    QVERIFY(textfile::write(notes, "site notes\r\n"));
    const QString given = kind == "file" ? notes : dir.path();
    QStringList args{"demo", "--headless", "--port", kind == "port" ? "0" : "18001"};
    if (kind != "none")
        args += QStringList{"--data-dir", given};
    const Run r = runKelvor(args);
    QCOMPARE(r.status, 2);
    QVERIFY2(r.err.contains(reason.toUtf8()) && r.err.contains("usage: kelvor demo"), r.err.constData());
    QCOMPARE(QDir(dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList{"notes.txt"});
}

// `kelvor boreholes`: one line per borehole with the record count of its latest report, its
// first and last arrivals, its count and last DTU, the base in force (alarms.json's, a stored
// one, else the initial reading: the first with every reading known) and the most serious
// alarm in force as the journal leaves it for the levels of alarms.json.
void TestSubcommands::boreholesOfAHistory()
{
    using namespace kelvor::alarms;
    QTemporaryDir site;
    const QString history = defaultHistoryPath(site.path());
    const qint64 t0 = utc("2026-03-01T08:00:00Z");
    const qint64 hour = 3'600'000;
    ReceivedReport failed = historyReport("SH001", "P002", "09:00", 3, 0, t0 + hour + 250, "D1");
    failed.report.records[1].x = kFailedReading;
    {
        HistoryStore store;
        QCOMPARE(store.open(history).status, HistoryStore::OpenStatus::Opened);
        SqliteAlarmJournal journal(store);
        for (const ReceivedReport& r :
             {historyReport("SH001", "P001", "09:00", 3, 0, t0, "D1"), historyReport("SH001", "P001", "10:00", 3, 1, t0 + hour + 250, "D1"),
              historyReport("SH001", "P001", "11:00", 4, 2, t0 + 2 * hour, "D2"), failed,
              historyReport("SH001", "P002", "10:00", 3, 0, t0 + 2 * hour, "D1"),
              historyReport("U001", "P001", "09:00", 2, 0, t0, "D,3"), historyReport("SH002", "P001", "09:00", 5, 0, t0, "")})
            QCOMPARE(store.add(r).outcome, HistoryStore::Outcome::New);
        auto event = [&](EventKind kind, const AlarmKey& key) {
            AlarmEvent e;
            e.kind = kind;
            e.key = key;
            e.timeMs = t0 + 2 * hour;
            journal.record(e);
        };
        const Borehole sh1{"SH001", "P001"}, sh2{"SH001", "P002"};
        event(EventKind::Raise, AlarmKey::limit(sh1, Quantity::CumX, Severity::Alert));
        event(EventKind::Raise, AlarmKey::limit(sh1, Quantity::CumX, Severity::Alarm));
        event(EventKind::Raise, AlarmKey::limit(sh2, Quantity::CumX, Severity::Alert));
        event(EventKind::Clear, AlarmKey::limit(sh2, Quantity::CumX, Severity::Alert));
        event(EventKind::Raise, AlarmKey::of({"U001", "P001"}, QStringLiteral("no-data")));
        // Not in alarms.json any more: a station takes it as cleared.
        event(EventKind::Raise, AlarmKey::limit({"SH002", "P001"}, Quantity::CumX, Severity::Action));
        QVERIFY(store.flush());
    }
    const QString t1 = isoTime(t0 + hour + 250, IsoZone::Local, IsoPrecision::MillisecondsWhenAny);
    QVERIFY(textfile::write(site.filePath("alarms.json"), QStringLiteral(R"({"boreholes": [
  {"collector": "SH001", "channel": "P001", "base": "%1", "levels": {"cum_x": {"alert": 5, "alarm": 10}}},
  {"collector": "SH001", "channel": "P002", "levels": {"cum_x": {"alert": 5}}},
  {"collector": "U001", "channel": "P001", "levels": {"cum_x": {"alert": 5}}}]}
)").arg(t1).toUtf8()));
    const QStringList dir{"--data-dir", site.path()};
    const QString at0 = isoTime(t0, IsoZone::Local, IsoPrecision::MillisecondsWhenAny);
    QCOMPARE(runKelvor(QStringList{"base", "set", "--collector", "U001", "--channel", "P001", "--at", at0} + dir).status, 0);

    const Run r = runKelvor(QStringList{"boreholes"} + dir);
    QVERIFY2(r.status == 0, r.err.constData());
    QCOMPARE(r.err, QByteArray());
    const QString t2 = isoTime(t0 + 2 * hour, IsoZone::Local, IsoPrecision::MillisecondsWhenAny);
    QCOMPARE(QString::fromUtf8(r.out), QStringLiteral("collector,channel,sensors,first,last,reports,last_dtu,base,base_source,alarm\n"
                                                      "SH001,P001,4,%1,%3,3,D2,%2,alarms.json,alarm\n"
                                                      "SH001,P002,3,%2,%3,2,D1,%3,initial,none\n"
                                                      "SH002,P001,5,%1,%1,1,,%1,initial,none\n"
                                                      "U001,P001,2,%1,%1,1,\"D,3\",%1,stored,no-data\n")
                                           .arg(at0, t1, t2));
}

// A borehole no report names is told with the nearest names the history holds, by every
// subcommand that takes one; a known one without reports in the time asked keeps its own words.
void TestSubcommands::mistypedBorehole_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QByteArray>("err");
    const QByteArray suggestion = "no borehole u001/p001; did you mean U001/P001?\n";
    const QStringList mistyped{"--collector", "u001", "--channel", "p001"};
    QTest::newRow("profile") << QStringList{"profile"} + mistyped << suggestion;
    QTest::newRow("trend") << QStringList{"trend", "--sensor", "1"} + mistyped << suggestion;
    QTest::newRow("export") << QStringList{"export"} + mistyped << "kelvor export: " + suggestion;
    QTest::newRow("export, a collector alone") << QStringList{"export", "--collector", "U01"}
                                               << QByteArray("kelvor export: no collector U01; did you mean U001?\n");
    QTest::newRow("base show") << QStringList{"base", "show"} + mistyped << suggestion;
    QTest::newRow("base set") << QStringList{"base", "set", "--at", "2024-10-27T03:00"} + mistyped << suggestion;
    QTest::newRow("base clear") << QStringList{"base", "clear"} + mistyped << suggestion;
    QTest::newRow("a channel one edit off") << QStringList{"profile", "--collector", "U001", "--channel", "P01"}
                                            << QByteArray("no borehole U001/P01; did you mean U001/P001?\n");
    QTest::newRow("nothing near") << QStringList{"profile", "--collector", "X", "--channel", "Y"}
                                  << QByteArray("no borehole X/Y\n");
    QTest::newRow("known, no report then") << QStringList{"profile", "--at", "2024-10-26"} + kBorehole
                                           << QByteArray("no report of collector U001 channel P001 at or before "
                                                         "2024-10-26T00:00:00+02:00\n");
}

void TestSubcommands::mistypedBorehole()
{
    QFETCH(QStringList, args);
    QFETCH(QByteArray, err);
    const Run r = runKelvor(QStringList{args.front(), "--data-dir", m_site.path()} + args.mid(1));
    QCOMPARE(r.status, 1);
    QCOMPARE(r.err, err);
    QCOMPARE(r.out, QByteArray());
}

int main(int argc, char** argv)
{
    qputenv("TZ", "Europe/Berlin");
    tzset();
    QCoreApplication app(argc, argv);
    TestSubcommands test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_subcommands.moc"
