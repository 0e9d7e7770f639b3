// Measurement reports and sensor lines decoded, cells formatted, data-file lines built.
#include "measurement/datafile.h"
#include "measurement/decoder.h"
#include "measurement/listrow.h"
#include "platform/wirecodec.h"

#include <QtTest>

#include <cstdio>

using namespace kelvor;

// Registers MeasurementRecord as a metatype so QTest data columns can carry it and QFETCH can read
// it back.
Q_DECLARE_METATYPE(kelvor::MeasurementRecord)

namespace {

// A sensor line with its fields at their columns and blanks between them.
QString fieldsLine(const QString& number, const QString& length, const QString& xSign, const QString& x,
                   const QString& ySign, const QString& y, const QString& tSign, const QString& t)
{
    // Two blanks separate each field, and each sign is written directly before its magnitude. With
    // the values lineFor uses, the line is "001  15  -01234  +00567  -05", which is 28 characters
    // long.
    return number + "  " + length + "  " + xSign + x + "  " + ySign + y + "  " + tSign + t;
}

// Builds the KM-INFORMATION marker, six "value = NAME" header lines ending with TOTAL, then each
// sensor line with CR LF appended. The tail comes last, END by default. Passing a sensor line as
// the tail ends the text with a line that has no CR LF.
QString report(const QString& total, const QStringList& sensorLines, const QString& tail = "END\r\n")
{
    QString text = "KM-INFORMATION\r\nP001 = DATA FILE NAME\r\nU001 = DTU\r\n000 = CMD\r\n"
                   "17/12/01 = DATE\r\n11:24 = TIME\r\n" + total + " = TOTAL\r\n";
    for (const QString& line : sensorLines)
        text += line + "\r\n";
    return text + tail;
}

QString lineFor(int n)
{
    // Pads n to three digits, so 7 becomes "007". The other fields are fixed and decode, as in the
    // "all fields" row, to length 1500, x -1234, y 567 and temperature -5.
    return fieldsLine(QString("%1").arg(n, 3, 10, QChar('0')), "15", "-", "01234", "+", "00567", "-", "05");
}

bool sameRecord(const MeasurementRecord& a, const MeasurementRecord& b)
{
    // Compares the five decoded fields one by one. When this fails, sensorLine prints the decoded
    // values.
    return a.number == b.number && a.length == b.length && a.x == b.x && a.y == b.y
        && a.temperature == b.temperature;
}

ListRow row(MeasurementRecord record, int total = 3, QString collector = "U001", QString time = "11:24")
{
    // The header supplies the first five cells of a row: date, time, collector, channel and total.
    // The defaults match report(), so the expected cells begin "17/12/01", "11:24", "U001",
    // "P001", "3".
    return ListRow{std::make_shared<ReportHeader>(ReportHeader{"17/12/01", time, collector, "P001", total}), record};
}

} // namespace

class TestMeasurement : public QObject {
    Q_OBJECT
private slots:
    void sensorLine_data();
    void sensorLine();
    void reportWithoutHeaderChangesNothing();
    void reportHeaderMayStandAnywhere();
    void reportTotals_data();
    void reportTotals();
    void reportTakesOnlyWholeLines();
    void totalAbove32KeepsTheRecords();
    void cellTexts_data();
    void cellTexts();
    void quotientsMatchPrintf();
    void dataFileLines_data();
    void dataFileLines();
    void dataFileHeader();
};

