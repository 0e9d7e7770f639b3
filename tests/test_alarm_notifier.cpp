// The notification program, run for real: scripts in a temporary folder record what they are
// given. Names from the network reach them as data only; a hanging program is killed with
// what it started; failures are counted; the number running at once is bounded.
#include "alarms/alarmjson.h"
#include "alarms/nodatarule.h"
#include "alarms/notifier.h"
#include "alarmreplay.h"
#include "support/testsupport.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <cstdlib>
#include <ctime>

using namespace kelvor;
using namespace kelvor::alarms;
using kelvor::test::fileBytes;
using kelvor::test::writeScript;

namespace {

using alarms::test::kT0;

// A DTU name as a hostile or careless field installation might send it.
const QString kNastyDtu = QStringLiteral("D;1 $(touch %1/pwned) `touch %1/pwned2` 'q' \"dq\" \\ & | > %1/out\n2");

// Builds the raise of the alarm-severity cum_x limit of channel P001 on collector C12 at kT0. The
// environment rows expect 7, 6.500, 5.250 and 5.000, and those come straight from these fields.
// Callers vary only the DTU name and the value.
AlarmEvent levelEvent(const QString& dtu = QStringLiteral("D1"), double value = 5.25)
{
    AlarmEvent e;
    e.timeMs = kT0;
    e.kind = EventKind::Raise;
    e.key = AlarmKey::limit({QStringLiteral("C12"), QStringLiteral("P001")}, Quantity::CumX, Severity::Alarm);
    e.dtu = dtu;
    e.sensor = 7;
    e.depthM = 6.5;
    e.value = value;
    e.limit = 5;
    return e;
}

// NUL-separated NAME=value entries, as `env -0` writes them.
QMap<QString, QString> readEnv(const QString& path)
{
    // A file that cannot be opened gives an empty map, so every looked-up value comes back empty
    // and the test's comparisons report the failure, not this helper.
    QFile f(path);
    QMap<QString, QString> out;
    if (!f.open(QIODevice::ReadOnly))
        return out;
    // Splitting on NUL rather than newline keeps values that hold line breaks whole, as the
    // hostile DTU name does. The empty piece after the last NUL is skipped by the check below.
    for (const QByteArray& entry : f.readAll().split('\0')) {
        // Only the first '=' splits an entry, so a value may itself contain '='. An entry with no
        // '=' (index -1) or one starting with '=' (index 0) is ignored.
        const qsizetype eq = entry.indexOf('=');
        if (eq > 0)
            out.insert(QString::fromUtf8(entry.left(eq)), QString::fromUtf8(entry.mid(eq + 1)));
    }
    return out;
}

// Reads the Linux /proc status file of a process id. A missing file means the id no longer exists,
// which counts as gone.
bool processGone(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return true;
    const QByteArray text = stat.readAll();
    // The command name sits in parentheses and may itself hold ')' or spaces, so the last ')' is
    // searched. The state letter follows it after one space: in "123 (sleep) Z ..." it is the
    // character two places after ')'.
    const qsizetype close = text.lastIndexOf(')');
    // If no ')' is found, close is -1 and the process is treated as still running, so the caller's
    // retry loop keeps waiting.
    return close > 0 && text.mid(close + 2, 1) == "Z"; // a zombie no longer runs
}

} // namespace

// Each slot with a _data partner runs once per row of that table. Most slots build a real
// AlarmNotifier around a shell script written into a temporary folder.
class TestAlarmNotifier : public QObject {
    Q_OBJECT
private slots:
    void environment_data();
    void environment();
    void namesReachTheProgramAsData();
    void eventWaitsAsJson_data();
    void eventWaitsAsJson();
    void foreignJsonIsNoEvent_data();
    void foreignJsonIsNoEvent();
    void secretsStayWithTheStation_data();
    void secretsStayWithTheStation();
    void programIsTriedAgain_data();
    void programIsTriedAgain();
    void tryAgainBeforeTheBoreholesNextEvent();
    void stopSaysWhatIsLost();
    void failuresAreCounted_data();
    void failuresAreCounted();
    void failureLinesKeepTheNames_data();
    void failureLinesKeepTheNames();
    void runningIsBounded();
    void oneBoreholeInTheOrderOfItsEvents();
    void fullQueueDropsTheOldest();
    void startedByTheReportThatRaised();
    void programToldOfAnEstimate();
};

