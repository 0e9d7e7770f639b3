// The nine command builders and the readers of the collector's replies.
#include "support/testsupport.h"

#include "protocol/builders.h"
#include "protocol/commands.h"
#include "protocol/replies.h"
#include "ui/messageicon.h"
#include "settings/paramfile.h"

#include <QtTest>

using namespace kelvor;
using namespace kelvor::test;

namespace {

// Checks the exact text of command frames built from the default parameter set, and the faults the
// builders report for bad address and calibration input. It also covers how a reply's status and
// code map to a message, and the readers that take values out of reply frames. Every builder call
// gets kNow, and head rebuilds the fixed header lines a built frame begins with, so expected texts
// can be compared whole. defaults parses the default parameter file afresh on each call, so a test
// that changes a set works on its own copy.
const QDateTime kNow(QDate(2026, 12, 14), QTime(16, 56, 7));

CollectorParameters defaults()
{
    CollectorParameters params;
    // The text passes through crlf before parsing, and ParseParameterText's return value is not
    // checked here.
    ParseParameterText(crlf(paramfile::defaultText()), params);
    return params;
}

// The channel name goes on the DATA FILE NAME line and the three-digit command on the CMD line.
// The DTU line is fixed at U001, which frames built from the default set must also carry.
QString head(const QString& channel, const QString& command)
{
    return "KM-INFORMATION\r\n" + channel + " = DATA FILE NAME\r\nU001 = DTU\r\n" + command
        + " = CMD\r\n14/12/2026 = DATE\r\n16:56 = TIME\r\n";
}

// The sensor block expected from either channel of the default set: addresses 1 to 32, each with
// length 15, comma-joined without spaces.
QString allSensors()
{
    QStringList addresses, lengths;
    for (int n = 1; n <= 32; ++n) {
        addresses << QString::number(n);
        lengths << "15";
    }
    return "32 = TOTAL\r\n" + addresses.join(',') + " = SENSOR\r\n" + lengths.join(',') + " = LENGTH\r\n";
}

// The interval and DTU lines come before both sections. Channel 1 lists sensors 5 and 6 with
// lengths 15 and 20; channel 2 has a count of 0 and empty lists.
const QString kConfig = QStringLiteral(
    "KM-INFORMATION\r\nP001 = DATA FILE NAME\r\nU007 = DTU\r\n806 = CMD\r\n14/12/2026 = DATE\r\n16:56 = TIME\r\n"
    "30 = INTERVAL\r\nCHANNEL1 SET\r\nP011 = DATA FILE NAME\r\n2 = TOTAL\r\n5,6 = SENSOR\r\n15,20 = LENGTH\r\n"
    "CHANNEL2 SET\r\nP012 = DATA FILE NAME\r\n0 = TOTAL\r\n = SENSOR\r\n = LENGTH\r\nEND\r\n");

} // namespace

class TestCommands : public QObject {
    Q_OBJECT
private slots:
    void framesForTheDefaultSet_data();
    void framesForTheDefaultSet();
    void sensorListsAndLengths();
    void noEnabledSensor();
    void addressInput_data();
    void addressInput();
    void calibrationInput_data();
    void calibrationInput();
    void outcomes_data();
    void outcomes();
    void configReply();
    void configReplyRefusals_data();
    void configReplyRefusals();
    void configReplyKeysInOtherPlaces();
    void addressReply_data();
    void addressReply();
    void collectorReply_data();
    void collectorReply();
};

void TestCommands::framesForTheDefaultSet_data()
{
    QTest::addColumn<CommandBuild>("built");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("code");
    const CollectorParameters p = defaults();
    // Channel 1 or 2 selects P001 or P002 from the default set.
    QTest::newRow("001") << build::setSensors(p, 1, kNow) << head("P001", "001") + allSensors() + "END\r\n" << "001 = CMD";
    QTest::newRow("002") << build::setSensors(p, 2, kNow) << head("P002", "002") + allSensors() + "END\r\n" << "002 = CMD";
    QTest::newRow("003") << build::setInterval(p, 1, kNow) << head("P001", "003") + "5 = INTERVAL\r\nEND\r\n" << "003 = CMD";
    // These commands carry no body; width 3 with fill 0 turns 4 into 004 for both the row name and
    // the CMD line.
    for (int command : {4, 5, 6, 15, 18}) {
        const QString number = QString("%1").arg(command, 3, 10, QChar('0'));
        QTest::newRow(qPrintable(number)) << build::plain(p, 1, command, kNow) << head("P001", number) + "END\r\n"
                                          << number + " = CMD";
    }
    // Both addresses are padded to three digits after S, so 1 and 12 become S001 and S012.
    QTest::newRow("016") << build::setAddress(p, 2, "1", "12", kNow)
                         << head("P002", "016") + "S001 = SNR\r\nS012 = NSNR\r\nEND\r\n" << "016 = CMD";
    // An empty value gets no line, and a lone full stop passes the calibration check.
    QTest::newRow("017 both") << build::calibrate(p, 1, "12.5", "25", kNow)
                              << head("P001", "017") + "12.5 = CVOL\r\n25 = CTMP\r\nEND\r\n" << "017 = CMD";
    QTest::newRow("017 voltage only") << build::calibrate(p, 1, "12.5", "", kNow)
                                      << head("P001", "017") + "12.5 = CVOL\r\nEND\r\n" << "017 = CMD";
    QTest::newRow("017 a full stop alone") << build::calibrate(p, 1, "", ".", kNow)
                                           << head("P001", "017") + ". = CTMP\r\nEND\r\n" << "017 = CMD";
}

