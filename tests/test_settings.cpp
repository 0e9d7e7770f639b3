// Collector parameters: the model, lengths, the control tables, parameter files, validation.
#include "support/testsupport.h"

#include "platform/textfile.h"
#include "settings/paramfile.h"
#include "settings/validation.h"

#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <clocale>

using namespace kelvor;
using namespace kelvor::test;

// Registers SensorGrid with the meta-type system so grid_data can declare a column of that type
// and grid can fetch it with QFETCH.
Q_DECLARE_METATYPE(kelvor::SensorGrid)

namespace {

// Builds the grid as the dialog shows the default file: every row checked, address equal to the
// sensor number, and length in the metre form "1.5m" that 1500 mm is displayed as. Sensor n sits
// at index n - 1.
SensorGrid defaultGrid()
{
    SensorGrid grid;
    for (int n = 1; n <= kSensorsPerChannel; ++n)
        grid[size_t(n - 1)] = GridRow{true, QString::number(n), "1.5m"};
    return grid;
}

// Starts from the default grid and overwrites only the listed rows, addressed by 1-based sensor
// number. When a number appears twice in the list, the later pair wins because the rows are
// assigned in order.
SensorGrid gridWith(std::initializer_list<std::pair<int, GridRow>> changes)
{
    SensorGrid grid = defaultGrid();
    for (const auto& [n, row] : changes)
        grid[size_t(n - 1)] = row;
    return grid;
}

} // namespace

// Each *_data slot supplies the rows that QtTest feeds, one row at a time, to the slot of the same
// name without the suffix.
class TestSettings : public QObject {
    Q_OBJECT
private slots:
    void controlTables();
    void lengthDisplay_data();
    void lengthDisplay();
    void lengthEntry_data();
    void lengthEntry();
    void lengthEntryWhateverTheLocale();
    void defaultFileBytes();
    void defaultsAfterReading();
    void roundTrip();
    void parsing_data();
    void parsing();
    void textWithoutMarkerChangesNothing();
    void sensorTotalIsNeverTouched();
    void grid_data();
    void grid();
    void rowsAfterAFaultStay();
    void names_data();
    void names();
    void interval_data();
    void interval();
};

// Spot-checks entries on both sides of the jumps in the three per-sensor control id tables, since
// the ids are not consecutive. It then gathers all of them into a set, where any repeated id would
// shrink the set.
void TestSettings::controlTables()
{
    QCOMPARE(kSensorCheckIds[7], 1101);
    QCOMPARE(kSensorCheckIds[8], 1023);
    QCOMPARE(kSensorCheckIds[31], 1046);
    QCOMPARE(kSensorAddressIds[0], 1002);
    QCOMPARE(kSensorLengthIds[5], 1048);
    QCOMPARE(kSensorAddressIds[31], 1105);
    QCOMPARE(kSensorLengthIds[31], 1106);
    QSet<int> all;
    for (size_t i = 0; i < kSensorsPerChannel; ++i)
        all << kSensorCheckIds[i] << kSensorAddressIds[i] << kSensorLengthIds[i];
    // 96 is three tables times 32 sensors, so any id used twice brings the size below 96.
    QCOMPARE(all.size(), 96); // no control serves two purposes
}

// Stored millimetre text becomes metres with one decimal. For example, 1240 gives 1.24 and shows
// as 1.2m, and the halfway case -250 (-0.25) lands on -0.2m. A leading blank is tolerated, while
// empty or non-numeric text reads as zero.
void TestSettings::lengthDisplay_data()
{
    QTest::addColumn<QString>("millimetres");
    QTest::addColumn<QString>("shown");
    QTest::newRow("1500") << "1500" << "1.5m";
    QTest::newRow("300") << "300" << "0.3m";
    QTest::newRow("1240 rounds") << "1240" << "1.2m";
    QTest::newRow("leading blank") << " 1500" << "1.5m";
    QTest::newRow("empty") << "" << "0.0m";
    QTest::newRow("not a number") << "abc" << "0.0m";
    QTest::newRow("negative") << "-250" << "-0.2m";
}

void TestSettings::lengthDisplay()
{
    QFETCH(QString, millimetres);
    QFETCH(QString, shown);
    QCOMPARE(lengthForDisplay(millimetres), shown);
}