// The kind column picks how environment() reshapes the base event: 0 leaves it, 1 makes it a
// no-data clear, 2 an acknowledgement, 3 a raise on an estimated value. Only the names listed in a
// row are checked.
void TestAlarmNotifier::environment_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<QStringList>("expected"); // NAME=value
    // Numbers are written with three decimals. The time carries the +02:00 offset set in main.
    // Operator and comment are present even when empty.
    QTest::newRow("a level") << 0
                             << QStringList{"KELVOR_ALARM_EVENT=raise", "KELVOR_ALARM_LEVEL=alarm", "KELVOR_DTU=D1",
                                            "KELVOR_COLLECTOR=C12",     "KELVOR_CHANNEL=P001",      "KELVOR_SENSOR=7",
                                            "KELVOR_DEPTH_M=6.500",     "KELVOR_QUANTITY=cum_x",    "KELVOR_VALUE=5.250",
                                            "KELVOR_LIMIT=5.000",       "KELVOR_TIME=2026-03-01T02:00:00+02:00",
                                            "KELVOR_OPERATOR=",         "KELVOR_COMMENT=",
                                            "KELVOR_ALARM_ESTIMATED=0"};
    // The no-data key has no quantity, and the clear has sensor 0 and an unknown depth, so all
    // three are expected as empty values rather than absent.
    QTest::newRow("silence") << 1
                             << QStringList{"KELVOR_ALARM_EVENT=clear", "KELVOR_ALARM_LEVEL=no-data", "KELVOR_SENSOR=",
                                            "KELVOR_DEPTH_M=",          "KELVOR_QUANTITY=",           "KELVOR_VALUE=61.000",
                                            "KELVOR_LIMIT=60.000",      "KELVOR_COMMENT=a report arrived"};
    QTest::newRow("an acknowledgement") << 2
                                        << QStringList{"KELVOR_ALARM_EVENT=ack", "KELVOR_OPERATOR=Li Wei",
                                                       "KELVOR_COMMENT=seen; casing checked"};
    QTest::newRow("a raise on an estimated value")
        << 3 << QStringList{"KELVOR_ALARM_EVENT=raise", "KELVOR_ALARM_ESTIMATED=1",
                            "KELVOR_COMMENT=estimated value: sensor 3 from 2026-03-01T01:00:00+02:00"};
}

namespace {

// The event turned into the clear of its borehole's no-data alarm.
void makeNoDataClear(AlarmEvent& e)
{
    // Changes only the fields a no-data clear differs in. The borehole, DTU and time of the level
    // event stay as they were.
    e.kind = EventKind::Clear;
    e.key = AlarmKey::of(e.key.borehole, NoDataRule::kindName());
    e.sensor = 0;
    e.depthM = analysis::kUnknown;
    e.value = 61;
    e.limit = 60;
    e.comment = QStringLiteral("a report arrived");
}

} // namespace

// Calls environmentOf directly, without starting any process, so each row checks only how an event
// becomes variables.
void TestAlarmNotifier::environment()
{
    QFETCH(int, kind);
    QFETCH(QStringList, expected);
    AlarmEvent e = levelEvent();
    if (kind == 1) {
        makeNoDataClear(e);
    } else if (kind == 2) {
        e.kind = EventKind::Ack;
        e.operatorName = QStringLiteral("Li Wei");
        e.comment = QStringLiteral("seen; casing checked");
    } else if (kind == 3) {
        e.estimated = true;
        e.comment = QStringLiteral("estimated value: sensor 3 from 2026-03-01T01:00:00+02:00");
    }
    // A default-built environment starts empty, so PATH and the stale sensor are its only entries.
    QProcessEnvironment base;
    base.insert(QStringLiteral("PATH"), QStringLiteral("/usr/bin:/bin"));
    // The "a level" row expects 7 here, which shows that an event's variable overwrites one of the
    // same name in the base.
    base.insert(QStringLiteral("KELVOR_SENSOR"), QStringLiteral("stale")); // always replaced
    const QProcessEnvironment env = AlarmNotifier::environmentOf(e, base);
    QCOMPARE(env.value(QStringLiteral("PATH")), QStringLiteral("/usr/bin:/bin"));
    for (const QString& entry : expected) {
        // section splits at the first '=' only. The expected value is everything after it, so a
        // comment containing '=' would still be compared whole.
        const QString name = entry.section(u'=', 0, 0);
        // Checked apart from the value because value() of an absent name is empty, which would
        // otherwise pass rows that expect an empty operator or comment.
        QVERIFY2(env.contains(name), qPrintable(name));
        QCOMPARE(env.value(name), entry.section(u'=', 1));
    }
}