void TestCommands::framesForTheDefaultSet()
{
    QFETCH(CommandBuild, built);
    QFETCH(QString, text);
    QFETCH(QString, code);
    QVERIFY(built.ok());
    QCOMPARE(built.text, text);
    QCOMPARE(built.commandCode, code);
}

void TestCommands::sensorListsAndLengths()
{
    CollectorParameters p = defaults();
    // Disables every slot first, so only the four assigned below decide the output.
    for (SensorSlot& slot : p.channels[0].sensors)
        slot.enabled = 0;
    // Each initialiser sets enabled, address and length in that order.
    p.channels[0].sensors[0] = {1, "11", "1500"};
    p.channels[0].sensors[2] = {1, "12", "2049"};
    p.channels[0].sensors[31] = {1, "13", "99"};
    p.channels[0].sensors[5] = {0, "99", "1550"};
    const QString text = build::setSensors(p, 1, kNow).text;
    // Only enabled slots appear, in slot order, so slot 5 is skipped. Lengths travel as whole
    // hundreds: 1500 becomes 15, 2049 becomes 20 and 99 becomes 0.
    QVERIFY(text.endsWith("3 = TOTAL\r\n11,12,13 = SENSOR\r\n15,20,0 = LENGTH\r\nEND\r\n"));
    // Slot 5 now lies between slots 2 and 31, so its length lands third in the list.
    p.channels[0].sensors[5].enabled = 1;
    QVERIFY(build::setSensors(p, 1, kNow).text.contains("15,20,15,0 = LENGTH")); // 1550 mm travels as 15
}

void TestCommands::noEnabledSensor()
{
    CollectorParameters p = defaults();
    for (SensorSlot& slot : p.channels[1].sensors)
        slot.enabled = 0;
    // With no enabled slot TOTAL is 0, and the SENSOR and LENGTH lines are still written, empty.
    QCOMPARE(build::setSensors(p, 2, kNow).text,
             head("P002", "002") + "0 = TOTAL\r\n = SENSOR\r\n = LENGTH\r\nEND\r\n");
}

void TestCommands::addressInput_data()
{
    QTest::addColumn<QString>("oldAddress");
    QTest::addColumn<QString>("newAddress");
    QTest::addColumn<QString>("fault");
    // 0 when the input is accepted, 1 for the old address, 2 for the new.
    QTest::addColumn<int>("field");
    QTest::addColumn<QString>("snr");
    QTest::newRow("1") << "1" << "2" << "" << 0 << "S001";
    QTest::newRow("999") << "999" << "2" << "" << 0 << "S999";
    // The length is checked on the text, so 0999 fails at four characters even though its value is
    // in range. abcd gets the length fault rather than the character fault.
    QTest::newRow("0999") << "0999" << "2" << "Pls input length less than 4" << 1 << "";
    QTest::newRow("1a") << "1a" << "2" << "input error" << 1 << "";
    QTest::newRow("empty old") << "" << "2" << "no input" << 1 << "";
    QTest::newRow("empty new") << "1" << "" << "no input" << 2 << "";
    QTest::newRow("long letters: length first") << "abcd" << "2" << "Pls input length less than 4" << 1 << "";
    QTest::newRow("new bad") << "7" << "-1" << "input error" << 2 << "";
}

void TestCommands::addressInput()
{
    QFETCH(QString, oldAddress);
    QFETCH(QString, newAddress);
    QFETCH(QString, fault);
    QFETCH(int, field);
    QFETCH(QString, snr);
    const CommandBuild b = build::setAddress(defaults(), 1, oldAddress, newAddress, kNow);
    QCOMPARE(b.fault, fault);
    QCOMPARE(b.faultInput, field);
    // A rejected input leaves the frame text empty.
    if (fault.isEmpty())
        QVERIFY(b.text.contains(snr + " = SNR\r\n"));
    else
        QVERIFY(b.text.isEmpty());
}

