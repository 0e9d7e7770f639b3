#pragma once

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QFile>
#include <QIODevice>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace kelvor {

// One command's options in one table, on Qt's parser: the same table reads the words, writes
// --help and names what is wrong with the words, the same way for the station and for each of
// its subcommands: "<command>: <reason>" and the usage line on standard error, exit status 2.
class CommandLine {
public:
    enum class Result {
        Run,     // the words are good: do the work
        Help,    // --help: print helpText(), status 0
        HelpAll, // --help-all: the help with Qt's own options (the station only), status 0
        Version, // --version, status 0
        Bad,     // error() says why, status 2
    };

    // command: as it is typed, such as "kelvor export".
    explicit CommandLine(QString command, const QString& description = {});
    CommandLine(const CommandLine&) = delete;
    CommandLine& operator=(const CommandLine&) = delete;

    // What the command does, for --help.
    void setDescription(const QString& text) { m_parser.setApplicationDescription(text); }

    void add(const QCommandLineOption& option);
    void add(const QList<QCommandLineOption>& options);
    // -h, --help (and for the station -?, --help-all) and -v, --version.
    void addHelp(bool withQtOptions = false);
    void addVersion();
    // The words that are no options, as --help names them ("DATAFILE..."); without one, any
    // such word is refused.
    void addOperand(const QString& name, const QString& description, const QString& syntax);
    // A paragraph that --help prints after the options.
    void setEpilogue(const QString& text) { m_epilogue = text; }
    // What the usage line shows after the command (default: "[options]" and the operands).
    void setSynopsis(const QString& text) { m_synopsis = text; }
    // Whether an option that takes a value may be given again, the later value counting (the
    // station's service appends the operator's options to its own); otherwise it is refused.
    void setRepeatsAllowed(bool allowed) { m_repeatsAllowed = allowed; }

    // Reads the words after the command.
    Result parse(const QStringList& words);
    QString error() const { return m_error; }
    // For a fault the caller finds in a value: says why and returns Bad.
    Result fail(const QString& reason)
    {
        m_error = reason;
        return Result::Bad;
    }
    QString command() const { return m_command; }
    // "usage: kelvor import [options] DATAFILE..."
    QString usage() const;
    QString helpText() const;

    // Whether the table has an option of that name (without dashes).
    bool knows(const QString& name) const { return m_names.contains(name); }
    bool isSet(const QString& name) const { return m_parser.isSet(name); }
    // The value given (the last one where repeats are allowed), or the option's default.
    QString value(const QString& name) const { return m_parser.value(name); }
    std::optional<QString> given(const QString& name) const;
    QStringList operands() const { return m_parser.positionalArguments(); }
    // For readers written against Qt's parser (a library's own options, which knows() does
    // not see when they are added here).
    QCommandLineParser& parser() { return m_parser; }
    const QCommandLineParser& parser() const { return m_parser; }

    // After parse: prints what Help, HelpAll, Version and Bad ask for and returns the exit
    // status; nothing for Run.
    std::optional<int> answer(Result result, QIODevice& out, QIODevice& err);
    // Writes "<command>: <reason>" and the usage line to err; returns 2.
    int refuse(QIODevice& err, const QString& reason) const;

    // A time option (ISO 8601, read by parseIsoTime): nothing when not given; false, with the
    // reason, when the value is not such a time.
    bool time(const QString& name, std::optional<qint64>* ms, QString* error) const;

private:
    QString m_command;
    QString m_epilogue;
    QString m_synopsis;
    QStringList m_operandSyntax;
    QStringList m_names;
    QCommandLineParser m_parser;
    QString m_error;
    bool m_repeatsAllowed = false;
    bool m_hasOperands = false;
    bool m_qtHelp = false;
    bool m_hasHelp = false;
    bool m_hasVersion = false;
};

// The station's name: the one name it goes by in the MQTT topics, on exported plots and
// wherever else it names itself. --station NAME, or --mqtt-station NAME as it was first
// called; the host name when neither is given.
QCommandLineOption stationNameOption();
// The name the words gave (after parse), else hostName, else the machine's host name. Nothing,
// with the reason in error, for an empty name or one with a control character.
std::optional<QString> readStationName(const QCommandLineParser& parser, const QString& hostName = {},
                                       QString* error = nullptr);

// Who runs a command from a shell, for the journal and the audit: the user who ran sudo
// ($SUDO_USER), else the login name.
QString commandLineOperator();

// The process's standard output and error as devices, unbuffered by Qt: what a command writes
// reaches its reader in the order it was written.
struct StandardStreams {
    StandardStreams();
    QFile out;
    QFile err;
};

} // namespace kelvor
