// The platform layer: wire code page, 8-bit text files, the data folder, ISO 8601 times, the
// names suggested for a mistyped one.
#include "platform/datadir.h"
#include "platform/isotime.h"
#include "platform/nearestnames.h"
#include "platform/textfile.h"
#include "platform/wirecodec.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <ctime>
#include <sys/stat.h>
#include <unistd.h>

using namespace kelvor;

// Test class for the platform layer, run by QTest. initTestCase runs before every other slot and
// sets the time zone, so all rows of the ISO time tests are worked out in Europe/Berlin.
class TestPlatform : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void defaultWireCodePageIsGbk();
    void decodeChunks_data();
    void decodeChunks();
    void decodeCutCharacterAcrossEveryBoundary();
    void encodeText_data();
    void encodeText();
    void splitLines_data();
    void splitLines();
    void encodeFileText_data();
    void encodeFileText();
    void appendKeepsAndCreates();
    void writeFailuresAreReported_data();
    void writeFailuresAreReported();
    void loadWithCrLfRebuildsLineEnds();
    void dataFolderWhereTheProgramLives_data();
    void dataFolderWhereTheProgramLives();
    void isoTimeRead_data();
    void isoTimeRead();
    void isoTimeWritten_data();
    void isoTimeWritten();
    void unknownBorehole_data();
    void unknownBorehole();
};

namespace {

// Milliseconds since the epoch for an ISO text that ends in Z, read by Qt rather than by the code
// under test, so the expected values in the tables do not depend on parseIsoTime or isoTime.
qint64 utc(const char* iso)
{
    return QDateTime::fromString(QString::fromLatin1(iso), Qt::ISODateWithMs).toMSecsSinceEpoch();
}

} // namespace

void TestPlatform::initTestCase()
{
    // Times are read and written in a zone with summer time.
    qputenv("TZ", "Europe/Berlin");
    // The C library reads TZ again only when tzset is called; without this call, local times could
    // still use the zone the process started with.
    tzset();
    // Checks that the zone took effect: on 1 July, Berlin is two hours ahead of UTC, which is 7200
    // seconds.
    QCOMPARE(QDateTime::fromMSecsSinceEpoch(utc("2024-07-01T00:00:00Z")).offsetFromUtc(), 7200);
}

void TestPlatform::defaultWireCodePageIsGbk()
{
    // A code page set in the environment replaces the default, so the comparison with GBK would
    // fail for a reason unrelated to the code.
    if (qEnvironmentVariableIsSet("KELVOR_WIRE_CODEPAGE"))
        QSKIP("code page overridden in the environment");
    QCOMPARE(wireCodePageName(), QByteArray("GBK"));
}

// Each row feeds its chunks to one decoder in order. It gives the text expected from all the
// chunks together and the number of bytes still held back at the end.
void TestPlatform::decodeChunks_data()
{
    QTest::addColumn<QList<QByteArray>>("chunks");
    QTest::addColumn<QString>("text");
    QTest::addColumn<qsizetype>("pending");

    // Two bytes for one character, used to build rows where a character is whole or is cut between
    // chunks.
    const QByteArray zhong("\xD6\xD0", 2); // 中 in GBK
    QTest::newRow("ascii") << QList<QByteArray>{"KM-INFORMATION\r\n"} << QString("KM-INFORMATION\r\n") << qsizetype(0);
    QTest::newRow("gbk whole") << QList<QByteArray>{"U" + zhong + "1"} << QString("U中1") << qsizetype(0);
    // The lead byte at the end of the first chunk is held back until its second byte arrives in
    // the next chunk.
    QTest::newRow("gbk cut") << QList<QByteArray>{"AB\xD6", "\xD0" "C"} << QString("AB中C") << qsizetype(0);
    // With no next chunk, the lone lead byte stays pending and is not given out as text.
    QTest::newRow("lead byte waits") << QList<QByteArray>{"AB\xD6"} << QString("AB") << qsizetype(1);
    // Each invalid byte becomes its own U+FFFD, and the text around it survives.
    QTest::newRow("invalid bytes") << QList<QByteArray>{QByteArray("A\xFF\xFF" "B", 4)}
                                   << QString("A\uFFFD\uFFFDB") << qsizetype(0);
    // A lead byte followed by a byte that cannot complete it gives U+FFFD, and the line feed after
    // it is still decoded.
    QTest::newRow("lead byte before ascii") << QList<QByteArray>{QByteArray("A\x81\x0A", 3)}
                                            << QString("A\uFFFD\n") << qsizetype(0);
    // A single byte in the 128..255 range is decoded on its own, as the expected U+20AC shows, and
    // is not held back as a lead byte.
    QTest::newRow("bytes 128..255 alone") << QList<QByteArray>{QByteArray("\x80", 1)}
                                          << QString("\u20AC") << qsizetype(0);
}