// Length "15" becomes 1500, while x, y and temperature keep their digits. In "negative magnitude",
// the sign column and a minus inside the digits combine: "-" with "-0123" gives 123, and a blank
// with "-0045" gives -45. In "twenty characters", the line cut to 20 characters ends in "-12", so
// y is -12 and the missing temperature is 0.
void TestMeasurement::sensorLine_data()
{
    QTest::addColumn<QString>("line");
    QTest::addColumn<MeasurementRecord>("record");
    QTest::newRow("all fields") << fieldsLine("001", "15", "-", "01234", "+", "00567", "-", "05")
                                << MeasurementRecord{1, 1500, -1234, 567, -5};
    QTest::newRow("comma separators") << "032, 20, +00010, -00020, +21" << MeasurementRecord{32, 2000, 10, -20, 21};
    QTest::newRow("failed reading kept") << fieldsLine("002", "10", "-", "88888", " ", "00001", " ", "20")
                                         << MeasurementRecord{2, 1000, -88888, 1, 20};
    QTest::newRow("negative magnitude, minus sign")
        << fieldsLine("003", "05", "-", "-0123", " ", "-0045", "+", "07") << MeasurementRecord{3, 500, 123, -45, 7};
    QTest::newRow("empty line") << "" << MeasurementRecord{0, 0, 0, 0, 0};
    QTest::newRow("twenty characters") << fieldsLine("004", "15", "+", "00100", "-", "12345", "-", "05").left(20)
                                       << MeasurementRecord{4, 1500, 100, -12, 0};
    QTest::newRow("blank digit blank digit blank") << fieldsLine("005", "15", "+", " 1 2 ", "+", "00000", "+", "00")
                                                   << MeasurementRecord{5, 1500, 1, 0, 0};
    QTest::newRow("garbage fields") << "abc  xy  -zzzzz  +?????  -@@" << MeasurementRecord{0, 0, 0, 0, 0};
    QTest::newRow("characters after 27 ignored") << fieldsLine("006", "15", "+", "00001", "+", "00002", "+", "03") + "999"
                                                 << MeasurementRecord{6, 1500, 1, 2, 3};
}

void TestMeasurement::sensorLine()
{
    QFETCH(QString, line);
    QFETCH(MeasurementRecord, record);
    // Every field starts at 9, so a field the decoder left unwritten would show as 9. Even the
    // empty and garbage rows expect zeros, so every field must be overwritten.
    MeasurementRecord decoded{9, 9, 9, 9, 9};
    DecodeSensorLine(line, decoded);
    QVERIFY2(sameRecord(decoded, record),
             qPrintable(QString("%1 %2 %3 %4 %5").arg(decoded.number).arg(decoded.length).arg(decoded.x)
                            .arg(decoded.y).arg(decoded.temperature)));
}

// Removing the marker makes the decode return false. The header fields set before the call must
// survive.
void TestMeasurement::reportWithoutHeaderChangesNothing()
{
    MeasurementReport r;
    r.channel = "old";
    r.total = 7;
    QString text = report("3", {lineFor(1), lineFor(2), lineFor(3)});
    text.remove("KM-INFORMATION");
    QVERIFY(!DecodeMeasurementReport(text, r));
    QCOMPARE(r.channel, QString("old"));
    QCOMPARE(r.total, 7);
}

void TestMeasurement::reportHeaderMayStandAnywhere()
{
    // A junk first line comes before the header, and the marker sits inside the date line. The
    // decode still succeeds, and the date keeps everything before " = DATE", marker included.
    const QString text = "junk\r\nP002 = DATA FILE NAME\r\nU009 = DTU\r\n000 = CMD\r\n"
                         "KM-INFORMATION 01/01/27 = DATE\r\n08:00 = TIME\r\n1 = TOTAL\r\n" + lineFor(7) + "\r\nEND\r\n";
    MeasurementReport r;
    QVERIFY(DecodeMeasurementReport(text, r));
    QCOMPARE(r.channel, QString("P002"));
    QCOMPARE(r.collector, QString("U009"));
    QCOMPARE(r.date, QString("KM-INFORMATION 01/01/27"));
    QCOMPARE(r.time, QString("08:00"));
    QCOMPARE(r.total, 1);
    QCOMPARE(r.records[0].number, 7);
}

