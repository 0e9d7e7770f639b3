// The nine command buttons end to end: settings dialog, main window, a real loopback DTU
// playing the collector, and the outcome shown to the operator.
#include "support/windowtesting.h"

#include "ui/controls.h"
#include "protocol/builders.h"
#include "protocol/frame.h"
#include "app/dialog_dtu_set.h"
#include "settings/paramfile.h"

#include <QAccessible>
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QtTest>

using namespace kelvor;
using namespace kelvor::test;
using Dlg = CDialog_DTU_SET;

namespace {

// A collector behind a DTU: registers, keeps every command frame it receives, and answers
// each with the reply the test chose (nothing for a silent collector).
class FakeCollector {
public:
    // Registers as U001 (or the given name) as soon as it is built. Only after that does it route
    // incoming bytes to onBytes, so the station's traffic reaches the reply logic.
    FakeCollector(quint16 port, const QByteArray& name)
        : m_dtu(port)
    {
        m_dtu.registerName(name);
        m_dtu.onBytes = [this](const QByteArray& bytes) { onBytes(bytes); };
    }
    // The lines after TIME of the reply to a command, by command number; null: no reply.
    std::function<std::optional<QByteArray>(int command, int& code)> answer = [](int, int&) {
        return std::optional<QByteArray>(QByteArray());
    };
    // Each complete command frame, as Latin-1 text and in arrival order, including frames that got
    // no reply; tests check its size and content.
    QStringList received;
    DtuClient& dtu() { return m_dtu; }

private:
    // Bytes may arrive split across calls, so they collect in m_buffer and each loop pass cuts one
    // whole frame. The cut runs up to and including the 5 bytes of "END\r\n". Example: END at
    // index 10 gives a 15-byte frame, and any bytes after it wait for the next call.
    void onBytes(const QByteArray& bytes)
    {
        m_buffer += bytes;
        qsizetype end;
        while ((end = m_buffer.indexOf("END\r\n")) >= 0) {
            const QByteArray frame = m_buffer.left(end + 5);
            m_buffer.remove(0, end + 5);
            received.append(QString::fromLatin1(frame));
            const int command = frame::readReplyCode(QString::fromLatin1(frame));
            // The default reply code is 800 plus the command, so command 6 is answered with 806.
            // The answer callback may overwrite it through the reference, as failureCodes does
            // with 900 + command.
            int code = 800 + command;
            const std::optional<QByteArray> body = answer(command, code);
            // A null answer leaves the frame recorded but unanswered, which is how the tests make
            // a silent collector.
            if (!body)
                continue;
            m_dtu.send(replyFrame(code, *body));
        }
    }
    DtuClient m_dtu;
    QByteArray m_buffer;
};

// Canned reply bodies for commands 6, 15 and 18; every other command gets an empty body. The 006
// body lists two sensors (addresses 5,6; lengths 15,20) on channel 1 and one on channel 2.
QByteArray replyBody(int command)
{
    switch (command) {
    case 6:
        return "9 = INTERVAL\r\nCHANNEL1 SET\r\nP021 = DATA FILE NAME\r\n2 = TOTAL\r\n5,6 = SENSOR\r\n15,20 = LENGTH\r\n"
               "CHANNEL2 SET\r\nP022 = DATA FILE NAME\r\n1 = TOTAL\r\n9 = SENSOR\r\n3 = LENGTH\r\n";
    case 15:
        return "S012 = SNR\r\n";
    case 18:
        return "12.3 = VOL\r\n25 = TMP\r\n";
    default:
        return {};
    }
}

// A station with its server open, a collector "U001" connected and the settings dialog open.
struct Bench : StationFixture {
    // Order matters: the server opens, the collector connects, and the station is given up to 5 s
    // to know U001 by name. Only then is the dialog opened, so the tests can expect U001 as its
    // selected DTU. The wait's result is ignored, and a missed connection shows up in later
    // checks.
    Bench()
    {
        port = openServer();
        collector = std::make_unique<FakeCollector>(port, "U001");
        (void)QTest::qWaitFor([&] { return station().server().findConnectionByName("U001") != nullptr; }, 5000);
        dlg().OnCollectorParameter();
        d = dlg().settingsDialog();
        collector->answer = [](int command, int&) { return std::optional<QByteArray>(replyBody(command)); };
    }
    QPushButton* button(int id) { return control<QPushButton>(d, id); }
    // True only if every command button's enabled state equals the argument. It is used both ways:
    // false right after a click while a reply is awaited, true once the outcome is shown.
    bool commandButtonsEnabled(bool enabled)
    {
        for (int id : Dlg::kCommandButtons) {
            if (button(id)->isEnabled() != enabled)
                return false;
        }
        return true;
    }
    QLineEdit* field(int id) { return control<QLineEdit>(d, id); }
    quint16 port = 0;
    std::unique_ptr<FakeCollector> collector;
    Dlg* d = nullptr;
};

} // namespace