void TestPlatform::decodeChunks()
{
    QFETCH(QList<QByteArray>, chunks);
    QFETCH(QString, text);
    QFETCH(qsizetype, pending);
    // Each row uses a new decoder, so no pending bytes carry over from another row.
    WireDecoder decoder("GBK");
    QString decoded;
    for (const QByteArray& chunk : chunks)
        decoded += decoder.decode(chunk);
    QCOMPARE(decoded, text);
    QCOMPARE(decoder.pendingBytes(), pending);
}

void TestPlatform::decodeCutCharacterAcrossEveryBoundary()
{
    const QString text = QStringLiteral("U中文1 = DTU\r\n测试END");
    const QByteArray bytes = encodeForWire(text, "GBK");
    // Cuts the encoded text at every offset, from an empty first part to an empty second part.
    // This covers each cut that falls inside a two-byte character, and the CR LF as well.
    for (qsizetype cut = 0; cut <= bytes.size(); ++cut) {
        WireDecoder decoder("GBK");
        QString decoded = decoder.decode(bytes.left(cut));
        decoded += decoder.decode(bytes.mid(cut));
        QCOMPARE(decoded, text);
    }
    WireDecoder decoder("GBK");
    // With the second argument true, the trailing lead byte is not held. It becomes U+FFFD, and
    // nothing stays pending.
    QCOMPARE(decoder.decode(QByteArray("A\xD6", 2), true), QString("A\uFFFD"));
    QCOMPARE(decoder.pendingBytes(), 0);
}

void TestPlatform::encodeText_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QByteArray>("bytes");
    QTest::newRow("ascii") << QString("003 = CMD\r\n") << QByteArray("003 = CMD\r\n");
    QTest::newRow("chinese") << QString("中") << QByteArray("\xD6\xD0");
    // A character that GBK cannot encode, here one outside the BMP, is written as a single '?'.
    QTest::newRow("not in gbk") << QString("A\U0001F600B") << QByteArray("A?B");
    // The replacement character is also written as '?', so text that decoded badly does not grow
    // when it is sent again.
    QTest::newRow("replacement char") << QString("\uFFFD") << QByteArray("?");
    QTest::newRow("empty") << QString() << QByteArray();
}

void TestPlatform::encodeText()
{
    QFETCH(QString, text);
    QFETCH(QByteArray, bytes);
    QCOMPARE(kelvor::encodeForWire(text, "GBK"), bytes);
}

void TestPlatform::splitLines_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("lines");
    QTest::newRow("lf") << QString("a\nb\n") << QStringList{"a", "b"};
    QTest::newRow("crlf") << QString("a\r\nb\r\n") << QStringList{"a", "b"};
    // A last line without a line end still counts as a line.
    QTest::newRow("last line open") << QString("a\nb") << QStringList{"a", "b"};
    // Empty lines are kept, but the final line end does not add an empty line after "a".
    QTest::newRow("empty lines stay") << QString("\n\na\n") << QStringList{"", "", "a"};
    // Only LF ends a line, and a CR that is not followed by LF stays in the text.
    QTest::newRow("lone cr stays") << QString("a\rb\n") << QStringList{"a\rb"};
    // Empty text gives no lines, not one empty line.
    QTest::newRow("empty") << QString() << QStringList{};
}

void TestPlatform::splitLines()
{
    QFETCH(QString, text);
    QFETCH(QStringList, lines);
    QCOMPARE(textfile::splitLines(text), lines);
}

void TestPlatform::encodeFileText_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QByteArray>("bytes");
    // Every LF is written as CR LF.
    QTest::newRow("lf to crlf") << QString("a,b\nc\n") << QByteArray("a,b\r\nc\r\n");
    // Characters up to U+00FF are written as one byte each with the same value.
    QTest::newRow("latin-1 one byte") << QString("\u00e9\u00ff") << QByteArray("\xE9\xFF");
    // A character above U+00FF is written through the wire code page. The expected bytes are the
    // GBK ones, hence the skip in encodeFileText.
    QTest::newRow("above 255 in wire code page") << QString("U中\n") << QByteArray("U\xD6\xD0\r\n");
}