// The script dumps its whole environment NUL-separated. The test then requires every hostile name
// to arrive byte for byte and none of the shell constructs in it to have run.
void TestAlarmNotifier::namesReachTheProgramAsData()
{
    QTemporaryDir dir;
    // Set before the notifier is built: secretsStayWithTheStation shows that the environment
    // passed on is the one present at construction.
    qputenv("KELVOR_TEST_OUT", dir.path().toLocal8Bit()); // the station's environment is passed on
    const QString program = writeScript(dir.filePath(QStringLiteral("record.sh")), "env -0 > \"$KELVOR_TEST_OUT/env\"\n");
    // Positional fields are program, time-out in ms, how many may run at once, how many may wait,
    // and the log. So here up to 4 run, 100 wait, and no log is kept.
    AlarmNotifier notifier({program, 5000, 4, 100, {}});
    // Each finished emission carries a success flag first and a message second. The message is
    // printed when the flag check fails.
    QSignalSpy finished(&notifier, &AlarmNotifier::finished);
    AlarmEvent e = levelEvent(kNastyDtu.arg(dir.path()));
    e.key.borehole.collector = QStringLiteral("C'12\"$HOME");
    e.key.borehole.channel = QStringLiteral("P\u00e9 001\u6d4b");
    // The literal embeds a real NUL character before "nul", which no process environment can
    // carry.
    e.operatorName = QStringLiteral("\u0000nul"); // an environment value cannot hold NUL
    notifier.notify(e);
    QVERIFY(finished.wait(5000));
    QVERIFY2(finished.front().front().toBool(), qPrintable(finished.front().at(1).toString()));
    const QMap<QString, QString> env = readEnv(dir.filePath(QStringLiteral("env")));
    // The DTU arrives exactly as sent, quotes, backslash, newline and all, which shows it was
    // passed as a value and never pasted into a shell line.
    QCOMPARE(env.value(QStringLiteral("KELVOR_DTU")), kNastyDtu.arg(dir.path()));
    QCOMPARE(env.value(QStringLiteral("KELVOR_COLLECTOR")), QStringLiteral("C'12\"$HOME"));
    QCOMPARE(env.value(QStringLiteral("KELVOR_CHANNEL")), QStringLiteral("P\u00e9 001\u6d4b"));
    // The NUL arrives as U+FFFD with the rest kept, so the value is neither cut at the NUL nor
    // dropped.
    QCOMPARE(env.value(QStringLiteral("KELVOR_OPERATOR")), QStringLiteral("\ufffdnul"));
    QCOMPARE(env.value(QStringLiteral("KELVOR_TEST_OUT")), dir.path());
    // The $(...), the backticks and the > redirection in the DTU name would each have made one of
    // these three files had a shell expanded them.
    QVERIFY(!QFile::exists(dir.filePath(QStringLiteral("pwned"))));
    QVERIFY(!QFile::exists(dir.filePath(QStringLiteral("pwned2"))));
    QVERIFY(!QFile::exists(dir.filePath(QStringLiteral("out"))));
    QCOMPARE(notifier.succeededCount(), quint64(1));
}

// Five shapes of event, each of which must survive a trip through its JSON and back.
void TestAlarmNotifier::eventWaitsAsJson_data()
{
    QTest::addColumn<int>("kind");
    QTest::newRow("a level, names a shell would run") << 0;
    QTest::newRow("silence cleared") << 1;
    QTest::newRow("an acknowledgement") << 2;
    QTest::newRow("a rate, unknown depth") << 3;
    QTest::newRow("a raise on an estimated value") << 4;
}

// An event that waits in the history's outbox is its alarm JSON: after a restart the program
// is given the same environment as it would have been before.
void TestAlarmNotifier::eventWaitsAsJson()
{
    QFETCH(int, kind);
    // A negative value with four decimals, and a collector with a quote, a backslash and a CJK
    // character, test number precision and string escaping in the JSON.
    AlarmEvent e = levelEvent(kNastyDtu.arg(QStringLiteral("/tmp")), -10.4125);
    // The environment shows only whole seconds, so comparing environments alone would not catch
    // lost milliseconds; timeMs is compared on its own below.
    e.timeMs = kT0 + 123; // milliseconds are kept, though the program sees seconds
    e.key.borehole.collector = QStringLiteral("C\"12\\\u6d4b");
    if (kind == 1) {
        makeNoDataClear(e);
    } else if (kind == 2) {
        e.kind = EventKind::Ack;
        e.operatorName = QStringLiteral("Li \u4f1f");
        e.comment = QStringLiteral("seen;\ncasing checked");
    } else if (kind == 3) {
        // A rate key of action severity with an unknown depth checks that the unknown marker
        // survives the trip and still yields the same depth variable.
        e.key = AlarmKey::limit(e.key.borehole, Quantity::Rate, Severity::Action);
        e.depthM = analysis::kUnknown;
    } else if (kind == 4) {
        e.estimated = true;
    }
    // The test requires the parse to give back an event at all before any field is compared.
    const std::optional<AlarmEvent> back = alarmEventFromJson(alarmEventJson(e, true));
    QVERIFY(back);
    QCOMPARE(back->kind, e.kind);
    QVERIFY(back->key == e.key);
    QCOMPARE(back->timeMs, e.timeMs);
    QProcessEnvironment base;
    // Both environments are built from the same empty base, so every variable the program would
    // see, including DTU, operator, comment and estimated flag, must match.
    QCOMPARE(AlarmNotifier::environmentOf(*back, base), AlarmNotifier::environmentOf(e, base));
}

void TestAlarmNotifier::foreignJsonIsNoEvent_data()
{
    QTest::addColumn<QByteArray>("json");
    // Each row starts from the JSON of a valid event and breaks one thing by replacing a quoted
    // token in a copy. If a token were ever missing, the replace would change nothing and the row
    // would fail.
    const QByteArray event = alarmEventJson(levelEvent());
    QTest::newRow("not JSON") << QByteArray("raise alert");
    QTest::newRow("an array") << QByteArray("[]");
    QTest::newRow("an event word of a later kelvor") << QByteArray(event).replace("\"raise\"", "\"escalate\"");
    QTest::newRow("a severity without its quantity") << QByteArray(event).replace("\"cum_x\"", "null");
    QTest::newRow("no time") << QByteArray(event).replace("\"time\"", "\"when\"");
}

void TestAlarmNotifier::foreignJsonIsNoEvent()
{
    QFETCH(QByteArray, json);
    // Anything not recognised as an event must give an empty optional, not a partly filled event.
    QVERIFY(!alarmEventFromJson(json));
}