// Metre text ending in "m" becomes whole millimetres. A missing integer part (".5m") or a bare "m"
// still parses, 0.5 m and 0 m. Showing 1240 as 1.2m and entering it again stores 1200, so the
// display round trip loses the last digit. An overflowing entry is clamped to the int maximum
// rather than wrapping.
void TestSettings::lengthEntry_data()
{
    QTest::addColumn<QString>("entry");
    QTest::addColumn<QString>("stored");
    QTest::newRow("1.5m") << "1.5m" << "1500";
    QTest::newRow("1.50m") << "1.50m" << "1500";
    QTest::newRow("0.3m") << "0.3m" << "300";
    QTest::newRow("0.25m") << "0.25m" << "250";
    QTest::newRow("2m") << "2m" << "2000";
    QTest::newRow(".5m") << ".5m" << "500";
    QTest::newRow("m alone") << "m" << "0";
    QTest::newRow("1.2m shown of 1240") << "1.2m" << "1200";
    QTest::newRow("huge stops at the limit") << "99999999999m" << "2147483647";
}

void TestSettings::lengthEntry()
{
    QFETCH(QString, entry);
    QFETCH(QString, stored);
    QCOMPARE(lengthFromEntry(entry), stored);
}

// Switches the C library's numbers to a locale whose decimal mark is a comma, compiling
// one when none is installed; false when the machine has no way to.
bool useCommaLocale(QTemporaryDir& scratch)
{
    // Installed locales are tried first; setlocale returns null for a name the system cannot load,
    // so the loop moves to the next candidate.
    for (const char* name : {"de_DE.UTF-8", "fr_FR.UTF-8", "ru_RU.UTF-8"}) {
        if (std::setlocale(LC_NUMERIC, name))
            return true;
    }
    // Compiling a locale needs its source definition, so without it there is nothing to compile
    // and the test is skipped.
    if (!QFile::exists("/usr/share/i18n/locales/de_DE"))
        return false;
    // localedef writes the compiled locale into the scratch folder. QProcess::execute returns a
    // non-zero value both for a failed run and for a program that cannot be started, and both end
    // in a skip.
    if (QProcess::execute("localedef", {"-i", "de_DE", "-f", "UTF-8", scratch.filePath("de_DE.UTF-8")}) != 0)
        return false;
    // LOCPATH points the C library at the scratch folder, so it has to be set before the setlocale
    // call below.
    qputenv("LOCPATH", QFile::encodeName(scratch.path()));
    return std::setlocale(LC_NUMERIC, "de_DE.UTF-8") != nullptr;
}

// Length conversions must keep '.' as the decimal mark even when LC_NUMERIC uses a comma. The
// probe first proves the switch really took effect, so the test cannot pass merely because the
// locale stayed "C".
void TestSettings::lengthEntryWhateverTheLocale()
{
    QTemporaryDir scratch;
    if (!useCommaLocale(scratch))
        QSKIP("no locale with a decimal comma can be had here");
    char probe[16];
    std::snprintf(probe, sizeof probe, "%.1f", 1.5);
    QCOMPARE(QByteArray(probe), QByteArray("1,5")); // the C library now writes commas
    const QString stored = lengthFromEntry("1.5m");
    const QString small = lengthFromEntry("0.3m");
    const QString shown = lengthForDisplay("1500");
    // The C locale is restored before any comparison, because a failing QCOMPARE returns at once
    // and would otherwise leave the comma locale in place for the tests that follow.
    std::setlocale(LC_NUMERIC, "C");
    QCOMPARE(stored, QString("1500"));
    QCOMPARE(small, QString("300"));
    QCOMPARE(shown, QString("1.5m"));
}

// The encoded default file must match byte for byte. It has 8 header lines, 32 sensor lines, the
// channel 2 marker, the same 32 lines again and END, which makes 74 lines, each ending in CR LF.
void TestSettings::defaultFileBytes()
{
    const QByteArray bytes = textfile::encode(paramfile::defaultText());
    const QList<QByteArray> lines = bytes.split('\n');
    // Splitting on '\n' yields one more piece than there are lines, and that last piece is empty
    // because the file ends with a newline.
    QCOMPARE(lines.size(), 75); // 74 lines, each ending in CR LF
    QVERIFY(lines.last().isEmpty());
    QByteArray expected = "KM_DTU_PARAMETER\r\nKM_DEMO = DTU SN\r\nU001 = DTU NAME\r\nP001 = CHANNEL1 NAME\r\n"
                          "P002 = CHANNEL2 NAME\r\n5 = CHANNEL 1 INTERVAL TIME\r\n5 = CHANNEL 2 INTERVAL TIME\r\n"
                          "CHANNEL1 PARAMETER\r\n";
    QByteArray sensors;
    for (int n = 1; n <= 32; ++n)
        sensors += "NO." + QByteArray::number(n) + " TRUE " + QByteArray::number(n) + " 1500\r\n";
    expected += sensors + "CHANNEL2 PARAMETER\r\n" + sensors + "END\r\n";
    QCOMPARE(bytes, expected);
}