void TestPlatform::encodeFileText()
{
    if (wireCodePageName() != "GBK")
        QSKIP("code page overridden in the environment");
    QFETCH(QString, text);
    QFETCH(QByteArray, bytes);
    QCOMPARE(textfile::encode(text), bytes);
}

// append creates the file on its first call and adds to it on the second. write then replaces the
// whole content.
void TestPlatform::appendKeepsAndCreates()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("data.csv");
    QString error;
    QVERIFY(textfile::append(path, "one\r\n", &error));
    QVERIFY(textfile::append(path, "two\r\n", &error));
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), QByteArray("one\r\ntwo\r\n"));
    file.close();
    QVERIFY(textfile::write(path, "new\r\n", &error));
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), QByteArray("new\r\n"));
}

void TestPlatform::writeFailuresAreReported_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("path is a directory") << "directory";
    QTest::newRow("read-only folder") << "readonly";
    QTest::newRow("missing folder") << "missing";
}

// Each row gives a path that cannot be written. Both append and write must return false and put a
// reason in the error text, which is cleared between the two calls.
void TestPlatform::writeFailuresAreReported()
{
    QFETCH(QString, kind);
    QTemporaryDir dir;
    QString path;
    if (kind == "directory") {
        QVERIFY(QDir(dir.path()).mkdir("sub"));
        path = dir.filePath("sub");
    } else if (kind == "readonly") {
        // Root is not stopped by the permission bits, so the write would succeed and the row would
        // test nothing.
        if (geteuid() == 0)
            QSKIP("root writes into read-only folders");
        QVERIFY(QDir(dir.path()).mkdir("ro"));
        // Mode 0555 takes away write permission from everyone, so no file can be created inside
        // the folder.
        QVERIFY(::chmod(QFile::encodeName(dir.filePath("ro")).constData(), 0555) == 0);
        path = dir.filePath("ro/data.csv");
    } else {
        path = dir.filePath("nowhere/data.csv");
    }
    QString error;
    QVERIFY(!textfile::append(path, "x\r\n", &error));
    QVERIFY(!error.isEmpty());
    error.clear();
    QVERIFY(!textfile::write(path, "x\r\n", &error));
    QVERIFY(!error.isEmpty());
}

void TestPlatform::loadWithCrLfRebuildsLineEnds()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("report.txt");
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    // The file mixes LF and CR LF, holds the single byte 0xB0 and an empty line, and its last line
    // has no line end.
    file.write("KM-INFORMATION\nA\r\n\xB0\n\nlast");
    file.close();
    QString error;
    const std::optional<QString> text = textfile::loadWithCrLf(path, &error);
    QVERIFY(text);
    // Every line end comes back as CR LF, one is added after the last line, and byte 0xB0 is read
    // as U+00B0.
    QCOMPARE(*text, QString("KM-INFORMATION\r\nA\r\n\u00B0\r\n\r\nlast\r\n"));
    // A missing file gives no text and a non-empty reason.
    QVERIFY(!textfile::loadWithCrLf(dir.filePath("none.txt"), &error));
    QVERIFY(!error.isEmpty());
}

void TestPlatform::dataFolderWhereTheProgramLives_data()
{
    QTest::addColumn<QString>("module");
    QTest::addColumn<bool>("userFolder");
    // Rows give the folder that the program runs from, and say whether the data goes to the user
    // folder (true) or stays beside the program (false).
    QTest::newRow("build folder") << "/home/op/kelvor/build/src" << false;
    QTest::newRow("/opt") << "/opt/kelvor" << false;
    QTest::newRow("/usr/bin") << "/usr/bin" << true;
    QTest::newRow("/usr/local/bin") << "/usr/local/bin" << true;
    QTest::newRow("/usr itself") << "/usr" << true;
    // A prefix match on "/usr" is not enough. The folder must be /usr itself or lie below it.
    QTest::newRow("a name that only starts like /usr") << "/usr2/bin" << false;
}