void TestAlarmNotifier::secretsStayWithTheStation_data()
{
    // passedOn tells whether the variable must reach the program. The two KELVOR_..._PASSWORD rows
    // are withheld, while a non-KELVOR password and another KELVOR_ setting pass.
    QTest::addColumn<QString>("variable");
    QTest::addColumn<bool>("passedOn");
    QTest::newRow("the broker password") << "KELVOR_MQTT_PASSWORD" << false;
    QTest::newRow("a password the station reads later") << "KELVOR_SMTP_PASSWORD" << false;
    QTest::newRow("the operator's own for the program") << "MAIL_PASSWORD" << true;
    QTest::newRow("a setting of the station") << "KELVOR_WIRE_CODEPAGE" << true;
}

// The program may mail or post its whole environment: the station's secrets are not in it.
void TestAlarmNotifier::secretsStayWithTheStation()
{
    QFETCH(QString, variable);
    QFETCH(bool, passedOn);
    QTemporaryDir dir;
    qputenv("KELVOR_TEST_OUT", dir.path().toLocal8Bit());
    // The value is derived from the name, so each row's value is distinct.
    const QByteArray value = "s3cret-" + variable.toLatin1();
    qputenv(variable.toLatin1().constData(), value);
    const QString program = writeScript(dir.filePath(QStringLiteral("record.sh")), "env -0 > \"$KELVOR_TEST_OUT/env\"\n");
    AlarmNotifier notifier({program, 5000, 4, 100, {}});
    // Removed after construction but before notify, yet the passed-on rows still expect the value.
    // So the environment given to programs is the one captured when the notifier was built.
    qunsetenv(variable.toLatin1().constData()); // what the station had when the notifier began
    QSignalSpy finished(&notifier, &AlarmNotifier::finished);
    notifier.notify(levelEvent());
    QVERIFY(finished.wait(5000));
    QVERIFY2(finished.front().front().toBool(), qPrintable(finished.front().at(1).toString()));
    const QMap<QString, QString> env = readEnv(dir.filePath(QStringLiteral("env")));
    QCOMPARE(env.value(QStringLiteral("KELVOR_TEST_OUT")), dir.path());
    // value() of an absent variable is empty, so the contains() check below is what tells
    // "withheld" from "passed on empty".
    QCOMPARE(env.value(variable), passedOn ? QString::fromLatin1(value) : QString());
    QCOMPARE(env.contains(variable), passedOn);
}

void TestAlarmNotifier::programIsTriedAgain_data()
{
    // A body starting with '/' is used as the program path itself, and no script is written.
    QTest::addColumn<QByteArray>("body"); // a script body, or a path that is not there
    QTest::addColumn<int>("runs");
    QTest::addColumn<QString>("failure"); // the end of the event's one failure line; empty: it succeeded
    QTest::addColumn<bool>("journaled");
    // The script backgrounds a sleep, records its pid in children and waits, so only a kill that
    // reaches the script's own children ends that sleep. The end of the test checks this.
    const QByteArray hang = "sleep 60 &\necho $! >> \"$KELVOR_TEST_OUT/children\"\nwait\n";
    // Each of the 4 runs (one plus 3 retries) hangs and is killed at 300 ms. The failure line
    // names the kill and the count, and the event is journaled.
    QTest::newRow("hangs past the time-out") << hang << 4 << ": killed after 0.3 s; given up after 4 tries" << true;
    // The program never starts, yet startedCount still counts all 4 attempts. Since nothing runs,
    // no runs file is written or checked.
    QTest::newRow("cannot start") << QByteArray("/nonexistent/kelvor-notify") << 4 << "; given up after 4 tries" << true;
    // The script appends to runs before this check, so on the second run the count is 2 and it
    // exits 0. The first run hangs and is killed, giving 2 runs in total and a success with
    // nothing journaled.
    QTest::newRow("hangs once") << "[ \"$(wc -l < \"$KELVOR_TEST_OUT/runs\")\" -ge 2 ] && exit 0\n" + hang << 2 << "" << false;
    // The program ran and said how it fared: trying again would only repeat a mail it sent.
    QTest::newRow("status other than 0") << QByteArray("exit 3\n") << 1 << ": the program ended with status 3" << false;
    // kill -9 $$ ends the shell itself. Like a non-zero status, this is reported once and not
    // tried again.
    QTest::newRow("crashed") << QByteArray("kill -9 $$\n") << 1 << ": the program crashed" << false;
}