// A constructed model starts empty and all-disabled. Parsing the default text must fill both
// channels with the one shared collector name, while each channel takes its own name and interval.
void TestSettings::defaultsAfterReading()
{
    CollectorParameters params; // constructed: empty texts, nothing enabled
    QVERIFY(params.channels[0].collectorName.isEmpty());
    QCOMPARE(params.channels[1].sensors[31].enabled, 0);
    QVERIFY(ParseParameterText(crlf(paramfile::defaultText()), params));
    for (const ChannelParameters& ch : params.channels) {
        QCOMPARE(ch.collectorName, QString("U001"));
        QCOMPARE(ch.intervalTime, QString("5"));
        for (int n = 1; n <= 32; ++n) {
            QCOMPARE(ch.sensors[size_t(n - 1)].enabled, 1);
            QCOMPARE(ch.sensors[size_t(n - 1)].address, QString::number(n));
            QCOMPARE(ch.sensors[size_t(n - 1)].length, QString("1500"));
        }
    }
    QCOMPARE(params.channels[0].channelName, QString("P001"));
    QCOMPARE(params.channels[1].channelName, QString("P002"));
}

// FormatParameterText writes LF-only lines, while the parser is fed the crlf form. Formatting the
// parsed result must reproduce the text exactly, including an empty interval, an empty address and
// a one-letter channel name.
void TestSettings::roundTrip()
{
    CollectorParameters params;
    params.setCollectorName("U042");
    params.channels[0].channelName = "P007";
    params.channels[1].channelName = "P";
    params.channels[0].intervalTime = "30";
    params.channels[1].intervalTime = "";
    for (int n = 1; n <= 32; ++n) {
        // Channel 1 disables every third sensor (3, 6, ..., 30), leaves sensor 5 without an
        // address, and gives address 100 + n and length n × 100. Sensor 12 is therefore "FALSE 112
        // 1200".
        params.channels[0].sensors[size_t(n - 1)] = {n % 3 == 0 ? 0 : 1, n == 5 ? "" : QString::number(100 + n), QString::number(n * 100)};
        // In channel 2, n % 2 enables only the odd sensors.
        params.channels[1].sensors[size_t(n - 1)] = {n % 2, QString::number(n), "500"};
    }
    const QString text = FormatParameterText(params);
    QVERIFY(text.contains("NO.5 TRUE  500\n")); // an empty address gives two spaces
    QVERIFY(text.contains("NO.12 FALSE 112 1200\n"));
    CollectorParameters read;
    QVERIFY(ParseParameterText(crlf(text), read));
    QCOMPARE(FormatParameterText(read), text);
    QCOMPARE(read.channels[0].sensors[4].address, QString());
    QCOMPARE(read.channels[1].channelName, QString("P"));
}