// The columns are the TOTAL text, how many sensor lines to write, the expected return and the
// expected r.total. 4294967297 is 2^32 + 1, which would read 1 if it wrapped to 32 bits. It must
// instead become INT_MAX and fail for being above 32, while the single line is still written.
void TestMeasurement::reportTotals_data()
{
    QTest::addColumn<QString>("total");
    QTest::addColumn<int>("lines");
    QTest::addColumn<bool>("passed");
    QTest::addColumn<int>("value");
    QTest::newRow("32") << "32" << 32 << true << 32;
    QTest::newRow("33") << "33" << 33 << false << 33;
    QTest::newRow("0") << "0" << 0 << true << 0;
    QTest::newRow("negative") << "-4" << 0 << true << -4;
    QTest::newRow("no digits") << "many" << 0 << true << 0;
    QTest::newRow("leading zeros and blanks") << "  007" << 7 << true << 7;
    QTest::newRow("digits stop at a word") << "5 sensors" << 5 << true << 5;
    QTest::newRow("huge does not wrap") << "4294967297" << 1 << false << std::numeric_limits<int>::max();
}

void TestMeasurement::reportTotals()
{
    QFETCH(QString, total);
    QFETCH(int, lines);
    QFETCH(bool, passed);
    QFETCH(int, value);
    QStringList sensorLines;
    // Numbers the lines from 1, so slot i holds number i + 1 once decoded.
    for (int i = 1; i <= lines; ++i)
        sensorLines.append(lineFor(i));
    MeasurementReport r;
    QCOMPARE(DecodeMeasurementReport(report(total, sensorLines), r), passed);
    QCOMPARE(r.total, value);
    QCOMPARE(r.channel, QString("P001"));
    QCOMPARE(r.date, QString("17/12/01"));
    // Checks every slot up to kMaxSensors. Decoded slots carry their number, while slots past the
    // total, or all slots after a failed decode, stay 0 in this fresh report.
    for (int i = 0; i < kMaxSensors; ++i)
        QCOMPARE(r.records[size_t(i)].number, passed && i < value ? i + 1 : 0);
}

void TestMeasurement::reportTakesOnlyWholeLines()
{
    MeasurementReport r;
    // Total 3 with two sensor lines: the third is read from "END".
    QVERIFY(DecodeMeasurementReport(report("3", {lineFor(1), lineFor(1)}), r));
    QVERIFY(sameRecord(r.records[0], r.records[1]));
    QVERIFY(sameRecord(r.records[2], MeasurementRecord{0, 0, 0, 0, 0}));
    // A last sensor line without CR LF is not taken.
    QVERIFY(DecodeMeasurementReport(report("2", {lineFor(1)}, lineFor(2)), r));
    QCOMPARE(r.records[0].number, 1);
    QVERIFY(sameRecord(r.records[1], MeasurementRecord{0, 0, 0, 0, 0}));
}

// A total of 33 makes the decode fail, yet channel and total are still taken from the new text.
// The records from the previous successful decode are kept.
void TestMeasurement::totalAbove32KeepsTheRecords()
{
    MeasurementReport r;
    QVERIFY(DecodeMeasurementReport(report("2", {lineFor(5), lineFor(6)}), r));
    QString text = report("33", {lineFor(9)});
    text.replace("P001", "P777");
    QVERIFY(!DecodeMeasurementReport(text, r));
    QCOMPARE(r.channel, QString("P777"));
    QCOMPARE(r.total, 33);
    QCOMPARE(r.records[0].number, 5);
    QCOMPARE(r.records[1].number, 6);
    // Records beyond a smaller total keep what an earlier report left.
    QVERIFY(DecodeMeasurementReport(report("1", {lineFor(8)}), r));
    QCOMPARE(r.records[0].number, 8);
    QCOMPARE(r.records[1].number, 6);
}