// The time-out is 30 s in the station; 300 ms here, and the waits between tries 50, 100 and
// 200 ms. A killed script's own child goes with it. An event whose program could not be run
// even so goes to the journal, once.
void TestAlarmNotifier::programIsTriedAgain()
{
    QFETCH(QByteArray, body);
    QFETCH(int, runs);
    QFETCH(QString, failure);
    QFETCH(bool, journaled);
    QTemporaryDir dir;
    qputenv("KELVOR_TEST_OUT", dir.path().toLocal8Bit());
    const QString program = body.startsWith('/')
        ? QString::fromUtf8(body)
        : writeScript(dir.filePath(QStringLiteral("notify.sh")), "echo run >> \"$KELVOR_TEST_OUT/runs\"\n" + body);
    QStringList log;
    // retries 3 allows up to 4 runs. The log lambda collects every line, and the test later splits
    // retry notes from the final failure line.
    AlarmNotifier notifier({.program = program,
                            .timeoutMs = 300,
                            .log = [&log](const QString& line) { log << line; },
                            .retries = 3,
                            .retryFirstMs = 50});
    QSignalSpy finished(&notifier, &AlarmNotifier::finished);
    // One reading over the alert threshold is enough to raise. The engine hands that raise to the
    // notifier and records it in the replay journal.
    alarms::test::Replay replay(alarms::test::levelsWith(R"("consecutive": 1, "levels": {"cum_x": {"alert": 1}})"));
    replay.engine.setNotifier(&notifier);
    replay.feedSteps(QStringLiteral("0 2"));
    // The worst row needs about 1.55 s: four 0.3 s time-outs plus waits of 0.05, 0.1 and 0.2 s.
    // Ten seconds leaves ample room.
    QVERIFY(finished.wait(10000));
    // A single finished emission per event is required, whether it took one try or four.
    QCOMPARE(finished.size(), 1); // one outcome for the event, however many tries
    QCOMPARE(finished.front().front().toBool(), failure.isEmpty());
    QCOMPARE(notifier.startedCount(), quint64(runs));
    if (!body.startsWith('/'))
        QCOMPARE(fileBytes(dir.filePath(QStringLiteral("runs"))).count('\n'), runs);
    // After the final outcome nothing may be left running, waiting for a retry or queued.
    QCOMPARE(notifier.running() + notifier.retrying() + notifier.waiting(), 0);
    QCOMPARE(notifier.succeededCount(), quint64(failure.isEmpty() ? 1 : 0));
    QCOMPARE(notifier.failedCount(), quint64(failure.isEmpty() ? 0 : 1));
    // Each retry logs one "run again in" line, so there are runs - 1 of them. The first names the
    // 0.05 s wait from retryFirstMs.
    const QStringList tries = log.filter(QStringLiteral("; run again in "));
    QCOMPARE(tries.size(), runs - 1);
    if (!tries.isEmpty())
        QVERIFY2(tries.front().endsWith(QStringLiteral("; run again in 0.05 s")), qPrintable(tries.front()));
    // raised is the text of the journaled raise. The one remaining log line must begin with "alarm
    // command: " and that text, and end with the row's failure.
    const QString raised = eventText(replay.journal.events().front());
    QStringList given = log;
    given.removeIf([](const QString& line) { return line.contains(QStringLiteral("; run again in ")); });
    if (failure.isEmpty()) {
        QVERIFY2(given.isEmpty(), qPrintable(given.join(u'\n')));
    } else {
        QCOMPARE(given.size(), 1);
        QVERIFY2(given.front().startsWith(QStringLiteral("alarm command: ") + raised), qPrintable(given.front()));
        QVERIFY2(given.front().endsWith(failure), qPrintable(given.front()));
    }
    QStringList words;
    for (const AlarmEvent& e : replay.journal.events())
        words << eventName(e.kind) + u' ' + levelName(e.key);
    // Only the rows that gave up after retries (hang, cannot start) journal a notify-failed event.
    // A status or a crash, never retried, leaves only the raise.
    QCOMPARE(words, journaled ? (QStringList{"raise alert", "notify-failed alert"}) : QStringList{"raise alert"});
    if (journaled) {
        const AlarmEvent& e = replay.journal.events().back();
        // The journaled comment is "raise: " followed by the part of the failure line after the
        // event text. It also keeps the raise's value.
        QCOMPARE(e.comment, QStringLiteral("raise: ") + given.front().section(raised + QStringLiteral(": "), 1));
        QCOMPARE(e.value, replay.journal.events().front().value);
    }
    // Each pid the hanging script recorded must be gone, or a zombie, within 5 s. This shows the
    // time-out killed the background child along with the script.
    for (const QByteArray& child : fileBytes(dir.filePath(QStringLiteral("children"))).split('\n')) {
        if (!child.isEmpty())
            QTRY_VERIFY_WITH_TIMEOUT(processGone(child.toLongLong()), 5000);
    }
}