void TestCommands::calibrationInput_data()
{
    QTest::addColumn<QString>("voltage");
    QTest::addColumn<QString>("temperature");
    QTest::addColumn<int>("field"); // 0: accepted
    // Every rejection carries the message input error. With both inputs empty the fault falls on
    // the temperature; a bad voltage with an empty temperature faults the voltage.
    QTest::newRow("1.2.3 voltage") << "1.2.3" << "25" << 1;
    QTest::newRow("1.2.3 temperature") << "12" << "1.2.3" << 2;
    QTest::newRow("letter") << "12V" << "" << 1;
    QTest::newRow("minus") << "" << "-5" << 2;
    QTest::newRow("both empty") << "" << "" << 2;
    QTest::newRow("temperature only") << "" << "25" << 0;
}

void TestCommands::calibrationInput()
{
    QFETCH(QString, voltage);
    QFETCH(QString, temperature);
    QFETCH(int, field);
    const CommandBuild b = build::calibrate(defaults(), 1, voltage, temperature, kNow);
    QCOMPARE(b.faultInput, field);
    QCOMPARE(b.fault, field ? QString("input error") : QString());
}

void TestCommands::outcomes_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("message");
    QTest::addColumn<int>("icon");
    const int info = int(MessageIcon::Information), question = int(MessageIcon::Question);
    for (int code : {801, 802, 803, 804, 816, 817})
        QTest::newRow(qPrintable(QString::number(code))) << 801 << code << "Set success" << info;
    for (int code : {805, 806, 815, 818})
        QTest::newRow(qPrintable(QString::number(code))) << 801 << code << "Read OK" << info;
    for (int code : {905, 906, 915, 918})
        QTest::newRow(qPrintable(QString::number(code))) << 801 << code << "Read fail" << question;
    for (int code : {901, 902, 903, 904, 916, 917, 800, 807, 0, 1})
        QTest::newRow(qPrintable(QString::number(code))) << 801 << code << "Set fail" << question;
    QTest::newRow("time-out") << 1001 << 0 << "Time out" << question;
    QTest::newRow("server closed") << 1002 << 0 << "No connect" << question;
    QTest::newRow("DTU offline") << 1003 << 0 << "DTU offline" << question;
}

void TestCommands::outcomes()
{
    QFETCH(int, status);
    QFETCH(int, code);
    QFETCH(QString, message);
    QFETCH(int, icon);
    DtuRequest response;
    response.status = status;
    // Only status 801 rows get a reply frame, its code written as three digits, so 1 becomes 001.
    if (status == 801)
        response.text = head("P001", QString("%1").arg(code, 3, 10, QChar('0'))) + "END\r\n";
    // The result depends on status and reply together: status 1001 with no text gives Time out,
    // while status 801 with code 0 gives Set fail.
    const ReplyOutcome outcome = outcomeForCode(responseCode(response));
    QCOMPARE(outcome.message, message);
    // The icon column is used only here: succeeded must be true exactly for the Information rows.
    QCOMPARE(outcome.succeeded, icon == int(MessageIcon::Information));
}

void TestCommands::configReply()
{
    CollectorParameters p = defaults();
    p.channels[0].sensors[2].address = "kept";
    QVERIFY(ReadConfigReply(kConfig, p));
    // The single interval and DTU values are copied into both channels.
    for (const ChannelParameters& ch : p.channels) {
        QCOMPARE(ch.collectorName, QString("U007"));
        QCOMPARE(ch.intervalTime, QString("30"));
    }
    const ChannelParameters& ch1 = p.channels[0];
    QCOMPARE(ch1.channelName, QString("P011"));
    QCOMPARE(ch1.sensorTotal, QString("2"));
    QCOMPARE(ch1.sensors[0].enabled, 1);
    QCOMPARE(ch1.sensors[0].address, QString("5"));
    // Lengths come back multiplied by 100: 15 becomes 1500 and 20 becomes 2000.
    QCOMPARE(ch1.sensors[0].length, QString("1500"));
    QCOMPARE(ch1.sensors[1].address, QString("6"));
    QCOMPARE(ch1.sensors[1].length, QString("2000"));
    QCOMPARE(ch1.sensors[2].enabled, 0);
    QCOMPARE(ch1.sensors[2].address, QString("kept")); // disabled slots keep what they held
    QCOMPARE(ch1.sensors[2].length, QString("1500"));
    QCOMPARE(p.channels[1].channelName, QString("P012"));
    for (const SensorSlot& slot : p.channels[1].sensors)
        QCOMPARE(slot.enabled, 0); // a count of 0 disables the whole channel
}

