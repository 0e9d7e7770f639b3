#include "subcommands.h"

#include "accounts/usercli.h"
#include "alarms/basebook.h"
#include "alarms/levels.h"
#include "analysis/commandline.h"
#include "analysis/historysource.h"
#include "history/historycli.h"
#include "history/historystore.h"
#include "platform/commandline.h"
#include "platform/datadir.h"

#include <QCoreApplication>

#include <clocale>
#include <functional>
#include <cstring>

#include <unistd.h>

namespace kelvor {

namespace {

const QString kAlarms = QStringLiteral("alarms");

// --alarms FILE: where profile, trend and base find alarms.json's bases and chains.
void addLevelsOption(CommandLine& line)
{
    line.add({kAlarms,
              QStringLiteral("The alarm levels whose bases, fixed ends and chain orders are taken (default: alarms.json in "
                             "the data folder)."),
              QStringLiteral("file")});
}

// The file --alarms names, else alarms.json in the data folder (--data-dir, else the default).
std::optional<QString> levelsPathOf(const CommandLine& line, QString* error)
{
    if (const std::optional<QString> file = line.given(kAlarms)) {
        if (file->isEmpty()) {
            *error = QStringLiteral("--alarms needs a file");
            return std::nullopt;
        }
        return *file;
    }
    const std::optional<QString> folder = dataDirectoryFrom(line.given(QStringLiteral("data-dir")));
    if (!folder) {
        *error = QStringLiteral("--data-dir needs a folder");
        return std::nullopt;
    }
    return alarms::defaultLevelsPath(*folder);
}

// profile, trend and base: their options and the history's, all read before the history is
// opened; then the readings, and the bases of alarms.json and of the history.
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
    if (result == CommandLine::Result::Run) {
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
    if (const std::optional<int> status = line.answer(result, out, err))
        return *status;
    auto failed = [&](const QString& reason) {
        err.write(QStringLiteral("%1: %2\n").arg(line.command(), reason).toUtf8());
        return 1;
    };
    analysis::HistoryReadingSource source;
    if (!source.open(path, &error))
        return failed(error);
    alarms::LevelsError levelsError;
    const std::optional<alarms::LevelsFile> levels = alarms::readLevelsFile(levelsPath, &levelsError);
    if (!levels)
        return failed(QStringLiteral("%1: %2").arg(levelsPath, levelsError.text()));
    alarms::BaseBook bases(source, systemClock());
    bases.setLevels(*levels);
    if (!bases.useFile(path, &error))
        return failed(error);
    return run(source, bases);
}

int analysisCommand(analysis::AnalysisCommand command, const QStringList& args, const QString& defaultHistory,
                    QIODevice& out, QIODevice& err)
{
    std::optional<analysis::AnalysisRequest> request;
    return historyCommand(
        analysis::commandName(command), [command](CommandLine& line) { analysis::addAnalysisOptions(line, command); },
        [&](CommandLine& line) { return (request = analysis::readAnalysisRequest(line, command)).has_value(); },
        [&](const analysis::ReadingSource& source, alarms::BaseBook& bases) {
            return analysis::runAnalysis(*request, source, bases.setupOf(request->borehole), out, err);
        },
        args, defaultHistory, out, err);
}

int baseCommand(const QStringList& args, const QString& defaultHistory, QIODevice& out, QIODevice& err)
{
    std::optional<analysis::BaseRequest> request;
    return historyCommand(
        QStringLiteral("kelvor base"), analysis::addBaseOptions,
        [&](CommandLine& line) { return (request = analysis::readBaseRequest(line)).has_value(); },
        [&](const analysis::ReadingSource& source, alarms::BaseBook& bases) {
            return analysis::runBase(*request, source, bases, commandLineOperator(), out, err);
        },
        args, defaultHistory, out, err);
}

} // namespace

std::optional<int> runSubcommand(int argc, char** argv)
{
    if (argc < 2)
        return std::nullopt;
    const char* name = argv[1];
    const bool known = std::strcmp(name, "export") == 0 || std::strcmp(name, "import") == 0
        || std::strcmp(name, "profile") == 0 || std::strcmp(name, "trend") == 0 || std::strcmp(name, "base") == 0
        || std::strcmp(name, "user") == 0;
    if (!known)
        return std::nullopt;

    QCoreApplication app(argc, argv);
    std::setlocale(LC_NUMERIC, "C");
    const QStringList args = app.arguments().mid(2);
    const QString defaultHistory = defaultHistoryPath(*dataDirectoryFrom(std::nullopt));
    StandardStreams io;
    if (std::strcmp(name, "export") == 0)
        return runExport(args, defaultHistory, io.out, io.err);
    if (std::strcmp(name, "import") == 0)
        return runImport(args, defaultHistory, io.out, io.err);
    if (std::strcmp(name, "base") == 0)
        return baseCommand(args, defaultHistory, io.out, io.err);
    if (std::strcmp(name, "user") == 0)
        return accounts::runUser(args, defaultHistory, STDIN_FILENO, io.out, io.err);
    return analysisCommand(std::strcmp(name, "profile") == 0 ? analysis::AnalysisCommand::Profile
                                                             : analysis::AnalysisCommand::Trend,
                           args, defaultHistory, io.out, io.err);
}

} // namespace kelvor