// Length prints in thousands with one decimal, x and y with three decimals, and temperature as an
// integer. For example, 1500 becomes "1.5", -1234 becomes "-1.234" and 5 becomes "0.005". 88888 in
// x or y, of either sign, turns all four measurement cells into "Error", while 88888 in
// temperature prints as it is.
void TestMeasurement::cellTexts_data()
{
    QTest::addColumn<MeasurementRecord>("record");
    QTest::addColumn<QStringList>("cells");
    QTest::newRow("typical") << MeasurementRecord{1, 1500, -1234, 567, -5}
                             << QStringList{"17/12/01", "11:24", "U001", "P001", "3", "1", "1.5", "-1.234", "0.567", "-5"};
    QTest::newRow("small values") << MeasurementRecord{2, 500, 0, 5, 0}
                                  << QStringList{"17/12/01", "11:24", "U001", "P001", "3", "2", "0.5", "0.000", "0.005", "0"};
    QTest::newRow("zero length, negative y") << MeasurementRecord{3, 0, 99999, -5, 21}
                                             << QStringList{"17/12/01", "11:24", "U001", "P001", "3", "3", "0.0", "99.999", "-0.005", "21"};
    QTest::newRow("x failed") << MeasurementRecord{4, 1500, 88888, 1, 20}
                              << QStringList{"17/12/01", "11:24", "U001", "P001", "3", "4", "Error", "Error", "Error", "Error"};
    QTest::newRow("y failed negative") << MeasurementRecord{5, 1500, 1, -88888, 20}
                                       << QStringList{"17/12/01", "11:24", "U001", "P001", "3", "5", "Error", "Error", "Error", "Error"};
    QTest::newRow("temperature 88888 is no fault") << MeasurementRecord{6, 9900, 1, 2, 88888}
                                                   << QStringList{"17/12/01", "11:24", "U001", "P001", "3", "6", "9.9", "0.001", "0.002", "88888"};
}

void TestMeasurement::cellTexts()
{
    QFETCH(MeasurementRecord, record);
    QFETCH(QStringList, cells);
    const ListRow r = row(record);
    QStringList texts;
    // Cell text is requested for every column index from 0 to kListColumns - 1.
    for (int column = 0; column < kListColumns; ++column)
        texts.append(cellText(r, column));
    QCOMPARE(texts, cells);
}

void TestMeasurement::quotientsMatchPrintf()
{
    // The cells must read exactly as printf prints the single-precision quotient.
    const ListRow base = row(MeasurementRecord{});
    // Inside (-100000, 100000) the step is 1, so every value is checked. Outside it the step is
    // 97, reaching about ±1.2 million.
    for (int v = -1200000; v <= 1200000; v += (v > -100000 && v < 100000) ? 1 : 97) {
        ListRow r = base;
        r.record.x = v;
        // Length shares v, so the same quotient is checked with "%.1f" in cell 6 and "%.3f" in
        // cell 7.
        r.record.length = v;
        // A value that marks a failed reading, such as 88888, prints "Error" and has no printf
        // form to compare, so it is skipped.
        if (isFailedReading(r.record))
            continue;
        // The expected text comes from a float division that is only then widened to double. Its
        // rounding therefore follows the single-precision quotient, not the exact decimal value.
        const float q = float(v) / 1000.0f;
        char expected[64];
        std::snprintf(expected, sizeof expected, "%.3f", double(q));
        QCOMPARE(cellText(r, 7), QString::fromLatin1(expected));
        std::snprintf(expected, sizeof expected, "%.1f", double(q));
        QCOMPARE(cellText(r, 6), QString::fromLatin1(expected));
    }
}