void TestSettings::parsing_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("collector");
    QTest::addColumn<int>("slot");      // channel 1 slot (sensor number) to check
    QTest::addColumn<int>("enabled");
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("length");
    QTest::addColumn<int>("channel2Enabled"); // slots of channel 2 enabled

    // Each row edits the CR LF default text and records the channel 1 slot to inspect, its
    // expected values, and how many channel 2 slots end up enabled.
    const QString base = crlf(paramfile::defaultText());
    QTest::newRow("default") << base << "U001" << 4 << 1 << "4" << "1500" << 32;
    QString t = base;
    t.replace("KM_DTU_PARAMETER\r\nKM_DEMO = DTU SN", "anything\r\nKM_DTU_PARAMETER here");
    QTest::newRow("marker not on line 1") << t << "U001" << 1 << 1 << "1" << "1500" << 32;
    t = base;
    t.replace("U001 = DTU NAME", "U002 = ANYTHING");
    QTest::newRow("key words unchecked") << t << "U002" << 1 << 1 << "1" << "1500" << 32;
    t = base;
    // The name is read from the text before '=' minus one character. "U002=" therefore yields
    // "U00", and a missing blank costs the last digit.
    t.replace("U001 = DTU NAME", "U002= DTU NAME");
    QTest::newRow("no blank before =") << t << "U00" << 1 << 1 << "1" << "1500" << 32;
    t = base;
    // "NO.4 TRUE 4 1500" is 16 characters long, and indexOf finds the channel 1 line first, so
    // channel 2 keeps all 32 sensors enabled.
    t.replace(t.indexOf("NO.4 TRUE"), 16, "NO.4 FALSE 9 750"); // channel 1 only
    QTest::newRow("FALSE line") << t << "U001" << 4 << 0 << "9" << "750" << 32;
    t = base;
    // After the flag, the text up to the next blank is the address. With no blank left, the
    // address is empty and the rest becomes the length.
    t.replace("NO.4 TRUE 4 1500\r\nNO.5", "NO.4 TRUE 9\r\nNO.5");
    QTest::newRow("no space after address") << t << "U001" << 4 << 1 << "" << "9" << 32;
    t = base;
    // Slots are filled in line order, not by the number after "NO.", so slot 1 takes the line for
    // sensor 2.
    t.replace("NO.1 TRUE 1 1500\r\nNO.2 TRUE 2 1500", "NO.2 TRUE 2 1500\r\nNO.1 TRUE 1 1500");
    QTest::newRow("swapped lines swap slots") << t << "U001" << 1 << 1 << "2" << "1500" << 32;
    t = base;
    // replace edits both channels. "NO.3 " is five characters, so the value from the sixth
    // character on is "1500", and with neither flag the slot is disabled. That leaves 31 enabled
    // in channel 2.
    t.replace("NO.3 TRUE 3 1500\r\n", "NO.3 1500\r\n");
    QTest::newRow("neither flag: from the sixth character") << t << "U001" << 3 << 0 << "" << "1500" << 31;
    t = base;
    t.chop(5); // "END\r\n"
    // Without END, channel 1 is still read, but channel 2 stays in its constructed, all-disabled
    // state.
    QTest::newRow("no END") << t << "U001" << 1 << 1 << "1" << "1500" << 0;
    t = base;
    t.replace("CHANNEL1 PARAMETER", "CHANNEL-ONE");
    // Without the channel 1 marker, channel 1 keeps its empty slots, while the collector name and
    // channel 2 are still read.
    QTest::newRow("channel 1 marker missing") << t << "U001" << 1 << 0 << "" << "" << 32;
    t = base;
    t.remove(t.indexOf("NO.20 TRUE"), t.indexOf("CHANNEL2 PARAMETER") - t.indexOf("NO.20 TRUE"));
    // Channel 1's lines from NO.20 up to the channel 2 marker are removed, so slots 20 to 32 keep
    // their constructed values.
    QTest::newRow("short section") << t << "U001" << 20 << 0 << "" << "" << 32;
    t = base;
    t.insert(t.indexOf("CHANNEL2"), "NO.33 TRUE 33 1500\r\nNO.34 TRUE 34 1500\r\n");
    // Slots stop at 32; the extra NO.33 and NO.34 lines are ignored and do not shift into channel
    // 2.
    QTest::newRow("more than 32 lines") << t << "U001" << 32 << 1 << "32" << "1500" << 32;
    // A text that is only the marker still counts as a parameter file, but nothing in the model is
    // set.
    QTest::newRow("marker alone") << "KM_DTU_PARAMETER" << "" << 1 << 0 << "" << "" << 0;
    // Control bytes and a 100000-character tail must not break the parser. It still returns true
    // and leaves the model empty.
    QTest::newRow("binary") << QString("KM_DTU_PARAMETER\r\n\x01\x02=\r\n\xff\xfe = ") + QString(100000, u'x')
                            << "" << 1 << 0 << "" << "" << 0;
}

void TestSettings::parsing()
{
    QFETCH(QString, text);
    QFETCH(QString, collector);
    QFETCH(int, slot);
    QFETCH(int, enabled);
    QFETCH(QString, address);
    QFETCH(QString, length);
    QFETCH(int, channel2Enabled);
    CollectorParameters params;
    QVERIFY(ParseParameterText(text, params));
    QCOMPARE(params.channels[0].collectorName, collector);
    QCOMPARE(params.channels[1].collectorName, collector);
    const SensorSlot& s = params.channels[0].sensors[size_t(slot - 1)];
    QCOMPARE(s.enabled, enabled);
    QCOMPARE(s.address, address);
    QCOMPARE(s.length, length);
    int count = 0;
    for (const SensorSlot& other : params.channels[1].sensors)
        count += other.enabled;
    QCOMPARE(count, channel2Enabled);
}

