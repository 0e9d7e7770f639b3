// The notification program, run for real: scripts in a temporary folder record what they are
// given. Names from the network reach them as data only; a hanging program is killed with
// what it started; failures are counted; the number running at once is bounded.
#include "alarms/nodatarule.h"
#include "alarms/notifier.h"
#include "alarmreplay.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <cstdlib>
#include <ctime>

using namespace kelvor;
using namespace kelvor::alarms;

namespace {

using test::kT0;

// A DTU name as a hostile or careless field installation might send it.
const QString kNastyDtu = QStringLiteral("D;1 $(touch %1/pwned) `touch %1/pwned2` 'q' \"dq\" \\ & | > %1/out\n2");

QString script(const QTemporaryDir& dir, const QString& name, const QByteArray& body)
{
    const QString path = dir.filePath(name);
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly) || f.write("#!/bin/sh\n" + body) < 0)
        qFatal("cannot write %s", qPrintable(path));
    f.close();
    f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return path;
}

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
    QFile f(path);
    QMap<QString, QString> out;
    if (!f.open(QIODevice::ReadOnly))
        return out;
    for (const QByteArray& entry : f.readAll().split('\0')) {
        const qsizetype eq = entry.indexOf('=');
        if (eq > 0)
            out.insert(QString::fromUtf8(entry.left(eq)), QString::fromUtf8(entry.mid(eq + 1)));
    }
    return out;
}

bool processGone(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return true;
    const QByteArray text = stat.readAll();
    const qsizetype close = text.lastIndexOf(')');
    return close > 0 && text.mid(close + 2, 1) == "Z"; // a zombie no longer runs
}

} // namespace

class TestAlarmNotifier : public QObject {
    Q_OBJECT
private slots:
    void environment_data();
    void environment();
    void namesReachTheProgramAsData();
    void secretsStayWithTheStation_data();
    void secretsStayWithTheStation();
    void hangingProgramIsKilled();
    void failuresAreCounted_data();
    void failuresAreCounted();
    void failureLinesKeepTheNames_data();
    void failureLinesKeepTheNames();
    void runningIsBounded();
    void oneBoreholeInTheOrderOfItsEvents();
    void fullQueueDropsTheOldest();
    void startedByTheReportThatRaised();
};

void TestAlarmNotifier::environment_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<QStringList>("expected"); // NAME=value
    QTest::newRow("a level") << 0
                             << QStringList{"KELVOR_ALARM_EVENT=raise", "KELVOR_ALARM_LEVEL=alarm", "KELVOR_DTU=D1",
                                            "KELVOR_COLLECTOR=C12",     "KELVOR_CHANNEL=P001",      "KELVOR_SENSOR=7",
                                            "KELVOR_DEPTH_M=6.500",     "KELVOR_QUANTITY=cum_x",    "KELVOR_VALUE=5.250",
                                            "KELVOR_LIMIT=5.000",       "KELVOR_TIME=2026-03-01T02:00:00+02:00",
                                            "KELVOR_OPERATOR=",         "KELVOR_COMMENT="};
    QTest::newRow("silence") << 1
                             << QStringList{"KELVOR_ALARM_EVENT=clear", "KELVOR_ALARM_LEVEL=no-data", "KELVOR_SENSOR=",
                                            "KELVOR_DEPTH_M=",          "KELVOR_QUANTITY=",           "KELVOR_VALUE=61.000",
                                            "KELVOR_LIMIT=60.000",      "KELVOR_COMMENT=a report arrived"};
    QTest::newRow("an acknowledgement") << 2
                                        << QStringList{"KELVOR_ALARM_EVENT=ack", "KELVOR_OPERATOR=Li Wei",
                                                       "KELVOR_COMMENT=seen; casing checked"};
}