// The expected bytes are the cell texts joined by commas, followed by CR LF. A comma in the
// collector is not quoted, and a tab becomes a comma, so the line gains a column in both rows.
void TestMeasurement::dataFileLines_data()
{
    QTest::addColumn<QString>("collector");
    QTest::addColumn<MeasurementRecord>("record");
    QTest::addColumn<QByteArray>("line");
    QTest::newRow("typical") << "U001" << MeasurementRecord{1, 1500, -1234, 567, -5}
                             << QByteArray("17/12/01,11:24,U001,P001,3,1,1.5,-1.234,0.567,-5\r\n");
    QTest::newRow("failed reading") << "U001" << MeasurementRecord{2, 1500, 88888, 1, 20}
                                    << QByteArray("17/12/01,11:24,U001,P001,3,2,Error,Error,Error,Error\r\n");
    QTest::newRow("comma splits a cell") << "U0,1" << MeasurementRecord{1, 0, 0, 0, 0}
                                         << QByteArray("17/12/01,11:24,U0,1,P001,3,1,0.0,0.000,0.000,0\r\n");
    QTest::newRow("tab becomes a comma") << "U0\t1" << MeasurementRecord{1, 0, 0, 0, 0}
                                         << QByteArray("17/12/01,11:24,U0,1,P001,3,1,0.0,0.000,0.000,0\r\n");
    // A character below U+0100 that came as two GBK bytes goes back as those bytes, not as
    // one Latin-1 byte that no program would read back as the DTU meant it.
    QTest::newRow("below U+0100 in the wire code page")
        << QStringLiteral("C\u00b02测") << MeasurementRecord{1, 0, 0, 0, 0}
        << QByteArray("17/12/01,11:24,C\xA1\xE3" "2\xB2\xE2,P001,3,1,0.0,0.000,0.000,0\r\n");
    // A 900-character collector must appear in full, not cut.
    QTest::newRow("long name") << QString(900, u'U') << MeasurementRecord{1, 0, 0, 0, 0}
                               << "17/12/01,11:24," + QByteArray(900, 'U') + ",P001,3,1,0.0,0.000,0.000,0\r\n";
    {
        // Whatever the cells hold, the line is their texts joined: nothing cut, nothing spilled.
        const MeasurementRecord huge{-2147483647, 2147483647, 1999999, -1999999, -2147483647};
        // The expected line is built from cellText itself, so only the joining and the byte
        // conversion are under test.
        const ListRow r = row(huge, 3, QString(600, u'U'));
        QStringList cells;
        for (int column = 0; column < kListColumns; ++column)
            cells.append(cellText(r, column));
        // Every cell here is ASCII, so toLatin1 gives the same bytes the wire code page would.
        QTest::newRow("long name, huge values") << QString(600, u'U') << huge << (cells.join(',') + "\r\n").toLatin1();
    }
    QTest::newRow("chinese in the wire code page") << "测站" << MeasurementRecord{1, 0, 0, 0, 0}
                                                   << QByteArray("17/12/01,11:24,\xB2\xE2\xD5\xBE,P001,3,1,0.0,0.000,0.000,0\r\n");
}

void TestMeasurement::dataFileLines()
{
    // The expected bytes of the Chinese and U+00B0 rows assume GBK.
    if (wireCodePageName() != "GBK")
        QSKIP("code page overridden in the environment");
    QFETCH(QString, collector);
    QFETCH(MeasurementRecord, record);
    QFETCH(QByteArray, line);
    QByteArray out;
    // appendRow appends to out, and out starts empty, so it ends up holding exactly one line.
    datafile::appendRow(out, row(record, 3, collector));
    QCOMPARE(out, line);
}

void TestMeasurement::dataFileHeader()
{
    // The timestamp text goes verbatim before ",DATA_SAVE". The third line names the ten columns
    // in the same order as the cells.
    QCOMPARE(datafile::header("20261214165607"),
             QByteArray("KM-DATA-INFORMATION\r\n20261214165607,DATA_SAVE\r\n"
                        "Date,Time,Collector,Channel,Total,NO.,Length,X,Y,T\r\n"));
}

// No QApplication object is created; the tests call the functions directly.
QTEST_APPLESS_MAIN(TestMeasurement)
#include "test_measurement.moc"
