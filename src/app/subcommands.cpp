#include "subcommands.h"

#include "analysis/commandline.h"
#include "analysis/historysource.h"
#include "history/historycli.h"
#include "history/historystore.h"
#include "platform/commandline.h"
#include "platform/datadir.h"

#include <QCoreApplication>

#include <clocale>
#include <cstring>

namespace kelvor {

namespace {

// profile and trend: their options and the history's, all read before the history is opened.
int analysisCommand(analysis::AnalysisCommand command, const QStringList& args, const QString& defaultHistory,
                    QIODevice& out, QIODevice& err)
{
    CommandLine line(analysis::commandName(command));
    addHistoryOptions(line);
    analysis::addAnalysisOptions(line, command);
    CommandLine::Result result = line.parse(args);
    std::optional<analysis::AnalysisRequest> request;
    QString path;
    QString error;
    if (result == CommandLine::Result::Run) {
        if (!(request = analysis::readAnalysisRequest(line, command)))
            result = CommandLine::Result::Bad;
        else if (const std::optional<QString> history = historyPathOf(line, defaultHistory, &error))
            path = *history;
        else
            result = line.fail(error);
    }
    if (const std::optional<int> status = line.answer(result, out, err))
        return *status;
    analysis::HistoryReadingSource source;
    if (!source.open(path, &error)) {
        err.write(QStringLiteral("%1: %2\n").arg(line.command(), error).toUtf8());
        return 1;
    }
    return analysis::runAnalysis(*request, source, out, err);
}

} // namespace

std::optional<int> runSubcommand(int argc, char** argv)
{
    if (argc < 2)
        return std::nullopt;
    const char* name = argv[1];
    const bool known = std::strcmp(name, "export") == 0 || std::strcmp(name, "import") == 0
        || std::strcmp(name, "profile") == 0 || std::strcmp(name, "trend") == 0;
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
    return analysisCommand(std::strcmp(name, "profile") == 0 ? analysis::AnalysisCommand::Profile
                                                             : analysis::AnalysisCommand::Trend,
                           args, defaultHistory, io.out, io.err);
}

} // namespace kelvor