void TestAlarmNotifier::environment()
{
    QFETCH(int, kind);
    QFETCH(QStringList, expected);
    AlarmEvent e = levelEvent();
    if (kind == 1) {
        e.kind = EventKind::Clear;
        e.key = AlarmKey::of(e.key.borehole, NoDataRule::kindName());
        e.sensor = 0;
        e.depthM = analysis::kUnknown;
        e.value = 61;
        e.limit = 60;
        e.comment = QStringLiteral("a report arrived");
    } else if (kind == 2) {
        e.kind = EventKind::Ack;
        e.operatorName = QStringLiteral("Li Wei");
        e.comment = QStringLiteral("seen; casing checked");
    }
    QProcessEnvironment base;
    base.insert(QStringLiteral("PATH"), QStringLiteral("/usr/bin:/bin"));
    base.insert(QStringLiteral("KELVOR_SENSOR"), QStringLiteral("stale")); // always replaced
    const QProcessEnvironment env = AlarmNotifier::environmentOf(e, base);
    QCOMPARE(env.value(QStringLiteral("PATH")), QStringLiteral("/usr/bin:/bin"));
    for (const QString& entry : expected) {
        const QString name = entry.section(u'=', 0, 0);
        QVERIFY2(env.contains(name), qPrintable(name));
        QCOMPARE(env.value(name), entry.section(u'=', 1));
    }
}

void TestAlarmNotifier::namesReachTheProgramAsData()
{
    QTemporaryDir dir;
    qputenv("KELVOR_TEST_OUT", dir.path().toLocal8Bit()); // the station's environment is passed on
    const QString program = script(dir, QStringLiteral("record.sh"), "env -0 > \"$KELVOR_TEST_OUT/env\"\n");
    AlarmNotifier notifier({program, 5000, 4, 100, {}});
    QSignalSpy finished(&notifier, &AlarmNotifier::finished);
    AlarmEvent e = levelEvent(kNastyDtu.arg(dir.path()));
    e.key.borehole.collector = QStringLiteral("C'12\"$HOME");
    e.key.borehole.channel = QStringLiteral("P\u00e9 001\u6d4b");
    e.operatorName = QStringLiteral("\u0000nul"); // an environment value cannot hold NUL
    notifier.notify(e);
    QVERIFY(finished.wait(5000));
    QVERIFY2(finished.front().front().toBool(), qPrintable(finished.front().at(1).toString()));
    const QMap<QString, QString> env = readEnv(dir.filePath(QStringLiteral("env")));
    QCOMPARE(env.value(QStringLiteral("KELVOR_DTU")), kNastyDtu.arg(dir.path()));
    QCOMPARE(env.value(QStringLiteral("KELVOR_COLLECTOR")), QStringLiteral("C'12\"$HOME"));
    QCOMPARE(env.value(QStringLiteral("KELVOR_CHANNEL")), QStringLiteral("P\u00e9 001\u6d4b"));
    QCOMPARE(env.value(QStringLiteral("KELVOR_OPERATOR")), QStringLiteral("\ufffdnul"));
    QCOMPARE(env.value(QStringLiteral("KELVOR_TEST_OUT")), dir.path());
    QVERIFY(!QFile::exists(dir.filePath(QStringLiteral("pwned"))));
    QVERIFY(!QFile::exists(dir.filePath(QStringLiteral("pwned2"))));
    QVERIFY(!QFile::exists(dir.filePath(QStringLiteral("out"))));
    QCOMPARE(notifier.succeededCount(), quint64(1));
}

void TestAlarmNotifier::secretsStayWithTheStation_data()
{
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
    const QByteArray value = "s3cret-" + variable.toLatin1();
    qputenv(variable.toLatin1().constData(), value);
    const QString program = script(dir, QStringLiteral("record.sh"), "env -0 > \"$KELVOR_TEST_OUT/env\"\n");
    AlarmNotifier notifier({program, 5000, 4, 100, {}});
    qunsetenv(variable.toLatin1().constData()); // what the station had when the notifier began
    QSignalSpy finished(&notifier, &AlarmNotifier::finished);
    notifier.notify(levelEvent());
    QVERIFY(finished.wait(5000));
    QVERIFY2(finished.front().front().toBool(), qPrintable(finished.front().at(1).toString()));
    const QMap<QString, QString> env = readEnv(dir.filePath(QStringLiteral("env")));
    QCOMPARE(env.value(QStringLiteral("KELVOR_TEST_OUT")), dir.path());
    QCOMPARE(env.value(variable), passedOn ? QString::fromLatin1(value) : QString());
    QCOMPARE(env.contains(variable), passedOn);
}