// QtTest runs each private slot in declaration order, and each _data slot feeds the test of the
// same name one row at a time.
class TestCommandsStation : public QObject {
    Q_OBJECT
private slots:
    void eachButtonSendsItsFrame_data();
    void eachButtonSendsItsFrame();
    void readConfigFillsTheGrid();
    void channelButtonsSayTheirNames_data();
    void channelButtonsSayTheirNames();
    void failureCodes_data();
    void failureCodes();
    void malformedReadingsAreNeverOk_data();
    void malformedReadingsAreNeverOk();
    void silentCollectorTimesOutThenLateReplyCounts();
    void closedServerAndUnknownDtu();
    void refusedInputSendsNothing();
    void repliesWhileHiddenOrClosed();
};

void TestCommandsStation::eachButtonSendsItsFrame_data()
{
    QTest::addColumn<int>("button");
    QTest::addColumn<int>("channel");
    QTest::addColumn<int>("command");
    QTest::addColumn<QString>("message");
    // Both rows press the same button; the chosen channel decides whether command 1 or 2 is sent.
    QTest::newRow("Set P001") << int(Dlg::IDC_SET_SENSORS) << 1 << 1 << "Set success";
    QTest::newRow("Set P002") << int(Dlg::IDC_SET_SENSORS) << 2 << 2 << "Set success";
    QTest::newRow("Time Set") << int(Dlg::IDC_TIME_SET) << 1 << 3 << "Set success";
    QTest::newRow("RTC Set") << int(Dlg::IDC_RTC_SET) << 1 << 4 << "Set success";
    QTest::newRow("Read Data") << int(Dlg::IDC_READ_DATA) << 1 << 5 << "Read OK";
    QTest::newRow("Read config") << int(Dlg::IDC_READ_CONFIG) << 2 << 6 << "Read OK";
    QTest::newRow("Read address") << int(Dlg::IDC_READ_ADDRESS) << 1 << 15 << "Read OK";
    QTest::newRow("Set address") << int(Dlg::IDC_SET_ADDRESS) << 1 << 16 << "Set success";
    QTest::newRow("Calib") << int(Dlg::IDC_CALIBRATE) << 1 << 17 << "Set success";
    QTest::newRow("Read collector") << int(Dlg::IDC_READ_COLLECTOR) << 1 << 18 << "Read OK";
}