void TestPlatform::dataFolderWhereTheProgramLives()
{
    QFETCH(QString, module);
    QFETCH(bool, userFolder);
    QTemporaryDir home;
    // Points the user data folder at a temporary one, so the expected path is known and the real
    // home is left alone.
    qputenv("XDG_DATA_HOME", QFile::encodeName(home.path()));
    QCOMPARE(defaultDataDirectory(module), userFolder ? home.path() + "/kelvor" : module);
    // Unset again so the remaining rows and tests do not see the temporary folder.
    qunsetenv("XDG_DATA_HOME");
    // Made when missing; a file in its place is refused with the reason.
    const QString made = home.path() + "/a/b";
    // ensureDirectory makes both missing levels, a and b.
    QVERIFY(ensureDirectory(made));
    QVERIFY(QFileInfo(made).isDir());
    QVERIFY(textfile::write(home.path() + "/file", "x"));
    QString error;
    // A file where a folder should be is refused, and the error says why.
    QVERIFY(!ensureDirectory(home.path() + "/file", &error));
    QVERIFY2(error.contains("not a folder"), qPrintable(error));
}

void TestPlatform::isoTimeRead_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<qint64>("ms"); // -1: refused
    // A refusal is marked as -1, which no accepted row expects as its result.
    const qint64 refused = -1;
    // What is read, and as which moment (in Europe/Berlin: +01:00 in winter, +02:00 in summer).
    QTest::newRow("a date: its local midnight") << "2026-03-01" << utc("2026-02-28T23:00:00Z");
    QTest::newRow("minutes") << "2026-03-01T10:00" << utc("2026-03-01T09:00:00Z");
    QTest::newRow("one blank for T") << "2026-03-01 10:00" << utc("2026-03-01T09:00:00Z");
    QTest::newRow("seconds") << "2026-03-01T10:00:30" << utc("2026-03-01T09:00:30Z");
    QTest::newRow("a tenth") << "2026-03-01T10:00:30.5" << utc("2026-03-01T09:00:30.500Z");
    QTest::newRow("decimal comma") << "2026-03-01T10:00:30,25" << utc("2026-03-01T09:00:30.250Z");
    // Extra digits are cut off, not rounded: .123999 gives 123 ms, not 124.
    QTest::newRow("microseconds: cut to ms") << "2026-03-01T10:00:30.123999" << utc("2026-03-01T09:00:30.123Z");
    QTest::newRow("summer time") << "2026-07-01T10:00" << utc("2026-07-01T08:00:00Z");
    QTest::newRow("UTC") << "2026-03-01T10:00Z" << utc("2026-03-01T10:00:00Z");
    QTest::newRow("offset") << "2026-03-01T10:00+01:00" << utc("2026-03-01T09:00:00Z");
    QTest::newRow("offset without colon") << "2026-03-01T10:00+0100" << utc("2026-03-01T09:00:00Z");
    QTest::newRow("offset in hours") << "2026-03-01T10:00+01" << utc("2026-03-01T09:00:00Z");
    // A negative offset is added to reach UTC: 10:00:00.250 plus 5:30 is 15:30:00.250Z.
    QTest::newRow("negative offset") << "2026-03-01T10:00:00.250-05:30" << utc("2026-03-01T15:30:00.250Z");
    // 24:00 is midnight at the end of the day: 2 March 00:00 local, which is 1 March 23:00 UTC.
    QTest::newRow("24:00 is the next midnight") << "2026-03-01T24:00" << utc("2026-03-01T23:00:00Z");
    QTest::newRow("leap day") << "2024-02-29" << utc("2024-02-28T23:00:00Z");
    // On this day the local clock goes from 03:00 back to 02:00, so 02:30 happens twice. The
    // earlier one, at +02:00, is chosen, which is 00:30 UTC.
    QTest::newRow("the hour repeated in autumn: the first")
        << "2024-10-27T02:30" << utc("2024-10-27T00:30:00Z");
    // 03:00 falls after the change back, at +01:00, so it is 02:00 UTC.
    QTest::newRow("the hour after it") << "2024-10-27T03:00" << utc("2024-10-27T02:00:00Z");
    // Text written by isoTime must read back as the same moment, even in the repeated hour,
    // because its offset tells the two apart.
    QTest::newRow("what the station writes, local")
        << isoTime(utc("2024-10-27T01:30:00.250Z"), IsoZone::Local, IsoPrecision::Milliseconds)
        << utc("2024-10-27T01:30:00.250Z");
    QTest::newRow("what the station writes, UTC")
        << isoTime(utc("2024-10-27T01:30:00.250Z"), IsoZone::Utc, IsoPrecision::Milliseconds)
        << utc("2024-10-27T01:30:00.250Z");

    QTest::newRow("blank before") << " 2026-03-01" << refused;
    QTest::newRow("blank after") << "2026-03-01 " << refused;
    QTest::newRow("blank after a time") << "2026-03-01T10:00 " << refused;
    QTest::newRow("tab before") << "\t2026-03-01T10:00" << refused;
    QTest::newRow("line end after") << "2026-03-01T10:00\n" << refused;
    QTest::newRow("two blanks for T") << "2026-03-01  10:00" << refused;
    QTest::newRow("empty") << "" << refused;
    QTest::newRow("words") << "yesterday" << refused;
    QTest::newRow("day first") << "01/03/2026" << refused;
    QTest::newRow("one-digit month") << "2026-3-01" << refused;
    QTest::newRow("no day") << "2026-03" << refused;
    QTest::newRow("month 13") << "2026-13-01" << refused;
    QTest::newRow("30 February") << "2026-02-30" << refused;
    QTest::newRow("29 February, not a leap year") << "2026-02-29" << refused;
    QTest::newRow("hour 25") << "2026-03-01T25:00" << refused;
    QTest::newRow("24:30") << "2026-03-01T24:30" << refused;
    QTest::newRow("minute 60") << "2026-03-01T10:60" << refused;
    QTest::newRow("second 60") << "2026-03-01T10:00:60" << refused;
    QTest::newRow("hour alone") << "2026-03-01T10" << refused;
    QTest::newRow("lower-case t") << "2026-03-01t10:00" << refused;
    QTest::newRow("point without digits") << "2026-03-01T10:00:00." << refused;
    QTest::newRow("ten digits of fraction") << "2026-03-01T10:00:00.1234567890" << refused;
    QTest::newRow("fraction of a minute") << "2026-03-01T10:00.5" << refused;
    QTest::newRow("offset of one digit") << "2026-03-01T10:00+1" << refused;
    QTest::newRow("offset of 24 hours") << "2026-03-01T10:00+24:00" << refused;
    QTest::newRow("zone after a date alone") << "2026-03-01Z" << refused;
    QTest::newRow("two zones") << "2026-03-01T10:00Z+01:00" << refused;
    QTest::newRow("something after") << "2026-03-01T10:00:00+01:00x" << refused;
    QTest::newRow("full-width digits") << QString::fromUtf8("２０２６-03-01") << refused;
    // On this day the local clock jumps from 02:00 to 03:00, so 02:30 local never happens and is
    // refused.
    QTest::newRow("the hour skipped in spring") << "2026-03-29T02:30" << refused;
}