// While an event waits to be tried again, the later events of its borehole wait behind it;
// other boreholes go on.
void TestAlarmNotifier::tryAgainBeforeTheBoreholesNextEvent()
{
    QTemporaryDir dir;
    qputenv("KELVOR_TEST_OUT", dir.path().toLocal8Bit());
    // The first alert run creates tried and replaces itself with sleep 60, so it is killed at 300
    // ms. Its retry finds tried and exits 0, while every other run exits 0 at once.
    const QString program = writeScript(dir.filePath(QStringLiteral("record.sh")),
                                        "echo \"$KELVOR_CHANNEL $KELVOR_ALARM_LEVEL\" >> \"$KELVOR_TEST_OUT/seen\"\n"
                                        "if [ \"$KELVOR_ALARM_LEVEL\" = alert ] && [ ! -e \"$KELVOR_TEST_OUT/tried\" ]; then\n"
                                        "  : > \"$KELVOR_TEST_OUT/tried\"; exec sleep 60\n"
                                        "fi\n");
    // The 200 ms wait before the retry is long enough for the P001 alarm to run first if it were
    // not held behind the waiting alert.
    AlarmNotifier notifier({.program = program, .timeoutMs = 300, .retries = 3, .retryFirstMs = 200});
    for (Severity severity : {Severity::Alert, Severity::Alarm}) {
        AlarmEvent e = levelEvent();
        e.key = AlarmKey::limit(e.key.borehole, Quantity::CumX, severity);
        notifier.notify(e);
    }
    AlarmEvent other = levelEvent();
    other.key = AlarmKey::limit({QStringLiteral("C12"), QStringLiteral("P002")}, Quantity::CumX, Severity::Action);
    notifier.notify(other);
    // Three successes: the alert on its second try, the alarm and the other borehole's action.
    // With the failed first try that makes 4 starts.
    QTRY_COMPARE_WITH_TIMEOUT(notifier.succeededCount(), quint64(3), 10000);
    QCOMPARE(notifier.startedCount(), quint64(4));
    QStringList seen = QString::fromLatin1(fileBytes(dir.filePath(QStringLiteral("seen")))).split(u'\n', Qt::SkipEmptyParts);
    // The P002 run goes on beside P001, so its line may fall anywhere and is removed wherever it
    // is before the P001 order is compared.
    QVERIFY(seen.removeOne(QStringLiteral("P002 action")));
    QCOMPARE(seen, (QStringList{"P001 alert", "P001 alert", "P001 alarm"}));
}

// Without a history nothing outlasts the station: the log says how many events were not
// notified, the one cut short by the stop among them.
void TestAlarmNotifier::stopSaysWhatIsLost()
{
    QTemporaryDir dir;
    // exec replaces the shell with sleep, so the one running event is still running when the
    // notifier is destroyed.
    const QString program = writeScript(dir.filePath(QStringLiteral("slow.sh")), "exec sleep 60\n");
    QStringList log;
    {
        // One may run at a time, so of three events one runs and two wait. The default waiting
        // limit must be at least two for the counts below to hold.
        AlarmNotifier notifier({.program = program, .maxRunning = 1, .log = [&log](const QString& line) { log << line; }});
        for (int i = 1; i <= 3; ++i)
            notifier.notify(levelEvent(QStringLiteral("D1"), i));
        QCOMPARE(notifier.running(), 1);
        QCOMPARE(notifier.waiting(), 2);
    }
    // Destroying the notifier at the end of the block logs a single line that counts all 3 events:
    // the running one and the two waiting. No per-event failure lines are logged.
    QCOMPARE(log, QStringList{"alarm command: 3 events not notified as the station ends"});
}

void TestAlarmNotifier::failuresAreCounted_data()
{
    // A body starting with '/' is used as the path of a program that does not exist.
    QTest::addColumn<QString>("program"); // a script body, or a path that is not there
    QTest::addColumn<QString>("failure");
    QTest::newRow("missing program") << "/nonexistent/kelvor-notify" << "cannot start";
    QTest::newRow("status other than 0") << "exit 3\n" << "ended with status 3";
    QTest::newRow("killed by a signal") << "kill -9 $$\n" << "crashed";
}

void TestAlarmNotifier::failuresAreCounted()
{
    QFETCH(QString, program);
    QFETCH(QString, failure);
    QTemporaryDir dir;
    const QString path = program.startsWith(u'/') ? program : writeScript(dir.filePath(QStringLiteral("fail.sh")), program.toUtf8());
    // With retries 0 each event is tried once, so each failure reaches finished right away.
    AlarmNotifier notifier({.program = path, .retries = 0});
    QSignalSpy finished(&notifier, &AlarmNotifier::finished);
    notifier.notify(levelEvent());
    notifier.notify(levelEvent()); // the station goes on, and so do the next events
    // Both events fail, and each must give its own finished emission with a false flag and a
    // message containing the row's failure word.
    QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 2, 5000);
    for (const QList<QVariant>& args : finished) {
        QVERIFY(!args.front().toBool());
        QVERIFY2(args.at(1).toString().contains(failure), qPrintable(args.at(1).toString()));
    }
    QCOMPARE(notifier.failedCount(), quint64(2));
    QCOMPARE(notifier.running(), 0);
}

void TestAlarmNotifier::failureLinesKeepTheNames_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("timeoutMs");
    // The waiting count in the dropped row is taken from the log line itself.
    QTest::addColumn<int>("events"); // one runs at a time and one may wait: a third drops the second
    QTest::addColumn<QString>("ending");
    QTest::newRow("status") << QByteArray("exit 3\n") << 5000 << 1 << ": the program ended with status 3";
    // sleep 5 outlasts the 300 ms time-out. With no retries, the line ends at the kill with no
    // "given up" part.
    QTest::newRow("killed") << QByteArray("sleep 5\n") << 300 << 1 << ": killed after 0.3 s";
    QTest::newRow("crashed") << QByteArray("kill -9 $$\n") << 5000 << 1 << ": the program crashed";
    // One runs and one may wait, so the third notify pushes out the waiting second event. Its line
    // says 1 event was waiting, and the other two runs succeed after sleeping 0.2 s.
    QTest::newRow("dropped") << QByteArray("sleep 0.2\n") << 5000 << 3 << ": dropped, 1 events were waiting for the program";
}