// Text lacking the exact marker, including an empty string, makes the parser return false and
// leaves earlier values in place.
void TestSettings::textWithoutMarkerChangesNothing()
{
    CollectorParameters params;
    params.setCollectorName("U009");
    QVERIFY(!ParseParameterText("KM_DTU_PARAMETE\r\nU001 = DTU NAME\r\n", params));
    QVERIFY(!ParseParameterText(QString(), params));
    QCOMPARE(params.channels[0].collectorName, QString("U009"));
}

// sensorTotal is neither read from nor written to the parameter file, so a value set beforehand
// survives a parse and never appears in the formatted text.
void TestSettings::sensorTotalIsNeverTouched()
{
    CollectorParameters params;
    params.channels[0].sensorTotal = "7";
    QVERIFY(ParseParameterText(crlf(paramfile::defaultText()), params));
    QCOMPARE(params.channels[0].sensorTotal, QString("7"));
    QVERIFY(!FormatParameterText(params).contains("7 ="));
}

// ReadSensorGrid returns an empty string on success or the message for the first fault. A length
// must be digits with at most one point, ending in a lowercase m; a leading blank, an upper-case
// M, a sign, empty text and "mm" all fail.
void TestSettings::grid_data()
{
    QTest::addColumn<SensorGrid>("rows");
    QTest::addColumn<QString>("message");
    QTest::newRow("default passes") << defaultGrid() << "";
    for (const char* length : {"2m", ".5m", "m", "0.3m", "1.50m"})
        QTest::newRow(qPrintable(QString("length %1 passes").arg(length))) << gridWith({{7, {true, "7", length}}}) << "";
    for (const char* length : {"1.5", "1.5M", "1..5m", "-1m", " 1.5m", "", "1.5mm"})
        QTest::newRow(qPrintable(QString("length '%1' fails").arg(length)))
            << gridWith({{7, {true, "7", length}}}) << "NO.7 input length error!";
    QTest::newRow("address with a letter") << gridWith({{2, {true, "1a", "1.5m"}}}) << "NO.2 input address error!";
    // Addresses are validated on unchecked rows as well.
    QTest::newRow("unchecked row still checked") << gridWith({{2, {false, "1a", "1.5m"}}}) << "NO.2 input address error!";
    QTest::newRow("empty address passes") << gridWith({{2, {true, "", "1.5m"}}}) << "";
    // An empty address passes once, but two empty addresses count as equal and clash. The message
    // names the lower sensor first.
    QTest::newRow("two empty addresses clash") << gridWith({{2, {true, "", "1.5m"}}, {9, {true, "", "1.5m"}}})
                                               << "NO.2 and NO.9 input address error!";
    // Addresses are compared as text, so "01" on sensor 10 does not clash with "1" on sensor 1.
    QTest::newRow("01 and 1 differ") << gridWith({{10, {true, "01", "1.5m"}}}) << "";
    // Duplicates count only among checked rows: unchecked sensor 9 may reuse sensor 5's address.
    QTest::newRow("duplicate of an unchecked sensor") << gridWith({{9, {false, "5", "1.5m"}}}) << "";
    // Sensor 7 is moved to "77" so that only sensors 5 and 9 share "7", and the message names
    // exactly that pair.
    QTest::newRow("5 and 9 both 7") << gridWith({{5, {true, "7", "1.5m"}}, {9, {true, "7", "1.5m"}}, {7, {true, "77", "1.5m"}}})
                                    << "NO.5 and NO.9 input address error!";
    // Within a row, the address is checked before the length.
    QTest::newRow("address before length") << gridWith({{3, {true, "x", "bad"}}}) << "NO.3 input address error!";
    // Rows are checked in order, so row 2's length fault is reported before row 5's address fault.
    QTest::newRow("earlier row first") << gridWith({{2, {true, "2", "bad"}}, {5, {true, "x", "1.5m"}}})
                                       << "NO.2 input length error!";
    // All per-row checks run before the duplicate check. Row 1 repeats row 2's address "2", yet
    // row 30's bad length is what gets reported.
    QTest::newRow("rows before duplicates") << gridWith({{1, {true, "2", "1.5m"}}, {30, {true, "30", "?"}}})
                                            << "NO.30 input length error!";
    // Very long digit strings pass validation; the length then goes through lengthFromEntry like
    // any other.
    QTest::newRow("long input") << gridWith({{32, {true, QString(100000, u'9'), QString(100000, u'1') + "m"}}}) << "";
}