void TestPlatform::isoTimeRead()
{
    QFETCH(QString, text);
    QFETCH(qint64, ms);
    const std::optional<qint64> read = parseIsoTime(text);
    if (ms == -1)
        QVERIFY2(!read, qPrintable(QString::number(read.value_or(0))));
    else
        QCOMPARE(read.value_or(-1), ms);
}

void TestPlatform::isoTimeWritten_data()
{
    QTest::addColumn<qint64>("ms");
    QTest::addColumn<IsoZone>("zone");
    QTest::addColumn<IsoPrecision>("precision");
    QTest::addColumn<QString>("text");
    // 09:00:00.250 UTC, which is 10:00:00.250 local at +01:00 in winter.
    const qint64 winter = utc("2026-03-01T09:00:00.250Z");
    QTest::newRow("local, seconds") << winter << IsoZone::Local << IsoPrecision::Seconds << "2026-03-01T10:00:00+01:00";
    QTest::newRow("local, ms") << winter << IsoZone::Local << IsoPrecision::Milliseconds << "2026-03-01T10:00:00.250+01:00";
    QTest::newRow("local, ms when any") << winter << IsoZone::Local << IsoPrecision::MillisecondsWhenAny
                                        << "2026-03-01T10:00:00.250+01:00";
    // With no milliseconds left, MillisecondsWhenAny writes no fraction at all.
    QTest::newRow("local, no ms to write") << winter - 250 << IsoZone::Local << IsoPrecision::MillisecondsWhenAny
                                           << "2026-03-01T10:00:00+01:00";
    QTest::newRow("UTC, ms") << winter << IsoZone::Utc << IsoPrecision::Milliseconds << "2026-03-01T09:00:00.250Z";
    QTest::newRow("UTC, seconds") << winter << IsoZone::Utc << IsoPrecision::Seconds << "2026-03-01T09:00:00Z";
    // The same wall time of 02:30 is written twice, with +02:00 before the change and +01:00 after
    // it.
    QTest::newRow("summer time, once") << utc("2024-10-27T00:30:00Z") << IsoZone::Local << IsoPrecision::Seconds
                                       << "2024-10-27T02:30:00+02:00";
    QTest::newRow("winter time, again") << utc("2024-10-27T01:30:00Z") << IsoZone::Local << IsoPrecision::Seconds
                                        << "2024-10-27T02:30:00+01:00";
    QTest::newRow("the last ms of a day") << utc("2026-12-31T22:59:59.999Z") << IsoZone::Local
                                          << IsoPrecision::Milliseconds << "2026-12-31T23:59:59.999+01:00";
    // One millisecond before the epoch is written as the last millisecond of 1969.
    QTest::newRow("before 1970") << qint64(-1) << IsoZone::Utc << IsoPrecision::Milliseconds << "1969-12-31T23:59:59.999Z";
    QTest::newRow("zero ms written") << utc("2026-03-01T09:00:00Z") << IsoZone::Utc << IsoPrecision::Milliseconds
                                     << "2026-03-01T09:00:00.000Z";
}