// Names from the network that hold place markers reach the log as they are.
void TestAlarmNotifier::failureLinesKeepTheNames()
{
    QFETCH(QByteArray, body);
    QFETCH(int, timeoutMs);
    QFETCH(int, events);
    QFETCH(QString, ending);
    QTemporaryDir dir;
    const QString program = writeScript(dir.filePath(QStringLiteral("fail.sh")), body);
    QStringList log;
    // Positional fields are program, row time-out, one running, one waiting, the log, and retries
    // 0.
    AlarmNotifier notifier({program, timeoutMs, 1, 1, [&log](const QString& line) { log << line; }, 0});
    QSignalSpy finished(&notifier, &AlarmNotifier::finished);
    std::vector<AlarmEvent> sent;
    for (int i = 1; i <= events; ++i) {
        // %1 and %2 are Qt argument markers. If the log line were formatted by substituting into
        // the text with these names, they would be replaced, so they must come out literally.
        AlarmEvent e = levelEvent(QStringLiteral("D%1x"), i);
        e.key.borehole.collector = QStringLiteral("C%2");
        notifier.notify(e);
        sent.push_back(e);
    }
    QTRY_COMPARE_WITH_TIMEOUT(finished.size(), events, 10000);
    // One-event rows fail with their only event. In the three-event row the failed one is the
    // dropped second.
    const AlarmEvent& failed = sent[events == 1 ? 0 : 1];
    QVERIFY2(!log.isEmpty(), "nothing logged");
    // The dropped row's line is logged at the third notify, before any program ends, so it is the
    // first line of the log.
    QCOMPARE(log.front(), QStringLiteral("alarm command: ") + eventText(failed) + ending);
    QVERIFY2(log.front().contains(QStringLiteral("of C%2 P001")) && log.front().contains(QStringLiteral("DTU D%1x")),
             qPrintable(log.front()));
}

// Five boreholes: their programs may run side by side, two at once here.
void TestAlarmNotifier::runningIsBounded()
{
    // Five different channels make five boreholes, so none is held behind another and only the
    // running limit of two holds them back.
    QTemporaryDir dir;
    qputenv("KELVOR_TEST_OUT", dir.path().toLocal8Bit());
    const QString program = writeScript(dir.filePath(QStringLiteral("slow.sh")), "sleep 0.2\necho \"$KELVOR_VALUE\" >> \"$KELVOR_TEST_OUT/done\"\n");
    AlarmNotifier notifier({program, 5000, 2, 100, {}});
    int most = 0;
    // At each finish, running() + 1 is recorded, the + 1 standing for the program whose end is
    // being reported. The largest figure must not pass the limit of two.
    connect(&notifier, &AlarmNotifier::finished, this, [&] { most = std::max(most, notifier.running() + 1); });
    for (int i = 1; i <= 5; ++i) {
        AlarmEvent e = levelEvent(QStringLiteral("D1"), i);
        e.key.borehole.channel = QStringLiteral("P00%1").arg(i);
        notifier.notify(e);
    }
    // These counts are read straight after notify, with no event loop run, so the first two
    // programs start inside notify itself.
    QCOMPARE(notifier.running(), 2); // started at once
    QCOMPARE(notifier.waiting(), 3); // the rest wait, in order
    QCOMPARE(notifier.startedCount(), quint64(2));
    QTRY_COMPARE_WITH_TIMEOUT(notifier.succeededCount(), quint64(5), 10000);
    QVERIFY(most <= 2);
    QFile done(dir.filePath(QStringLiteral("done")));
    QVERIFY(done.open(QIODevice::ReadOnly));
    QStringList values = QString::fromLatin1(done.readAll()).split(u'\n', Qt::SkipEmptyParts);
    values.sort(); // boreholes side by side finish in any order
    // All five values appear once, written with three decimals as the program saw them.
    QCOMPARE(values, (QStringList{"1.000", "2.000", "3.000", "4.000", "5.000"}));
}

// One report raises alert, alarm and action of a borehole at once. The program of a lower
// level takes longer (a mail against a web hook); still the program hears of them in the
// order they happened, one after another, while another borehole's event runs beside them.
void TestAlarmNotifier::oneBoreholeInTheOrderOfItsEvents()
{
    QTemporaryDir dir;
    qputenv("KELVOR_TEST_OUT", dir.path().toLocal8Bit());
    // The alert sleeps 0.4 s, the alarm 0.2 s and the action not at all. Run side by side, they
    // would write in reverse order, so the written order shows they ran one after another.
    const QString program = writeScript(dir.filePath(QStringLiteral("record.sh")),
                                        "case \"$KELVOR_ALARM_LEVEL\" in alert) sleep 0.4 ;; alarm) sleep 0.2 ;; esac\n"
                                        "echo \"$KELVOR_CHANNEL $KELVOR_ALARM_EVENT $KELVOR_ALARM_LEVEL\" >> \"$KELVOR_TEST_OUT/seen\"\n");
    AlarmNotifier notifier({program, 5000, 4, 100, {}});
    for (Severity severity : {Severity::Alert, Severity::Alarm, Severity::Action}) {
        AlarmEvent e = levelEvent();
        e.key = AlarmKey::limit(e.key.borehole, Quantity::CumX, severity);
        notifier.notify(e);
    }
    AlarmEvent other = levelEvent();
    other.key = AlarmKey::limit({QStringLiteral("C12"), QStringLiteral("P002")}, Quantity::CumX, Severity::Action);
    notifier.notify(other);
    // P001's alarm and action wait behind its alert, while P002's action runs at once beside it.
    QCOMPARE(notifier.running(), 2); // the first of P001, and P002 beside it
    QCOMPARE(notifier.waiting(), 2);
    QTRY_COMPARE_WITH_TIMEOUT(notifier.succeededCount(), quint64(4), 10000);
    QStringList p001 = QString::fromLatin1(fileBytes(dir.filePath(QStringLiteral("seen")))).split(u'\n', Qt::SkipEmptyParts);
    QVERIFY(p001.removeOne(QStringLiteral("P002 raise action")));
    QCOMPARE(p001, (QStringList{"P001 raise alert", "P001 raise alarm", "P001 raise action"}));
}

