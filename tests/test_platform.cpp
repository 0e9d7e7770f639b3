// The platform layer: wire code page, 8-bit text files, the data folder.
#include "platform/datadir.h"
#include "platform/textfile.h"
#include "platform/wirecodec.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

using namespace kelvor;

class TestPlatform : public QObject {
    Q_OBJECT
private slots:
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
};

void TestPlatform::defaultWireCodePageIsGbk()
{
    if (qEnvironmentVariableIsSet("KELVOR_WIRE_CODEPAGE"))
        QSKIP("code page overridden in the environment");
    QCOMPARE(wireCodePageName(), QByteArray("GBK"));
}

void TestPlatform::decodeChunks_data()
{
    QTest::addColumn<QList<QByteArray>>("chunks");
    QTest::addColumn<QString>("text");
    QTest::addColumn<qsizetype>("pending");

    const QByteArray zhong("\xD6\xD0", 2); // 中 in GBK
    QTest::newRow("ascii") << QList<QByteArray>{"KM-INFORMATION\r\n"} << QString("KM-INFORMATION\r\n") << qsizetype(0);
    QTest::newRow("gbk whole") << QList<QByteArray>{"U" + zhong + "1"} << QString("U中1") << qsizetype(0);
    QTest::newRow("gbk cut") << QList<QByteArray>{"AB\xD6", "\xD0" "C"} << QString("AB中C") << qsizetype(0);
    QTest::newRow("lead byte waits") << QList<QByteArray>{"AB\xD6"} << QString("AB") << qsizetype(1);
    QTest::newRow("invalid bytes") << QList<QByteArray>{QByteArray("A\xFF\xFF" "B", 4)}
                                   << QString("A\uFFFD\uFFFDB") << qsizetype(0);
    QTest::newRow("lead byte before ascii") << QList<QByteArray>{QByteArray("A\x81\x0A", 3)}
                                            << QString("A\uFFFD\n") << qsizetype(0);
    QTest::newRow("bytes 128..255 alone") << QList<QByteArray>{QByteArray("\x80", 1)}
                                          << QString("\u20AC") << qsizetype(0);
}

void TestPlatform::decodeChunks()
{
    QFETCH(QList<QByteArray>, chunks);
    QFETCH(QString, text);
    QFETCH(qsizetype, pending);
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
    for (qsizetype cut = 0; cut <= bytes.size(); ++cut) {
        WireDecoder decoder("GBK");
        QString decoded = decoder.decode(bytes.left(cut));
        decoded += decoder.decode(bytes.mid(cut));
        QCOMPARE(decoded, text);
    }
    WireDecoder decoder("GBK");
    QCOMPARE(decoder.decode(QByteArray("A\xD6", 2), true), QString("A\uFFFD"));
    QCOMPARE(decoder.pendingBytes(), 0);
}

void TestPlatform::encodeText_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QByteArray>("bytes");
    QTest::newRow("ascii") << QString("003 = CMD\r\n") << QByteArray("003 = CMD\r\n");
    QTest::newRow("chinese") << QString("中") << QByteArray("\xD6\xD0");
    QTest::newRow("not in gbk") << QString("A\U0001F600B") << QByteArray("A?B");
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
    QTest::newRow("last line open") << QString("a\nb") << QStringList{"a", "b"};
    QTest::newRow("empty lines stay") << QString("\n\na\n") << QStringList{"", "", "a"};
    QTest::newRow("lone cr stays") << QString("a\rb\n") << QStringList{"a\rb"};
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
    QTest::newRow("lf to crlf") << QString("a,b\nc\n") << QByteArray("a,b\r\nc\r\n");
    QTest::newRow("latin-1 one byte") << QString("\u00e9\u00ff") << QByteArray("\xE9\xFF");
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

void TestPlatform::writeFailuresAreReported()
{
    QFETCH(QString, kind);
    QTemporaryDir dir;
    QString path;
    if (kind == "directory") {
        QVERIFY(QDir(dir.path()).mkdir("sub"));
        path = dir.filePath("sub");
    } else if (kind == "readonly") {
        if (geteuid() == 0)
            QSKIP("root writes into read-only folders");
        QVERIFY(QDir(dir.path()).mkdir("ro"));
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
    file.write("KM-INFORMATION\nA\r\n\xB0\n\nlast");
    file.close();
    QString error;
    const std::optional<QString> text = textfile::loadWithCrLf(path, &error);
    QVERIFY(text);
    QCOMPARE(*text, QString("KM-INFORMATION\r\nA\r\n\u00B0\r\n\r\nlast\r\n"));
    QVERIFY(!textfile::loadWithCrLf(dir.filePath("none.txt"), &error));
    QVERIFY(!error.isEmpty());
}

void TestPlatform::dataFolderWhereTheProgramLives_data()
{
    QTest::addColumn<QString>("module");
    QTest::addColumn<bool>("userFolder");
    QTest::newRow("build folder") << "/home/op/kelvor/build/src" << false;
    QTest::newRow("/opt") << "/opt/kelvor" << false;
    QTest::newRow("/usr/bin") << "/usr/bin" << true;
    QTest::newRow("/usr/local/bin") << "/usr/local/bin" << true;
    QTest::newRow("/usr itself") << "/usr" << true;
    QTest::newRow("a name that only starts like /usr") << "/usr2/bin" << false;
}

void TestPlatform::dataFolderWhereTheProgramLives()
{
    QFETCH(QString, module);
    QFETCH(bool, userFolder);
    QTemporaryDir home;
    qputenv("XDG_DATA_HOME", QFile::encodeName(home.path()));
    QCOMPARE(defaultDataDirectory(module), userFolder ? home.path() + "/kelvor" : module);
    qunsetenv("XDG_DATA_HOME");
    // Made when missing; a file in its place is refused with the reason.
    const QString made = home.path() + "/a/b";
    QVERIFY(ensureDirectory(made));
    QVERIFY(QFileInfo(made).isDir());
    QVERIFY(textfile::write(home.path() + "/file", "x"));
    QString error;
    QVERIFY(!ensureDirectory(home.path() + "/file", &error));
    QVERIFY2(error.contains("not a folder"), qPrintable(error));
}

QTEST_GUILESS_MAIN(TestPlatform)
#include "test_platform.moc"