// The time-out is 30 s in the station; 300 ms here. The script's own child goes with it.
void TestAlarmNotifier::hangingProgramIsKilled()
{
    QTemporaryDir dir;
    qputenv("KELVOR_TEST_OUT", dir.path().toLocal8Bit());
    const QString program = script(dir, QStringLiteral("hang.sh"), "sleep 60 &\necho $! > \"$KELVOR_TEST_OUT/child\"\nwait\n");
    QStringList log;
    AlarmNotifier notifier({program, 300, 4, 100, [&log](const QString& line) { log << line; }});
    QSignalSpy finished(&notifier, &AlarmNotifier::finished);
    notifier.notify(levelEvent());
    QVERIFY(finished.wait(10000));
    QVERIFY(!finished.front().front().toBool());
    QVERIFY2(finished.front().at(1).toString().contains(QStringLiteral("killed after 0.3 s")),
             qPrintable(finished.front().at(1).toString()));
    QCOMPARE(notifier.timedOutCount(), quint64(1));
    QCOMPARE(notifier.failedCount(), quint64(1));
    QCOMPARE(notifier.running(), 0);
    QCOMPARE(log.size(), 1);
    QVERIFY(log.front().contains(QStringLiteral("raise alarm of C12 P001")));
    QFile child(dir.filePath(QStringLiteral("child")));
    QVERIFY(child.open(QIODevice::ReadOnly));
    const qint64 pid = child.readAll().trimmed().toLongLong();
    QVERIFY(pid > 0);
    QTRY_VERIFY_WITH_TIMEOUT(processGone(pid), 5000);
}

void TestAlarmNotifier::failuresAreCounted_data()
{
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
    const QString path = program.startsWith(u'/') ? program : script(dir, QStringLiteral("fail.sh"), program.toUtf8());
    AlarmNotifier notifier({path, 5000, 4, 100, {}});
    QSignalSpy finished(&notifier, &AlarmNotifier::finished);
    notifier.notify(levelEvent());
    notifier.notify(levelEvent()); // the station goes on, and so do the next events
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
    QTest::addColumn<int>("events"); // one runs at a time and one may wait: a third drops the second
    QTest::addColumn<QString>("ending");
    QTest::newRow("status") << QByteArray("exit 3\n") << 5000 << 1 << ": the program ended with status 3";
    QTest::newRow("killed") << QByteArray("sleep 5\n") << 300 << 1 << ": killed after 0.3 s";
    QTest::newRow("crashed") << QByteArray("kill -9 $$\n") << 5000 << 1 << ": the program crashed";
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
    const QString program = script(dir, QStringLiteral("fail.sh"), body);
    QStringList log;
    AlarmNotifier notifier({program, timeoutMs, 1, 1, [&log](const QString& line) { log << line; }});
    QSignalSpy finished(&notifier, &AlarmNotifier::finished);
    std::vector<AlarmEvent> sent;
    for (int i = 1; i <= events; ++i) {
        AlarmEvent e = levelEvent(QStringLiteral("D%1x"), i);
        e.key.borehole.collector = QStringLiteral("C%2");
        notifier.notify(e);
        sent.push_back(e);
    }
    QTRY_COMPARE_WITH_TIMEOUT(finished.size(), events, 10000);
    const AlarmEvent& failed = sent[events == 1 ? 0 : 1];
    QVERIFY2(!log.isEmpty(), "nothing logged");
    QCOMPARE(log.front(), QStringLiteral("alarm command: ") + eventText(failed) + ending);
    QVERIFY2(log.front().contains(QStringLiteral("of C%2 P001")) && log.front().contains(QStringLiteral("DTU D%1x")),
             qPrintable(log.front()));
}