void TestAlarmNotifier::fullQueueDropsTheOldest()
{
    QTemporaryDir dir;
    const QString program = writeScript(dir.filePath(QStringLiteral("slow.sh")), "sleep 0.2\n");
    QStringList log;
    // One may run and one may wait. Values 1, 2 and 3 mark the three events.
    AlarmNotifier notifier({program, 5000, 1, 1, [&log](const QString& line) { log << line; }});
    for (int i = 1; i <= 3; ++i)
        notifier.notify(levelEvent(QStringLiteral("D1"), i));
    QCOMPARE(notifier.running(), 1);
    QCOMPARE(notifier.waiting(), 1);
    // The third event pushes out the second, the oldest waiting. The single log line names the
    // dropped event by its value 2.000 mm.
    QCOMPARE(notifier.droppedCount(), quint64(1));
    QVERIFY2(log.size() == 1 && log.front().contains(QStringLiteral("cum_x 2.000 mm")) && log.front().contains(QStringLiteral("dropped")),
             qPrintable(log.join(u'\n')));
    // Events 1 and 3 run, so 2 succeed.
    QTRY_COMPARE_WITH_TIMEOUT(notifier.succeededCount(), quint64(2), 5000);
}

// The program of an event is started by the report that raised it, before the next report.
void TestAlarmNotifier::startedByTheReportThatRaised()
{
    QTemporaryDir dir;
    const QString program = writeScript(dir.filePath(QStringLiteral("ok.sh")), "exit 0\n");
    AlarmNotifier notifier({program, 5000, 4, 100, {}});
    alarms::test::Replay replay(alarms::test::levelsWith(R"("consecutive": 1, "levels": {"cum_x": {"alert": 1}})"));
    replay.engine.setNotifier(&notifier);
    // No event loop has run after feeding the replay, so a start count of 1 here means the program
    // began while the report that raised the alert was being handled.
    replay.feedSteps(QStringLiteral("0 2"));
    QCOMPARE(notifier.startedCount(), quint64(1)); // no event loop has run
    QCOMPARE(notifier.running(), 1);
    QTRY_COMPARE_WITH_TIMEOUT(notifier.succeededCount(), quint64(1), 5000);
}

// A failed bottom sensor whose last known reading stands in: the program run for the raise is
// told so, and which reading.
void TestAlarmNotifier::programToldOfAnEstimate()
{
    QTemporaryDir dir;
    qputenv("KELVOR_TEST_OUT", dir.path().toLocal8Bit());
    const QString program = writeScript(dir.filePath(QStringLiteral("record.sh")), "env -0 > \"$KELVOR_TEST_OUT/env\"\n");
    AlarmNotifier notifier({program, 5000, 4, 100, {}});
    QSignalSpy finished(&notifier, &AlarmNotifier::finished);
    alarms::test::Replay replay(alarms::test::levelsWith(R"("consecutive": 1, "levels": {"cum_x": {"alert": 1}})"));
    replay.engine.setNotifier(&notifier);
    // This feed makes the raise come from an estimated reading. The program must see the estimated
    // flag and the comment naming the sensor and the time of that reading.
    replay.feedSteps(QStringLiteral("0 b2"));
    QVERIFY(finished.wait(5000));
    const QMap<QString, QString> env = readEnv(dir.filePath(QStringLiteral("env")));
    QCOMPARE(env.value(QStringLiteral("KELVOR_ALARM_EVENT")), QStringLiteral("raise"));
    QCOMPARE(env.value(QStringLiteral("KELVOR_ALARM_ESTIMATED")), QStringLiteral("1"));
    QCOMPARE(env.value(QStringLiteral("KELVOR_COMMENT")), QStringLiteral("estimated value: sensor 3 from 2026-03-01T02:00:00+02:00"));
}

int main(int argc, char** argv)
{
    // The POSIX zone string names a zone two hours east of UTC, since POSIX writes the offset with
    // its sign reversed. tzset applies it before Qt starts, so local times format with +02:00 as
    // the expected rows have them.
    setenv("TZ", "XYZ-2", 1);
    tzset();
    QCoreApplication app(argc, argv);
    TestAlarmNotifier test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_alarm_notifier.moc"