void TestPlatform::isoTimeWritten()
{
    QFETCH(qint64, ms);
    QFETCH(IsoZone, zone);
    QFETCH(IsoPrecision, precision);
    QFETCH(QString, text);
    QCOMPARE(isoTime(ms, zone, precision), text);
    // Read back, it is the same moment, to the precision written.
    const qint64 written = precision == IsoPrecision::Seconds ? ms - ((ms % 1000) + 1000) % 1000 : ms;
    QCOMPARE(parseIsoTime(text).value_or(-1), written);
}

using Known = std::vector<std::pair<QString, QString>>;

// What a subcommand says of a borehole it does not know: the names equal but for case first,
// else the fewest edits away, none when all are far off, at most three.
void TestPlatform::unknownBorehole_data()
{
    // Known boreholes as collector and channel pairs, in the order the suggestions are expected to
    // follow.
    QTest::addColumn<Known>("known");
    QTest::addColumn<QString>("collector"); // "-": not given
    QTest::addColumn<QString>("channel");
    QTest::addColumn<QString>("text");
    const Known site{{"SH001", "P001"}, {"SH001", "P002"}, {"SH002", "P001"}, {"U001", "P001"}};
    // Names equal to a known one except for case are suggested first.
    QTest::newRow("case only") << site << "sh001" << "p001" << "no borehole sh001/p001; did you mean SH001/P001?";
    QTest::newRow("a digit left out") << site << "SH01" << "P001" << "no borehole SH01/P001; did you mean SH001/P001?";
    // Two names one edit away are both suggested, joined by "or".
    QTest::newRow("two equally near") << site << "SH001" << "P003"
                                      << "no borehole SH001/P003; did you mean SH001/P001 or SH001/P002?";
    // When every known name is far off, the message carries no suggestion.
    QTest::newRow("nothing near") << site << "X" << "Y" << "no borehole X/Y";
    QTest::newRow("an empty history") << Known{} << "SH001" << "P001" << "no borehole SH001/P001";
    // With only the collector given, the message speaks of a collector and suggests collector
    // names alone.
    QTest::newRow("a collector alone") << site << "sh001" << "-" << "no collector sh001; did you mean SH001?";
    QTest::newRow("a channel alone") << site << "-" << "P01" << "no channel P01; did you mean P001?";
    // AB/CD and ab/cd differ from the input only in case, so they win over Ab/Ce. They keep their
    // order from the known list.
    QTest::newRow("case beats a nearer spelling")
        << Known{{"AB", "CD"}, {"Ab", "Ce"}, {"ab", "cd"}} << "aB" << "Cd" << "no borehole aB/Cd; did you mean AB/CD or ab/cd?";
    // Four names are equally near, and only the first three are suggested, with commas and a final
    // "or".
    QTest::newRow("at most three") << Known{{"U001", "P1"}, {"U002", "P1"}, {"U003", "P1"}, {"U004", "P1"}} << "U00" << "P1"
                                   << "no borehole U00/P1; did you mean U001/P1, U002/P1 or U003/P1?";
}

void TestPlatform::unknownBorehole()
{
    QFETCH(Known, known);
    QFETCH(QString, collector);
    QFETCH(QString, channel);
    QFETCH(QString, text);
    // Turns "-" into an absent part, so one table column can carry both cases.
    auto given = [](const QString& s) { return s == QLatin1String("-") ? std::nullopt : std::optional<QString>(s); };
    QCOMPARE(unknownBoreholeText(given(collector), given(channel), known), text);
}

// Builds a QCoreApplication without a GUI and runs every slot of TestPlatform.
QTEST_GUILESS_MAIN(TestPlatform)
#include "test_platform.moc"
