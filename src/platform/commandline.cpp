/*
 * Wraps Qt's QCommandLineParser so that one table of options reads a command's words, prints its
 * help and version, and words every refusal the same way. Options are added first (add, addHelp,
 * addVersion, addOperand), then parse() runs and returns a Result, which answer() turns into
 * output and an exit status. m_error carries the reason from parse() or fail() to answer(), and
 * refuse() lets callers report faults they find in the values themselves. Free functions beside
 * the class read the station's name, the shell user behind a command and the process's standard
 * streams.
 */
#include "commandline.h"

#include "isotime.h"

#include <QCoreApplication>
#include <QRegularExpression>
#include <QSysInfo>

#include <algorithm>
#include <cstdio>
#include <utility>

#include <pwd.h>
#include <unistd.h>

namespace kelvor {

namespace {

// An option name as it is typed: one letter takes one dash, longer names two, so "v" becomes "-v"
// and "station" becomes "--station".
QString dashed(const QString& name)
{
    return (name.size() == 1 ? QStringLiteral("-") : QStringLiteral("--")) + name;
}

// Qt's words for a value that is missing or not wanted, in the station's own.
QString reworded(const QString& qtError)
{
    // Only these two Qt messages are rephrased, keeping the name Qt quoted; any other error text
    // is passed through unchanged by the last return.
    static const QRegularExpression missing(QStringLiteral("^Missing value after '(.*)'\\.?$"));
    static const QRegularExpression unexpected(QStringLiteral("^Unexpected value after '(.*)'\\.?$"));
    if (const QRegularExpressionMatch m = missing.match(qtError); m.hasMatch())
        return m.captured(1) + QStringLiteral(" needs a value");
    if (const QRegularExpressionMatch m = unexpected.match(qtError); m.hasMatch())
        return m.captured(1) + QStringLiteral(" takes no value");
    return qtError;
}

} // namespace

CommandLine::CommandLine(QString command, const QString& description)
    : m_command(std::move(command))
{
    m_parser.setApplicationDescription(description);
    // An option written after an operand is still taken as an option, not as one more operand.
    m_parser.setOptionsAfterPositionalArgumentsMode(QCommandLineParser::ParseAsOptions);
}

void CommandLine::add(const QCommandLineOption& option)
{
    m_parser.addOption(option);
    // Every alias of the option is recorded, so knows() answers for each of its names.
    m_names += option.names();
}

void CommandLine::add(const QList<QCommandLineOption>& options)
{
    for (const QCommandLineOption& option : options)
        add(option);
}

void CommandLine::addHelp(bool withQtOptions)
{
    m_hasHelp = true;
    if (withQtOptions) {
        m_parser.addHelpOption(); // -h, --help and --help-all
        // Qt's help option goes to the parser directly, not through add(), so its names are
        // recorded here by hand for knows().
        m_names += QStringList{QStringLiteral("h"), QStringLiteral("help"), QStringLiteral("help-all")};
        m_qtHelp = true;
    } else {
        // Without Qt's options, a plain -h/--help option is added; parse() reports it as Help and
        // helpText() prints it, so Qt never prints help of its own.
        add({{QStringLiteral("h"), QStringLiteral("help")}, QStringLiteral("Displays help on commandline options.")});
    }
}

void CommandLine::addVersion()
{
    m_parser.addVersionOption();
    // addVersionOption bypasses add(), so its names are recorded by hand as well.
    m_names += QStringList{QStringLiteral("v"), QStringLiteral("version")};
    m_hasVersion = true;
}

void CommandLine::addOperand(const QString& name, const QString& description, const QString& syntax)
{
    m_parser.addPositionalArgument(name, description, syntax);
    // The syntax words are kept in order, so usage() can append them after "[options]" when no
    // synopsis is set.
    m_operandSyntax.append(syntax);
    m_hasOperands = true;
}

CommandLine::Result CommandLine::parse(const QStringList& words)
{
    // The reason from an earlier call is cleared, so error() describes only this parse.
    m_error.clear();
    // Qt takes the first word as the program's name, so the command is put in front of the words.
    if (!m_parser.parse(QStringList{m_command} + words)) {
        // Unknown options are named together with their dashes, as in "unknown options -x, --foo";
        // any other Qt error goes through reworded().
        QStringList unknown = m_parser.unknownOptionNames();
        if (!unknown.isEmpty()) {
            for (QString& name : unknown)
                name = dashed(name);
            m_error = (unknown.size() == 1 ? QStringLiteral("unknown option ") : QStringLiteral("unknown options "))
                + unknown.join(QStringLiteral(", "));
        } else {
            m_error = reworded(m_parser.errorText());
        }
        return Result::Bad;
    }
    // optionNames() lists a name once for each time it is given, so duplicates are removed before
    // each name's values are counted.
    if (!m_repeatsAllowed) {
        QStringList names = m_parser.optionNames();
        names.removeDuplicates();
        for (const QString& name : std::as_const(names)) {
            if (m_parser.values(name).size() > 1) {
                m_error = dashed(name) + QStringLiteral(" is given twice");
                return Result::Bad;
            }
        }
    }
    // Without a declared operand, the first stray word is given as the reason.
    if (!m_hasOperands && !m_parser.positionalArguments().isEmpty()) {
        m_error = QStringLiteral("unexpected argument: ") + m_parser.positionalArguments().constFirst();
        return Result::Bad;
    }
    // Errors are checked first, so bad words are refused even with --help; after that --help-all
    // wins over --help, and --help over --version.
    if (m_qtHelp && m_parser.isSet(QStringLiteral("help-all")))
        return Result::HelpAll;
    if (m_hasHelp && m_parser.isSet(QStringLiteral("help")))
        return Result::Help;
    if (m_hasVersion && m_parser.isSet(QStringLiteral("version")))
        return Result::Version;
    return Result::Run;
}

QString CommandLine::usage() const
{
    // A synopsis from setSynopsis() is shown as it stands; otherwise one is built, such as
    // "[options] DATAFILE...".
    QString synopsis = m_synopsis;
    if (synopsis.isEmpty()) {
        synopsis = QStringLiteral("[options]");
        for (const QString& operand : m_operandSyntax)
            synopsis += u' ' + operand;
    }
    return QStringLiteral("usage: %1 %2").arg(m_command, synopsis);
}

QString CommandLine::helpText() const
{
    // Qt's text, with the command as it is typed in the first line instead of the program's path.
    const QString qt = m_parser.helpText();
    // Qt's text up to its first line break is replaced by the usage line; with no line break,
    // indexOf gives -1 and all of Qt's text is kept after it.
    QString text = usage() + u'\n' + qt.mid(qt.indexOf(u'\n') + 1);
    // The epilogue follows one more line break and always ends with one.
    if (!m_epilogue.isEmpty())
        text += u'\n' + m_epilogue + (m_epilogue.endsWith(u'\n') ? QString() : QStringLiteral("\n"));
    return text;
}

std::optional<QString> CommandLine::given(const QString& name) const
{
    // Tells a value given on the line from the option's default, which value() alone cannot.
    if (!m_parser.isSet(name))
        return std::nullopt;
    return m_parser.value(name);
}

std::optional<int> CommandLine::answer(Result result, QIODevice& out, QIODevice& err)
{
    switch (result) {
    case Result::Run:
        return std::nullopt;
    case Result::HelpAll:
        // Qt's own options are known only to the application object, which prints them.
        if (QCoreApplication* app = QCoreApplication::instance())
            m_parser.process(*app); // prints and ends the process
        [[fallthrough]];
    case Result::Help:
        out.write(helpText().toUtf8());
        return 0;
    case Result::Version:
        // Only the command's first word is shown, so "kelvor export" reports as "kelvor" with the
        // application's version.
        out.write(QStringLiteral("%1 %2\n").arg(m_command.section(u' ', 0, 0), QCoreApplication::applicationVersion()).toUtf8());
        return 0;
    case Result::Bad:
        break;
    }
    // Bad reaches here by break and prints the reason left by parse() or fail().
    return refuse(err, m_error);
}

int CommandLine::refuse(QIODevice& err, const QString& reason) const
{
    // Status 2 marks refused words, apart from the 0 of help and version.
    err.write(QStringLiteral("%1: %2\n%3\n").arg(m_command, reason, usage()).toUtf8());
    return 2;
}

bool CommandLine::time(const QString& name, std::optional<qint64>* ms, QString* error) const
{
    *ms = std::nullopt;
    // With *ms already cleared, an option that is not given counts as success with no time.
    if (!m_parser.isSet(name))
        return true;
    // error is written only when the value cannot be read, and must then point to a string.
    const QString text = m_parser.value(name);
    *ms = parseIsoTime(text);
    if (*ms)
        return true;
    *error = QStringLiteral("--%1 \"%2\" is not an ISO 8601 time such as 2026-03-01T10:00 or 2026-03-01T10:00+01:00")
                 .arg(name, text);
    return false;
}

QCommandLineOption stationNameOption()
{
    // Both names belong to one option, so isSet and value under "station" also see --mqtt-station;
    // the third string names the value in help.
    return {{QStringLiteral("station"), QStringLiteral("mqtt-station")},
            QStringLiteral("The station's name, in the MQTT topics kelvor/<name>/… and on exported plots (default: the "
                           "host name)."),
            QStringLiteral("name")};
}

std::optional<QString> readStationName(const QCommandLineParser& parser, const QString& hostName, QString* error)
{
    const bool given = parser.isSet(QStringLiteral("station"));
    // An empty hostName falls back to the machine's host name.
    const QString name = given ? parser.value(QStringLiteral("station"))
                               : (hostName.isEmpty() ? QSysInfo::machineHostName() : hostName);
    QString reason;
    // An empty value that was given and a host with no name get different reasons; a control
    // character anywhere in the name is refused.
    if (name.isEmpty())
        reason = given ? QStringLiteral("--station: the name is empty")
                       : QStringLiteral("--station: the host has no name; give the station's name");
    else if (std::any_of(name.cbegin(), name.cend(), [](QChar c) { return c.category() == QChar::Other_Control; }))
        reason = QStringLiteral("--station: the name holds a control character");
    if (reason.isEmpty())
        return name;
    // error may be null; then the reason is dropped and only the empty result tells of the
    // refusal.
    if (error)
        *error = reason;
    return std::nullopt;
}

StandardStreams::StandardStreams()
{
    // Unbuffered, each write goes straight to the stream, so output on out and err keeps the order
    // it was written in.
    out.open(stdout, QIODevice::WriteOnly | QIODevice::Unbuffered);
    err.open(stderr, QIODevice::WriteOnly | QIODevice::Unbuffered);
}

QString commandLineOperator()
{
    // Tried in order: the user who ran sudo, the terminal's login name, the effective user's name,
    // and last $USER, which may be empty.
    const QString sudoUser = qEnvironmentVariable("SUDO_USER");
    if (!sudoUser.isEmpty())
        return sudoUser;
    if (const char* login = getlogin(); login && *login)
        return QString::fromLocal8Bit(login);
    // No controlling terminal (cron, a service): the user the command runs as.
    if (const passwd* user = getpwuid(geteuid()); user && user->pw_name)
        return QString::fromLocal8Bit(user->pw_name);
    return qEnvironmentVariable("USER");
}

} // namespace kelvor
