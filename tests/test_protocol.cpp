// Information frames: composing commands, reading codes and values, the decimal reader.
#include "platform/decimal.h"
#include "protocol/frame.h"

#include <QtTest>

#include <limits>

using namespace kelvor;

// Each pair of slots is data driven: the _data slot fills a table whose rows carry named columns,
// and QtTest then runs the matching slot once per row, fetching those columns by name and
// comparing one call's result with the expected value.
class TestProtocol : public QObject {
    Q_OBJECT
private slots:
    void readDecimal_data();
    void readDecimal();
    void composeCommand_data();
    void composeCommand();
    void replyCode_data();
    void replyCode();
    void valueByKey_data();
    void valueByKey();
    void lineValue_data();
    void lineValue();
    void lineCursorTakesOnlyWholeLines();
    void findMarker_data();
    void findMarker();
};

// The rows lay down the reader's rules: white space (including CR and LF) is skipped first, then
// at most one sign, then digits up to the first non-digit; text without digits yields 0, and
// values beyond int are clamped.
void TestProtocol::readDecimal_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("value");
    QTest::newRow("plain") << "5" << 5;
    QTest::newRow("leading zeros") << "007" << 7;
    QTest::newRow("blanks and tabs") << " \t 42" << 42;
    QTest::newRow("line ends are white space") << "\r\n6" << 6;
    QTest::newRow("minus") << "-12" << -12;
    QTest::newRow("plus") << "+7x" << 7;
    QTest::newRow("stops at non-digit") << "5 word" << 5;
    QTest::newRow("inner blank stops") << " 1 2 " << 1;
    QTest::newRow("no digits") << "abc" << 0;
    QTest::newRow("empty") << "" << 0;
    QTest::newRow("sign alone") << "-" << 0;
    QTest::newRow("two signs") << "--5" << 0;
    // A blank is accepted only before the sign, so "- 5" has no digits after the sign and yields
    // 0.
    QTest::newRow("blank after sign") << "- 5" << 0;
    // 4294967297 is 2^32 + 1, which would read as 1 if the value wrapped at 32 bits; the expected
    // int maximum shows that it is clamped instead.
    QTest::newRow("too large stays large") << "4294967297" << std::numeric_limits<int>::max();
    QTest::newRow("too small stays small") << "-99999999999999999999" << std::numeric_limits<int>::min();
    // The magnitude of int's minimum is one more than int's maximum, so this row checks that the
    // exact minimum comes back unchanged.
    QTest::newRow("int min") << "-2147483648" << std::numeric_limits<int>::min();
}

void TestProtocol::readDecimal()
{
    QFETCH(QString, text);
    QFETCH(int, value);
    QCOMPARE(kelvor::readDecimal(text), value);
}

// The expected frames show the layout: a KM-INFORMATION header, channel, collector, the command
// padded to three digits, date as dd/MM/yyyy, time as HH:mm, the body lines, then END, each line
// ending in CRLF.
void TestProtocol::composeCommand_data()
{
    QTest::addColumn<QString>("channel");
    QTest::addColumn<QString>("collector");
    QTest::addColumn<int>("command");
    QTest::addColumn<QDateTime>("now");
    QTest::addColumn<QStringList>("body");
    QTest::addColumn<QString>("text");

    QTest::newRow("003 example")
        << "P001" << "U001" << 3 << QDateTime(QDate(2026, 12, 14), QTime(16, 56, 40))
        << QStringList{"5 = INTERVAL"}
        << "KM-INFORMATION\r\nP001 = DATA FILE NAME\r\nU001 = DTU\r\n003 = CMD\r\n"
           "14/12/2026 = DATE\r\n16:56 = TIME\r\n5 = INTERVAL\r\nEND\r\n";
    // Empty names still produce their " = ..." lines; 18 becomes "018", and 09:05:59 becomes
    // "09:05" because seconds are cut, not rounded.
    QTest::newRow("empty names, 09:05")
        << "" << "" << 18 << QDateTime(QDate(2026, 2, 3), QTime(9, 5, 59)) << QStringList{}
        << "KM-INFORMATION\r\n = DATA FILE NAME\r\n = DTU\r\n018 = CMD\r\n"
           "03/02/2026 = DATE\r\n09:05 = TIME\r\nEND\r\n";
}

void TestProtocol::composeCommand()
{
    QFETCH(QString, channel);
    QFETCH(QString, collector);
    QFETCH(int, command);
    QFETCH(QDateTime, now);
    QFETCH(QStringList, body);
    QFETCH(QString, text);
    QCOMPARE(frame::composeCommand(channel, collector, command, now, body), text);
}

// The code is the value of the first "= CMD" line, read from at most three characters before it
// and passed to the decimal reader.
void TestProtocol::replyCode_data()
{
    QTest::addColumn<QString>("frame");
    QTest::addColumn<int>("code");
    QTest::newRow("806") << "KM-INFORMATION\r\nP001 = DATA FILE NAME\r\nU001 = DTU\r\n806 = CMD\r\nEND\r\n" << 806;
    QTest::newRow("no cmd") << "KM-INFORMATION\r\nEND\r\n" << 0;
    QTest::newRow("first cmd counts") << "905 = CMD\r\n801 = CMD\r\n" << 905;
    QTest::newRow("short value with line end") << "X\r\n6 = CMD\r\n" << 6;
    QTest::newRow("at text start") << "12 = CMD" << 12;
    // "1806" yields 806 because only the three characters before " = CMD" are taken.
    QTest::newRow("only three characters") << "1806 = CMD" << 806;
    QTest::newRow("not a number") << "abc = CMD" << 0;
    QTest::newRow("signed") << "-12 = CMD" << -12;
}

