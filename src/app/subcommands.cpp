#include "subcommands.h"

#include "analysis/commandline.h"
#include "analysis/historysource.h"
#include "app/options.h"
#include "history/historycli.h"
#include "history/historystore.h"
#include "platform/datadir.h"

#include <QCoreApplication>
#include <QDir>

#include <clocale>
#include <cstring>

namespace kelvor {

namespace {

// Takes "--name VALUE" or "--name=VALUE" out of the arguments. Nothing when absent; an
// empty value (and error set) when the option has no value.
std::optional<QString> takeOption(QStringList& args, const QString& name, QString* error)
{
    const QString flag = QStringLiteral("--") + name;
    for (qsizetype i = 0; i < args.size(); ++i) {
        if (args[i] == flag) {
            if (i + 1 >= args.size()) {
                *error = flag + QStringLiteral(" needs a value");
                return QString();
            }
            const QString value = args[i + 1];
            args.remove(i, 2);
            return value;
        }
        if (args[i].startsWith(flag + u'=')) {
            const QString value = args[i].mid(flag.size() + 1);
            args.remove(i);
            return value;
        }
    }
    return std::nullopt;
}

int analysisTool(int (*tool)(const QStringList&, analysis::ReadingSource&), QStringList args,
                 const QString& defaultHistory)
{
    QString error;
    const std::optional<QString> history = takeOption(args, QStringLiteral("history"), &error);
    if (!error.isEmpty()) {
        printError(error);
        return 2;
    }
    const QString path = history.value_or(defaultHistory);
    analysis::HistoryReadingSource source;
    if (!source.open(path, &error)) {
        printError(QStringLiteral("cannot read the history %1: %2").arg(QDir::toNativeSeparators(path), error));
        return 1;
    }
    return tool(args, source);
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
    QStringList args = app.arguments().mid(2);
    QString error;
    const std::optional<QString> dataDir = takeOption(args, QStringLiteral("data-dir"), &error);
    const std::optional<QString> folder = error.isEmpty() ? dataDirectoryFrom(dataDir) : std::nullopt;
    if (!folder) {
        printError(error.isEmpty() ? QStringLiteral("--data-dir needs a folder") : error);
        return 2;
    }
    const QString defaultHistory = defaultHistoryPath(*folder);
    const QString command = QString::fromLocal8Bit(name);
    if (command == QLatin1StringView("export"))
        return exportMain(args, defaultHistory);
    if (command == QLatin1StringView("import")) {
        ensureDirectory(QFileInfo(defaultHistory).absolutePath()); // a new site's first import
        return importMain(args, defaultHistory);
    }
    if (command == QLatin1StringView("profile"))
        return analysisTool(&analysis::profileMain, args, defaultHistory);
    return analysisTool(&analysis::trendMain, args, defaultHistory);
}

} // namespace kelvor
