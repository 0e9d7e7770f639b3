/*
 * Dispatches `kelvor <subcommand>` command lines to the station's command-line tools.
 * runSubcommand looks argv[1] up in a table of names, one-line summaries and entry points, and
 * only when a runnable entry matches does it build a QCoreApplication and hand over the remaining
 * arguments. The history tools (profile, trend, base, boreholes) share historyCommand: it parses
 * the history options, --alarms and each tool's own options, then opens the readings, reads the
 * levels file and loads the bases, and only then calls the tool's run step with them.
 * subcommandSummary formats the same table for the help text.
 */
#include "subcommands.h"

#include "accounts/usercli.h"
#include "alarms/basebook.h"
#include "alarms/engine.h"
#include "alarms/levels.h"
#include "alarms/sqlitejournal.h"
#include "analysis/commandline.h"
#include "analysis/historysource.h"
#include "history/historycli.h"
#include "history/historyreader.h"
#include "history/historystore.h"
#include "platform/commandline.h"
#include "platform/datadir.h"
#include "services/boreholelist.h"

#include <QCoreApplication>

#include <algorithm>
#include <clocale>
#include <cstring>
#include <functional>

#include <unistd.h>

namespace kelvor {

namespace {

// One name for both the option's declaration in addLevelsOption and its lookup in levelsPathOf;
// the two must agree.
const QString kAlarms = QStringLiteral("alarms");

// --alarms FILE: where profile, trend, base and boreholes find alarms.json's bases, chains and levels.
void addLevelsOption(CommandLine& line)
{
    line.add({kAlarms,
              QStringLiteral("The alarm levels (default: alarms.json in the data folder): the boreholes' bases, fixed "
                             "ends and chain orders, and the levels whose alarms are in force."),
              QStringLiteral("file")});
}

// The file --alarms names, else alarms.json in the data folder (--data-dir, else the default).
std::optional<QString> levelsPathOf(const CommandLine& line, QString* error)
{
    // --alarms takes precedence over the data folder; given with an empty value it is refused
    // instead of falling back to the default file.
    if (const std::optional<QString> file = line.given(kAlarms)) {
        if (file->isEmpty()) {
            *error = QStringLiteral("--alarms needs a file");
            return std::nullopt;
        }
        return *file;
    }
    // Without --alarms, the levels file sits in the data folder; an empty result here is reported
    // as a --data-dir given without a folder.
    const std::optional<QString> folder = dataDirectoryFrom(line.given(QStringLiteral("data-dir")));
    if (!folder) {
        *error = QStringLiteral("--data-dir needs a folder");
        return std::nullopt;
    }
    return alarms::defaultLevelsPath(*folder);
}

// What a command that reads the history has at hand once its options are good: the readings,
// the bases in force, the levels of alarms.json and the history's path.
struct HistoryAtHand {
    // Holds references only: everything it names lives in historyCommand's frame, so a run step
    // must not keep it past its return.
    const analysis::ReadingSource& source;
    alarms::BaseBook& bases;
    const alarms::LevelsFile& levels;
    const QString& path;
};

// profile, trend, base and boreholes: their options and the history's, all read before the
// history is opened; then the readings, and the bases of alarms.json and of the history.
template <typename Read, typename Run>
int historyCommand(const QString& name, const std::function<void(CommandLine&)>& addOptions, Read read, Run run,
                   const QStringList& args, const QString& defaultHistory, QIODevice& out, QIODevice& err)
{
    CommandLine line(name);
    addHistoryOptions(line);
    addLevelsOption(line);
    addOptions(line);
    CommandLine::Result result = line.parse(args);
    QString path;
    QString levelsPath;
    QString error;
    // The checks run in order and stop at the first failure: the tool's own read, then the history
    // path, then the levels path. Each failure replaces the result with what line.fail returns.
    if (result == CommandLine::Result::Run) {
        // A false read marks the result Bad without adding a message here.
        if (!read(line))
            result = CommandLine::Result::Bad;
        else if (const std::optional<QString> history = historyPathOf(line, defaultHistory, &error))
            path = *history;
        else
            result = line.fail(error);
        if (result == CommandLine::Result::Run) {
            if (const std::optional<QString> levels = levelsPathOf(line, &error))
                levelsPath = *levels;
            else
                result = line.fail(error);
        }
    }
    // A status from answer ends the command here; only an empty answer goes on to open the
    // history.
    if (const std::optional<int> status = line.answer(result, out, err))
        return *status;
    // Failures after parsing are written as "command: reason" on err and give exit status 1.
    auto failed = [&](const QString& reason) {
        err.write(QStringLiteral("%1: %2\n").arg(line.command(), reason).toUtf8());
        return 1;
    };
    analysis::HistoryReadingSource source;
    // The history is opened before alarms.json is read, so a bad history path is reported first.
    if (!source.open(path, &error))
        return failed(error);
    alarms::LevelsError levelsError;
    const std::optional<alarms::LevelsFile> levels = alarms::readLevelsFile(levelsPath, &levelsError);
    if (!levels)
        return failed(QStringLiteral("%1: %2").arg(levelsPath, levelsError.text()));
    // The levels are set on the bases before useFile reads the history's path.
    alarms::BaseBook bases(source, systemClock());
    bases.setLevels(*levels);
    if (!bases.useFile(path, &error))
        return failed(error);
    const int status = run(HistoryAtHand{source, bases, *levels, path}, &error);
    // A run step that returns 1 with a reason has it printed as a failure; any other status, or 1
    // with no reason, passes through unchanged. For example, a reader error in boreholes prints
    // "kelvor boreholes: <error>" and exits 1.
    return status == 1 && !error.isEmpty() ? failed(error) : status;
}

int analysisCommand(analysis::AnalysisCommand command, const QStringList& args, const QString& defaultHistory,
                    QIODevice& out, QIODevice& err)
{
    // Filled by the read step and dereferenced by the run step, which relies on the read having
    // set it.
    std::optional<analysis::AnalysisRequest> request;
    return historyCommand(
        analysis::commandName(command), [command](CommandLine& line) { analysis::addAnalysisOptions(line, command); },
        [&](CommandLine& line) { return (request = analysis::readAnalysisRequest(line, command)).has_value(); },
        [&](const HistoryAtHand& h, QString*) {
            // The analysis gets the setup the bases hold for the requested borehole.
            return analysis::runAnalysis(*request, h.source, h.bases.setupOf(request->borehole), out, err);
        },
        args, defaultHistory, out, err);
}

int profileCommand(const QStringList& args, const QString& defaultHistory, QIODevice& out, QIODevice& err)
{
    return analysisCommand(analysis::AnalysisCommand::Profile, args, defaultHistory, out, err);
}

int trendCommand(const QStringList& args, const QString& defaultHistory, QIODevice& out, QIODevice& err)
{
    return analysisCommand(analysis::AnalysisCommand::Trend, args, defaultHistory, out, err);
}

int baseCommand(const QStringList& args, const QString& defaultHistory, QIODevice& out, QIODevice& err)
{
    std::optional<analysis::BaseRequest> request;
    return historyCommand(
        QStringLiteral("kelvor base"), analysis::addBaseOptions,
        [&](CommandLine& line) { return (request = analysis::readBaseRequest(line)).has_value(); },
        [&](const HistoryAtHand& h, QString*) {
            return analysis::runBase(*request, h.source, h.bases, commandLineOperator(), out, err);
        },
        args, defaultHistory, out, err);
}

int boreholesCommand(const QStringList& args, const QString& defaultHistory, QIODevice& out, QIODevice& err)
{
    return historyCommand(
        QStringLiteral("kelvor boreholes"),
        [](CommandLine& line) {
            line.setDescription(QStringLiteral("Prints the boreholes of the history as CSV, one line each:\n"
                                               "collector,channel,sensors,first,last,reports,last_dtu,base,base_source,alarm"));
        },
        [](CommandLine&) { return true; },
        [&](const HistoryAtHand& h, QString* error) {
            // The alarms in force as a station on this history has them after a start: its
            // journal taken back against the levels of alarms.json.
            alarms::AlarmEngine::Settings settings;
            // The engine reads the bases through this pointer; both live only for the duration of
            // this run step.
            settings.bases = &h.bases;
            alarms::AlarmEngine engine(h.source, settings);
            engine.setLevels(h.levels);
            HistoryReader reader;
            // Whether the open or the journal read failed, a non-empty reader error ends the
            // command with status 1, which historyCommand then prints.
            if (reader.open(h.path))
                engine.restore(alarms::readJournal(reader));
            if (!reader.error().isEmpty()) {
                *error = reader.error();
                return 1;
            }
            const std::vector<BoreholeRow> rows
                = boreholeRows(h.source, h.bases, [&engine](const analysis::Borehole& b) { return engine.highestLevel(b); });
            out.write(boreholesCsv(rows));
            return 0;
        },
        args, defaultHistory, out, err);
}

// Every subcommand, in the order `kelvor --help` lists them: a new one is a line here.
int userCommand(const QStringList& args, const QString& defaultHistory, QIODevice& out, QIODevice& err)
{
    // Passes standard input's descriptor along with the output streams.
    return accounts::runUser(args, defaultHistory, STDIN_FILENO, out, err);
}

// One table entry. A null run marks a name that is listed in the help but started elsewhere, so
// runSubcommand never matches it.
struct Subcommand {
    const char* name;
    const char* summary; // one line
    int (*run)(const QStringList& args, const QString& defaultHistory, QIODevice& out, QIODevice& err);
};

// The order here is the order of the help text.
const Subcommand kSubcommands[] = {
    {"export", "write the history's reports (CSV, wide, TOA5) or the alarm journal", runExport},
    {"import", "read the station's data files into the history", runImport},
    {"boreholes", "list the boreholes of the history with their base and alarm, as CSV", boreholesCommand},
    {"profile", "print a borehole's profile against its base, as CSV", profileCommand},
    {"trend", "print one sensor's displacement over time, as CSV", trendCommand},
    {"base", "show, set or clear the base of a borehole", baseCommand},
    {"user", "add, change, remove or list the users of the web view", userCommand},
    // Runs the station itself (with a window where there is a display): started by main.
    {"demo", "run the station on a demonstration site with simulated DTUs", nullptr},
};

} // namespace

QString subcommandSummary()
{
    // Names are padded to the longest one so the summaries line up: with "boreholes" at nine
    // characters, "user" is followed by five spaces before its column gap.
    qsizetype width = 0;
    for (const Subcommand& c : kSubcommands)
        width = std::max(width, qsizetype(std::strlen(c.name)));
    QString text = QStringLiteral("Subcommands (kelvor <subcommand> --help for each one's options):\n");
    // A negative field width left-aligns the name within that width.
    for (const Subcommand& c : kSubcommands)
        text += QStringLiteral("  %1  %2\n").arg(QLatin1StringView(c.name), -int(width)).arg(QLatin1StringView(c.summary));
    return text;
}

std::optional<int> runSubcommand(int argc, char** argv)
{
    // With no argument, or an argv[1] that names no runnable tool ("demo" included), nothing is
    // returned and the caller goes on to start the station.
    if (argc < 2)
        return std::nullopt;
    const Subcommand* command = nullptr;
    for (const Subcommand& c : kSubcommands)
        if (c.run && std::strcmp(argv[1], c.name) == 0)
            command = &c;
    if (!command)
        return std::nullopt;

    // The application object is built only once a tool has matched, so the station's own start
    // path is free to build its own.
    QCoreApplication app(argc, argv);
    // QCoreApplication takes the user's locale for the C library; this restores the decimal point
    // for numbers that are read and written.
    std::setlocale(LC_NUMERIC, "C");
    StandardStreams io;
    // mid(2) drops the program and the subcommand name; the default history path in the default
    // data folder is passed as the fallback for the tool's options.
    return command->run(app.arguments().mid(2), defaultHistoryPath(*dataDirectoryFrom(std::nullopt)), io.out, io.err);
}

} // namespace kelvor