void TestCommandsStation::eachButtonSendsItsFrame()
{
    QFETCH(int, button);
    QFETCH(int, channel);
    QFETCH(int, command);
    QFETCH(QString, message);
    Bench b;
    QVERIFY(b.d);
    QCOMPARE(control<QComboBox>(b.d, Dlg::IDC_DTU)->currentText(), QString("U001"));
    if (channel == 2)
        control<QRadioButton>(b.d, Dlg::IDC_CHANNEL2)->click();
    // Every row fills the address and calibration fields, so commands 16 and 17 have input to
    // send.
    b.field(Dlg::IDC_OLD_ADDRESS)->setText("1");
    b.field(Dlg::IDC_NEW_ADDRESS)->setText("2");
    b.field(Dlg::IDC_VOLTAGE)->setText("12.5");
    b.field(Dlg::IDC_TEMPERATURE)->setText("25");

    b.button(button)->click();
    // Checked right after the synchronous click, before any reply can arrive: the buttons are
    // locked while the station waits.
    QVERIFY(b.commandButtonsEnabled(false));
    QTRY_COMPARE(b.desktop.texts(), QStringList{message});
    QVERIFY(b.commandButtonsEnabled(true));
    // Exactly one frame per press, so no command is sent twice.
    QCOMPARE(b.collector->received.size(), 1);

    // The collector got exactly what the builder makes of the same parameters and time.
    const CollectorParameters& p = b.d->parameters();
    // Builds the frame the dialog should have sent, from the dialog's own parameters and the
    // fixture's fixed time b.now; this only works if both sides use the same clock value.
    CommandBuild expected;
    switch (command) {
    case 1:
    case 2: expected = build::setSensors(p, channel, b.now); break;
    case 3: expected = build::setInterval(p, channel, b.now); break;
    case 16: expected = build::setAddress(p, channel, "1", "2", b.now); break;
    case 17: expected = build::calibrate(p, channel, "12.5", "25", b.now); break;
    default: expected = build::plain(p, channel, command, b.now); break;
    }
    if (command != 6) // the reply to 006 changes the parameters it was built from
        QCOMPARE(b.collector->received.front(), expected.text);
    // The command number is still readable from the 006 frame even though its full text is not
    // compared.
    QCOMPARE(frame::readReplyCode(b.collector->received.front()), command);
    // The 815 body "S012 = SNR" replaces the "1" typed earlier with "012".
    if (command == 15)
        QCOMPARE(b.field(Dlg::IDC_OLD_ADDRESS)->text(), QString("012"));
    // The 818 body overwrites the typed 12.5 with 12.3.
    if (command == 18) {
        QCOMPARE(b.field(Dlg::IDC_VOLTAGE)->text(), QString("12.3"));
        QCOMPARE(b.field(Dlg::IDC_TEMPERATURE)->text(), QString("25"));
    }
}

void TestCommandsStation::readConfigFillsTheGrid()
{
    Bench b;
    b.button(Dlg::IDC_READ_CONFIG)->click();
    QTRY_COMPARE(b.desktop.texts(), QStringList{"Read OK"});
    const CollectorParameters& p = b.d->parameters();
    QCOMPARE(p.channel(1).channelName, QString("P021"));
    QCOMPARE(p.channel(2).sensors[0].length, QString("300"));
    QCOMPARE(control<QRadioButton>(b.d, Dlg::IDC_CHANNEL2)->text(), QString("P022"));
    QCOMPARE(control<QLineEdit>(b.d, kSensorAddressIds[1])->text(), QString("6"));
    QCOMPARE(control<QLineEdit>(b.d, kSensorLengthIds[1])->text(), QString("2.0m"));
    // Channel 1 has TOTAL 2, so the third sensor's box is left unchecked.
    QVERIFY(!control<QCheckBox>(b.d, kSensorCheckIds[2])->isChecked());
    QCOMPARE(b.field(Dlg::IDC_INTERVAL)->text(), QString("9"));
    QCOMPARE(b.field(Dlg::IDC_COLLECTOR_NAME)->text(), QString("U001"));
}

void TestCommandsStation::channelButtonsSayTheirNames_data()
{
    QTest::addColumn<QString>("step");
    QTest::addColumn<QStringList>("said"); // by a screen reader for channel 1 and 2
    QTest::newRow("as opened") << "" << QStringList{"Channel 1: P001", "Channel 2: P002"};
    QTest::newRow("after a Read") << "read" << QStringList{"Channel 1: P021", "Channel 2: P022"};
    QTest::newRow("after a rename") << "rename" << QStringList{"Channel 1: P001", "Channel 2: P077"};
}