void TestCommands::configReplyRefusals_data()
{
    QTest::addColumn<QString>("text");
    QTest::newRow("no header") << QString(kConfig).remove("KM-INFORMATION");
    QTest::newRow("no END") << QString(kConfig).remove("END");
    QTest::newRow("count 33") << QString(kConfig).replace("2 = TOTAL", "33 = TOTAL");
    QTest::newRow("count -1") << QString(kConfig).replace("2 = TOTAL", "-1 = TOTAL");
    QTest::newRow("count huge") << QString(kConfig).replace("2 = TOTAL", "99999999999 = TOTAL");
    QTest::newRow("addresses short") << QString(kConfig).replace("2 = TOTAL", "3 = TOTAL");
    QTest::newRow("lengths short") << QString(kConfig).replace("15,20 = LENGTH", "15 = LENGTH");
    QTest::newRow("empty lists") << QString(kConfig).replace("0 = TOTAL", "1 = TOTAL");
    QTest::newRow("no channel 1 section") << QString(kConfig).replace("CHANNEL1 SET", "CHANNEL-1");
    QTest::newRow("no channel 2 section") << QString(kConfig).replace("CHANNEL2 SET", "CHANNEL-2");
    // Swaps the two section lines through a placeholder, so the second replacement does not undo
    // the first.
    QTest::newRow("sections swapped") << QString(kConfig).replace("CHANNEL1 SET", "CHANNEL#").replace("CHANNEL2 SET", "CHANNEL1 SET").replace("CHANNEL#", "CHANNEL2 SET");
}

void TestCommands::configReplyRefusals()
{
    QFETCH(QString, text);
    CollectorParameters p = defaults();
    // Formatting the whole set before and after shows that a refused reply writes nothing, not
    // even fields read before the fault.
    const QString before = FormatParameterText(p);
    QVERIFY(!ReadConfigReply(text, p));
    QCOMPARE(FormatParameterText(p), before);
    // The default set's count is empty, so this confirms channel 1's count of 2 was not stored.
    QVERIFY(p.channels[0].sensorTotal.isEmpty());
}

void TestCommands::configReplyKeysInOtherPlaces()
{
    CollectorParameters p = defaults();
    // Repeated keys: the first counts. A count that is not a number reads as 0. Characters
    // above 255 pass through.
    QString text = kConfig;
    text.replace("30 = INTERVAL\r\n", "30 = INTERVAL\r\n40 = INTERVAL\r\nU999 = DTU\r\n");
    text.replace("P012 = DATA FILE NAME\r\n0 = TOTAL", QStringLiteral("测点 = DATA FILE NAME\r\nmany = TOTAL"));
    QVERIFY(ReadConfigReply(text, p));
    QCOMPARE(p.channels[1].intervalTime, QString("30"));
    QCOMPARE(p.channels[1].collectorName, QString("U007"));
    QCOMPARE(p.channels[1].channelName, QStringLiteral("测点"));
    // The count keeps its raw text even though it reads as 0.
    QCOMPARE(p.channels[1].sensorTotal, QString("many"));
}

void TestCommands::addressReply_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("read");
    QTest::addColumn<QString>("address");
    // The leading S is dropped, leaving the digits as written.
    QTest::newRow("S012") << head("P001", "815") + "S012 = SNR\r\nEND\r\n" << true << "012";
    QTest::newRow("no S") << head("P001", "815") + "7 = SNR\r\nEND\r\n" << true << "TIME\r\n7";
    // Without an SNR line the reader returns no value.
    QTest::newRow("no SNR") << head("P001", "815") + "END\r\n" << false << "";
}

void TestCommands::addressReply()
{
    QFETCH(QString, text);
    QFETCH(bool, read);
    QFETCH(QString, address);
    const std::optional<QString> got = readAddressReply(text);
    QCOMPARE(got.has_value(), read);
    if (read)
        QCOMPARE(*got, address);
}

void TestCommands::collectorReply_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("read");
    QTest::addColumn<QString>("voltage");
    QTest::addColumn<QString>("temperature");
    QTest::newRow("values") << head("P001", "818") + "12.3 = VOL\r\n25 = TMP\r\nEND\r\n" << true << "12.3" << "25";
    // Both VOL and TMP lines are needed; a reply with only one of them yields nothing.
    QTest::newRow("no TMP") << head("P001", "818") + "12.3 = VOL\r\nEND\r\n" << false << "" << "";
    QTest::newRow("no VOL") << head("P001", "818") + "25 = TMP\r\nEND\r\n" << false << "" << "";
}

void TestCommands::collectorReply()
{
    QFETCH(QString, text);
    QFETCH(bool, read);
    QFETCH(QString, voltage);
    QFETCH(QString, temperature);
    const std::optional<CollectorReading> got = readCollectorReply(text);
    QCOMPARE(got.has_value(), read);
    if (read) {
        QCOMPARE(got->voltage, voltage);
        QCOMPARE(got->temperature, temperature);
    }
}

QTEST_APPLESS_MAIN(TestCommands)
#include "test_commands.moc"
