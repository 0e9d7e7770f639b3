// The manual pages that the package installs against the programs they describe: every option
// a program's --help names must have its entry, so that an option added to a program without a
// word in its manual page fails here rather than reaching operators undocumented.
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

namespace {

QString manPage(const QString& name)
{
    QFile file(QStringLiteral(KELVOR_PACKAGING_DIR "/") + name);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll());
}

// Runs the program; its standard output, or nothing when it did not end with status 0.
std::optional<QString> helpOf(const QString& program, const QStringList& arguments)
{
    QProcess process;
    process.start(program, arguments);
    if (!process.waitForFinished(20000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        qWarning().noquote() << program << arguments << "failed:" << process.readAllStandardError();
        return std::nullopt;
    }
    return QString::fromUtf8(process.readAllStandardOutput());
}

// "--data-dir" as a manual page writes it: "\-\-data\-dir", not followed by more of a name.
bool documents(const QString& page, const QString& option)
{
    QString escaped = option;
    escaped.replace(u'-', QStringLiteral("\\-"));
    const QRegularExpression entry(QRegularExpression::escape(escaped) + QStringLiteral("(?![A-Za-z0-9]|\\\\-)"));
    return page.contains(entry);
}

} // namespace

class TestPackaging : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void everyOptionHasItsEntry_data();
    void everyOptionHasItsEntry();
    void entryMatching_data();
    void entryMatching();

private:
    QTemporaryDir m_data;
};

void TestPackaging::initTestCase()
{
    QVERIFY(m_data.isValid());
    // profile and trend open the history before they read --help: give them an empty one,
    // which importing a data file without rows makes.
    const QString empty = m_data.filePath(QStringLiteral("20260101000000.csv"));
    QFile file(empty);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("KM-DATA-INFORMATION\r\n20260101000000,DATA_SAVE\r\nDate,Time,Collector,Channel,Total,NO.,Length,X,Y,T\r\n");
    file.close();
    QVERIFY(helpOf(qEnvironmentVariable("KELVOR_STATION"),
                   {QStringLiteral("import"), QStringLiteral("--data-dir"), m_data.path(), empty}));
}

void TestPackaging::everyOptionHasItsEntry_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("page");
    QTest::addColumn<QString>("section"); // where a subcommand's options are described

    const QString station = qEnvironmentVariable("KELVOR_STATION");
    const QString dataDir = m_data.path();
    QTest::newRow("kelvor") << station << QStringList{"--help"} << "kelvor.1.in" << "";
    for (const char* command : {"export", "import", "boreholes", "profile", "trend", "base", "demo", "user"})
        QTest::newRow(command) << station << QStringList{command, "--data-dir", dataDir, "--help"} << "kelvor.1.in"
                               << QStringLiteral(".SS kelvor ") + QLatin1String(command);
    QTest::newRow("dtu-sim") << qEnvironmentVariable("KELVOR_DTU_SIM") << QStringList{"--help"} << "dtu-sim.1.in" << "";
}

void TestPackaging::everyOptionHasItsEntry()
{
    QFETCH(QString, program);
    QFETCH(QStringList, arguments);
    QFETCH(QString, page);
    QFETCH(QString, section);

    const QString text = manPage(page);
    QVERIFY2(!text.isEmpty(), qPrintable(page));
    if (!section.isEmpty())
        QVERIFY2(text.contains(section), qPrintable(page + QStringLiteral(" has no section ") + section));

    const std::optional<QString> help = helpOf(program, arguments);
    QVERIFY(help);
    QStringList options;
    for (const QRegularExpressionMatch& m : QRegularExpression(QStringLiteral("--[a-z][a-z0-9-]*")).globalMatch(*help))
        options.append(m.captured());
    options.removeDuplicates();
    QVERIFY2(!options.isEmpty(), qPrintable(*help));
    QStringList missing;
    for (const QString& option : std::as_const(options))
        if (!documents(text, option))
            missing.append(option);
    QVERIFY2(missing.isEmpty(), qPrintable(page + QStringLiteral(" lacks ") + missing.join(u' ')));
}

// The matching itself: a longer option does not stand for a shorter one.
void TestPackaging::entryMatching_data()
{
    QTest::addColumn<QString>("page");
    QTest::addColumn<QString>("option");
    QTest::addColumn<bool>("found");

    QTest::newRow("entry") << ".BI \\-\\-data\\-dir \" folder\"" << "--data-dir" << true;
    QTest::newRow("in running text") << "(\\-\\-open is implied)" << "--open" << true;
    QTest::newRow("at the end") << ".B \\-\\-log" << "--log" << true;
    QTest::newRow("only a longer one") << ".BI \\-\\-mqtt\\-ca \" file\"" << "--mqtt" << false;
    QTest::newRow("only a longer word") << ".B \\-\\-history2" << "--history" << false;
    QTest::newRow("unescaped") << ".B --port" << "--port" << false;
}

void TestPackaging::entryMatching()
{
    QFETCH(QString, page);
    QFETCH(QString, option);
    QFETCH(bool, found);
    QCOMPARE(documents(page, option), found);
}

QTEST_GUILESS_MAIN(TestPackaging)
#include "test_packaging.moc"