// The buttons show the channels' names, which change: a screen reader says them too.
void TestCommandsStation::channelButtonsSayTheirNames()
{
    QFETCH(QString, step);
    QFETCH(QStringList, said);
    Bench b;
    if (step == "read") {
        b.button(Dlg::IDC_READ_CONFIG)->click();
        QTRY_COMPARE(b.desktop.texts(), QStringList{"Read OK"});
    } else if (step == "rename") {
        control<QRadioButton>(b.d, Dlg::IDC_CHANNEL2)->click();
        b.field(Dlg::IDC_CHANNEL_NAME)->setText("P077");
        // setText does not move focus, so the focus-loss handler is called directly to commit the
        // new name.
        b.d->OnChannelNameKillFocus();
    }
    QStringList got;
    for (int id : {Dlg::IDC_CHANNEL1, Dlg::IDC_CHANNEL2}) {
        auto* radio = control<QRadioButton>(b.d, id);
        got << QAccessible::queryAccessibleInterface(radio)->text(QAccessible::Name);
        // The spoken name must end with the radio's visible text, so both stay in step after each
        // change.
        QVERIFY2(got.constLast().endsWith(": " + radio->text()), qPrintable(got.constLast()));
    }
    QCOMPARE(got, said);
}

void TestCommandsStation::failureCodes_data()
{
    QTest::addColumn<int>("button");
    QTest::addColumn<QString>("message");
    QTest::newRow("906") << int(Dlg::IDC_READ_CONFIG) << "Read fail";
    QTest::newRow("918") << int(Dlg::IDC_READ_COLLECTOR) << "Read fail";
    QTest::newRow("901") << int(Dlg::IDC_SET_SENSORS) << "Set fail";
    QTest::newRow("904") << int(Dlg::IDC_RTC_SET) << "Set fail";
}

void TestCommandsStation::failureCodes()
{
    QFETCH(int, button);
    QFETCH(QString, message);
    Bench b;
    // Every command gets a 9xx code with an empty body; the outcome is a fail message with a
    // Question icon, and the buttons are unlocked again.
    b.collector->answer = [](int command, int& code) {
        code = 900 + command;
        return std::optional<QByteArray>(QByteArray());
    };
    b.button(button)->click();
    QTRY_COMPARE(b.desktop.texts(), QStringList{message});
    QCOMPARE(b.desktop.messages.front().icon, MessageIcon::Question);
    QVERIFY(b.commandButtonsEnabled(true));
}

void TestCommandsStation::malformedReadingsAreNeverOk_data()
{
    QTest::addColumn<int>("button");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("message");
    QTest::newRow("806 count above 32") << int(Dlg::IDC_READ_CONFIG)
                                        << QByteArray(replyBody(6)).replace("2 = TOTAL", "40 = TOTAL") << "Set fail";
    QTest::newRow("806 lists too short") << int(Dlg::IDC_READ_CONFIG)
                                         << QByteArray(replyBody(6)).replace("2 = TOTAL", "3 = TOTAL") << "Set fail";
    QTest::newRow("815 without SNR") << int(Dlg::IDC_READ_ADDRESS) << QByteArray("12 = ADDR\r\n") << "return error";
    QTest::newRow("818 without TMP") << int(Dlg::IDC_READ_COLLECTOR) << QByteArray("12.3 = VOL\r\n") << "return error";
}

void TestCommandsStation::malformedReadingsAreNeverOk()
{
    QFETCH(int, button);
    QFETCH(QByteArray, body);
    QFETCH(QString, message);
    Bench b;
    // Sentinel texts and a parameter snapshot that a rejected reply must leave untouched.
    b.field(Dlg::IDC_OLD_ADDRESS)->setText("old");
    b.field(Dlg::IDC_VOLTAGE)->setText("v");
    const QString before = FormatParameterText(b.d->parameters());
    // Captures body by reference, which is valid because the collector lives in b within this
    // scope.
    b.collector->answer = [&](int, int&) { return std::optional<QByteArray>(body); };
    b.button(button)->click();
    QTRY_COMPARE(b.desktop.texts(), QStringList{message});
    // Waits a little longer so that a second message after the failure would be caught.
    QTest::qWait(50);
    QCOMPARE(b.desktop.texts(), QStringList{message}); // and no "Read OK" after it
    QCOMPARE(FormatParameterText(b.d->parameters()), before);
    QCOMPARE(b.field(Dlg::IDC_OLD_ADDRESS)->text(), QString("old"));
    QCOMPARE(b.field(Dlg::IDC_VOLTAGE)->text(), QString("v"));
    QVERIFY(b.commandButtonsEnabled(true));
}