void TestProtocol::replyCode()
{
    QFETCH(QString, frame);
    QFETCH(int, code);
    QCOMPARE(frame::readReplyCode(frame), code);
}

// The value of the first line whose key matches is returned; a missing key and an empty value both
// give an empty string.
void TestProtocol::valueByKey_data()
{
    QTest::addColumn<QString>("frame");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("value");
    const QString reply = "KM-INFORMATION\r\nP001 = DATA FILE NAME\r\nU001 = DTU\r\n818 = CMD\r\n"
                          "12.3 = VOL\r\n25 = TMP\r\n26 = TMP\r\nEND\r\n";
    QTest::newRow("value") << reply << "VOL" << "12.3";
    QTest::newRow("first occurrence") << reply << "TMP" << "25";
    QTest::newRow("missing") << reply << "SNR" << "";
    QTest::newRow("first line") << "U9 = DTU\r\n" << "DTU" << "U9";
    QTest::newRow("empty value") << "A\r\n = DTU\r\n" << "DTU" << "";
}

void TestProtocol::valueByKey()
{
    QFETCH(QString, frame);
    QFETCH(QString, key);
    QFETCH(QString, value);
    QCOMPARE(frame::readValue(frame, key), value);
}

// The value is everything before the character that precedes the first '='; that is why "P001=
// ..." yields "P00", and why '=' at position 0 or 1 yields an empty value.
void TestProtocol::lineValue_data()
{
    QTest::addColumn<QString>("line");
    QTest::addColumn<QString>("value");
    QTest::newRow("date") << "17/12/01 = DATE" << "17/12/01";
    QTest::newRow("no blank before =") << "P001= DATA FILE NAME" << "P00";
    QTest::newRow("leading blanks stay") << "  5 = TOTAL" << "  5";
    QTest::newRow("= first") << "=abc" << "";
    QTest::newRow("= second") << "a=b" << "";
    QTest::newRow("two before =") << "ab=c" << "a";
    QTest::newRow("no =") << "END" << "";
    QTest::newRow("empty") << "" << "";
    QTest::newRow("first = only") << "x = a = b" << "x";
}

void TestProtocol::lineValue()
{
    QFETCH(QString, line);
    QFETCH(QString, value);
    QCOMPARE(frame::lineValue(line), value);
}

// Only CRLF ends a line, so a lone LF stays inside "two\nstill two"; once no CRLF is left, take()
// returns a null view and the unterminated tail is reachable only through rest().
void TestProtocol::lineCursorTakesOnlyWholeLines()
{
    const QString text = "one\r\n\r\ntwo\nstill two\r\nlast";
    frame::LineCursor cursor(text);
    QCOMPARE(cursor.take().toString(), QString("one"));
    QCOMPARE(cursor.take().toString(), QString(""));
    QCOMPARE(cursor.take().toString(), QString("two\nstill two"));
    QCOMPARE(cursor.take().toString(), QString());
    QCOMPARE(cursor.rest().toString(), QString("last"));
    QCOMPARE(cursor.take().toString(), QString());
}

// find returns the first match at or after from; it returns -1 when the marker is absent, cut off
// at the end of the text, or when from lies past the text's size.
void TestProtocol::findMarker_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("marker");
    QTest::addColumn<int>("from");
    QTest::addColumn<int>("at");
    QTest::newRow("at start") << "END\r\n" << "END" << 0 << 0;
    QTest::newRow("after false starts") << "EN ENE END" << "END" << 0 << 7;
    QTest::newRow("at the very end") << "xxEND" << "END" << 0 << 2;
    QTest::newRow("cut at the end") << "xxEN" << "END" << 0 << -1;
    QTest::newRow("absent") << "KM-INFORMATION" << "END" << 0 << -1;
    QTest::newRow("from skips earlier") << "END END" << "END" << 1 << 4;
    QTest::newRow("from past the end") << "END" << "END" << 4 << -1;
    QTest::newRow("two characters") << "a\rb\r\n" << "\r\n" << 0 << 3;
    QTest::newRow("empty text") << "" << "END" << 0 << -1;
}

void TestProtocol::findMarker()
{
    QFETCH(QString, text);
    QFETCH(QString, marker);
    QFETCH(int, from);
    QFETCH(int, at);
    QCOMPARE(frame::find(text, marker, from), qsizetype(at));
    // Within the text the result must agree with QString::indexOf; a from beyond the size must
    // give -1.
    QCOMPARE(frame::find(text, marker, from), from <= text.size() ? text.indexOf(marker, from) : qsizetype(-1));
}

// No application object is created, since none of these cases needs an event loop.
QTEST_APPLESS_MAIN(TestProtocol)
#include "test_protocol.moc"