// On success every slot is copied: a checked row gives enabled 1, the address is copied verbatim,
// and the length is converted by lengthFromEntry.
void TestSettings::grid()
{
    QFETCH(SensorGrid, rows);
    QFETCH(QString, message);
    ChannelParameters target;
    QCOMPARE(ReadSensorGrid(rows, target), message);
    if (message.isEmpty()) {
        for (int n = 1; n <= 32; ++n) {
            QCOMPARE(target.sensors[size_t(n - 1)].enabled, rows[size_t(n - 1)].checked ? 1 : 0);
            QCOMPARE(target.sensors[size_t(n - 1)].address, rows[size_t(n - 1)].address);
            QCOMPARE(target.sensors[size_t(n - 1)].length, lengthFromEntry(rows[size_t(n - 1)].length));
        }
    }
}

// Rows are written one by one until the first fault. Slot 3, before the bad row 4 (a length of "4"
// lacks the "m"), is already written, while slot 6 after it keeps its old address.
void TestSettings::rowsAfterAFaultStay()
{
    ChannelParameters target;
    target.sensors[5].address = "old6";
    QCOMPARE(ReadSensorGrid(gridWith({{4, {true, "4", "4"}}}), target), QString("NO.4 input length error!"));
    QCOMPARE(target.sensors[2].address, QString("3"));
    QCOMPARE(target.sensors[2].length, QString("1500"));
    QCOMPARE(target.sensors[5].address, QString("old6"));
}

// A valid name is the given upper-case letter alone or followed by one to three digits. Four
// digits, lower case, another letter, a non-digit or empty text are rejected.
void TestSettings::names_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QChar>("letter");
    QTest::addColumn<bool>("valid");
    QTest::newRow("U") << "U" << QChar('U') << true;
    QTest::newRow("U1") << "U1" << QChar('U') << true;
    QTest::newRow("U999") << "U999" << QChar('U') << true;
    QTest::newRow("U1000") << "U1000" << QChar('U') << false;
    QTest::newRow("u001") << "u001" << QChar('U') << false;
    QTest::newRow("X001") << "X001" << QChar('U') << false;
    QTest::newRow("U0a1") << "U0a1" << QChar('U') << false;
    QTest::newRow("empty") << "" << QChar('U') << false;
    QTest::newRow("P002") << "P002" << QChar('P') << true;
    QTest::newRow("U001 as channel") << "U001" << QChar('P') << false;
}

void TestSettings::names()
{
    QFETCH(QString, text);
    QFETCH(QChar, letter);
    QFETCH(bool, valid);
    QCOMPARE(isValidName(text, letter), valid);
}

// Only digits from 0 to 2000 are accepted, and empty text counts as 0. A minus sign is a
// non-digit, and an overflowing number is reported as out of range rather than as non-digits.
void TestSettings::interval_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("result");
    QTest::addColumn<unsigned>("value");
    QTest::newRow("0") << "0" << int(IntervalEntry::Accepted) << 0u;
    QTest::newRow("2000") << "2000" << int(IntervalEntry::Accepted) << 2000u;
    QTest::newRow("empty is 0") << "" << int(IntervalEntry::Accepted) << 0u;
    QTest::newRow("2001") << "2001" << int(IntervalEntry::OutOfRange) << 77u;
    QTest::newRow("huge") << "99999999999" << int(IntervalEntry::OutOfRange) << 77u;
    QTest::newRow("12a") << "12a" << int(IntervalEntry::NotDigits) << 77u;
    QTest::newRow("negative") << "-5" << int(IntervalEntry::NotDigits) << 77u;
}

void TestSettings::interval()
{
    QFETCH(QString, text);
    QFETCH(int, result);
    QFETCH(unsigned, value);
    // The 77 preset shows whether checkIntervalEntry wrote its output; every rejected row expects
    // 77 back, so a rejected entry leaves the value untouched.
    unsigned interval = 77;
    QCOMPARE(int(checkIntervalEntry(text, interval)), result);
    QCOMPARE(interval, value);
}

// Runs without an application object, since no test here creates widgets.
QTEST_APPLESS_MAIN(TestSettings)
#include "test_settings.moc"