// Five boreholes: their programs may run side by side, two at once here.
void TestAlarmNotifier::runningIsBounded()
{
    QTemporaryDir dir;
    qputenv("KELVOR_TEST_OUT", dir.path().toLocal8Bit());
    const QString program = script(dir, QStringLiteral("slow.sh"), "sleep 0.2\necho \"$KELVOR_VALUE\" >> \"$KELVOR_TEST_OUT/done\"\n");
    AlarmNotifier notifier({program, 5000, 2, 100, {}});
    int most = 0;
    connect(&notifier, &AlarmNotifier::finished, this, [&] { most = std::max(most, notifier.running() + 1); });
    for (int i = 1; i <= 5; ++i) {
        AlarmEvent e = levelEvent(QStringLiteral("D1"), i);
        e.key.borehole.channel = QStringLiteral("P00%1").arg(i);
        notifier.notify(e);
    }
    QCOMPARE(notifier.running(), 2); // started at once
    QCOMPARE(notifier.waiting(), 3); // the rest wait, in order
    QCOMPARE(notifier.startedCount(), quint64(2));
    QTRY_COMPARE_WITH_TIMEOUT(notifier.succeededCount(), quint64(5), 10000);
    QVERIFY(most <= 2);
    QFile done(dir.filePath(QStringLiteral("done")));
    QVERIFY(done.open(QIODevice::ReadOnly));
    QStringList values = QString::fromLatin1(done.readAll()).split(u'\n', Qt::SkipEmptyParts);
    values.sort(); // boreholes side by side finish in any order
    QCOMPARE(values, (QStringList{"1.000", "2.000", "3.000", "4.000", "5.000"}));
}

// One report raises alert, alarm and action of a borehole at once. The program of a lower
// level takes longer (a mail against a web hook); still the program hears of them in the
// order they happened, one after another, while another borehole's event runs beside them.
void TestAlarmNotifier::oneBoreholeInTheOrderOfItsEvents()
{
    QTemporaryDir dir;
    qputenv("KELVOR_TEST_OUT", dir.path().toLocal8Bit());
    const QString program = script(dir, QStringLiteral("record.sh"),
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
    QCOMPARE(notifier.running(), 2); // the first of P001, and P002 beside it
    QCOMPARE(notifier.waiting(), 2);
    QTRY_COMPARE_WITH_TIMEOUT(notifier.succeededCount(), quint64(4), 10000);
    QFile seen(dir.filePath(QStringLiteral("seen")));
    QVERIFY(seen.open(QIODevice::ReadOnly));
    QStringList p001 = QString::fromLatin1(seen.readAll()).split(u'\n', Qt::SkipEmptyParts);
    QVERIFY(p001.removeOne(QStringLiteral("P002 raise action")));
    QCOMPARE(p001, (QStringList{"P001 raise alert", "P001 raise alarm", "P001 raise action"}));
}

void TestAlarmNotifier::fullQueueDropsTheOldest()
{
    QTemporaryDir dir;
    const QString program = script(dir, QStringLiteral("slow.sh"), "sleep 0.2\n");
    QStringList log;
    AlarmNotifier notifier({program, 5000, 1, 1, [&log](const QString& line) { log << line; }});
    for (int i = 1; i <= 3; ++i)
        notifier.notify(levelEvent(QStringLiteral("D1"), i));
    QCOMPARE(notifier.running(), 1);
    QCOMPARE(notifier.waiting(), 1);
    QCOMPARE(notifier.droppedCount(), quint64(1));
    QVERIFY2(log.size() == 1 && log.front().contains(QStringLiteral("cum_x 2.000 mm")) && log.front().contains(QStringLiteral("dropped")),
             qPrintable(log.join(u'\n')));
    QTRY_COMPARE_WITH_TIMEOUT(notifier.succeededCount(), quint64(2), 5000);
}

// The program of an event is started by the report that raised it, before the next report.
void TestAlarmNotifier::startedByTheReportThatRaised()
{
    QTemporaryDir dir;
    const QString program = script(dir, QStringLiteral("ok.sh"), "exit 0\n");
    AlarmNotifier notifier({program, 5000, 4, 100, {}});
    test::Replay replay(test::levelsWith(R"("consecutive": 1, "levels": {"cum_x": {"alert": 1}})"));
    replay.engine.setNotifier(&notifier);
    replay.feedSteps(QStringLiteral("0 2"));
    QCOMPARE(notifier.startedCount(), quint64(1)); // no event loop has run
    QCOMPARE(notifier.running(), 1);
    QTRY_COMPARE_WITH_TIMEOUT(notifier.succeededCount(), quint64(1), 5000);
}

int main(int argc, char** argv)
{
    setenv("TZ", "XYZ-2", 1);
    tzset();
    QCoreApplication app(argc, argv);
    TestAlarmNotifier test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_alarm_notifier.moc"