void TestCommandsStation::silentCollectorTimesOutThenLateReplyCounts()
{
    Bench b;
    b.collector->answer = [](int, int&) { return std::optional<QByteArray>(); };
    b.button(Dlg::IDC_READ_DATA)->click();
    QTRY_COMPARE(b.desktop.texts(), QStringList{"Time out"});
    QCOMPARE(b.desktop.messages.front().icon, MessageIcon::Question);
    QVERIFY(b.commandButtonsEnabled(true));
    // A reply written by hand after the timeout; the station still shows it as Read OK.
    b.collector->dtu().send("KM-INFORMATION\r\nP001 = DATA FILE NAME\r\nU001 = DTU\r\n805 = CMD\r\nEND\r\n");
    QTRY_COMPARE(b.desktop.texts(), (QStringList{"Time out", "Read OK"}));
}

void TestCommandsStation::closedServerAndUnknownDtu()
{
    Bench b;
    // The dialog's DTU list still names U001, so the press reaches the station and gets "DTU
    // offline".
    b.collector->dtu().socket().disconnectFromHost(); // the DTU in the list goes offline
    QTRY_COMPARE(b.station().connectionCount(), 0);
    b.button(Dlg::IDC_READ_DATA)->click();
    QTRY_COMPARE(b.desktop.texts(), QStringList{"DTU offline"});
    // Closes the server, which turns the next press into "No connect" instead of "DTU offline".
    b.dlg().OnOpenCloseServer();
    b.button(Dlg::IDC_READ_DATA)->click();
    QTRY_COMPARE(b.desktop.texts(), (QStringList{"DTU offline", "No connect"}));
    QVERIFY(b.commandButtonsEnabled(true));
}

void TestCommandsStation::refusedInputSendsNothing()
{
    Bench b;
    b.field(Dlg::IDC_OLD_ADDRESS)->setText("7");
    b.field(Dlg::IDC_NEW_ADDRESS)->setText("");
    b.button(Dlg::IDC_SET_ADDRESS)->click();
    // No QTRY here: the refusal is shown during the click itself, before anything is sent.
    QCOMPARE(b.desktop.texts(), QStringList{"no input"});
    QCOMPARE(b.desktop.messages.front().icon, MessageIcon::Warning);
    // Index 3 is the fourth sensor, hence "NO.4" in the message. The failing commit stops Time Set
    // before any frame is built.
    control<QLineEdit>(b.d, kSensorLengthIds[3])->setText("bad");
    b.button(Dlg::IDC_TIME_SET)->click(); // the commit fails first
    QCOMPARE(b.desktop.texts().constLast(), QString("NO.4 input length error!"));
    QVERIFY(b.commandButtonsEnabled(true));
    // A short wait lets any stray frame reach the collector before the check that none was sent.
    QTest::qWait(50);
    QVERIFY(b.collector->received.isEmpty());
    QVERIFY(!b.station().isWaitingForReply());
}

void TestCommandsStation::repliesWhileHiddenOrClosed()
{
    Bench b;
    b.collector->answer = [](int, int&) { return std::optional<QByteArray>(); };
    b.button(Dlg::IDC_READ_DATA)->click();
    // OnOK only hides the dialog, and the timeout of the pending Read Data still produces "Time
    // out".
    b.d->OnOK(); // hidden, still there: the outcome is shown all the same
    QTRY_COMPARE(b.desktop.texts(), QStringList{"Time out"});
    b.button(Dlg::IDC_READ_DATA)->click();
    b.d->OnCancel();
    // Twice the reply timeout, so a timeout for the second press would already have fired had it
    // still been pending.
    QTest::qWait(2 * b.station().config().replyTimeoutMs);
    b.collector->dtu().send("KM-INFORMATION\r\n805 = CMD\r\nEND\r\n");
    QTest::qWait(100);
    // Neither a second "Time out" nor a "Read OK" for the late 805 appears once the dialog is
    // cancelled.
    QCOMPARE(b.desktop.texts(), QStringList{"Time out"}); // a closed dialog hears nothing
    QVERIFY(!b.station().isWaitingForReply());
}

QTEST_MAIN(TestCommandsStation)
#include "test_commands_station.moc"
