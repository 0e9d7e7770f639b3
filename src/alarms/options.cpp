/*
 * Declares the two alarm options and turns a parsed command line into AlarmOptions, checking the
 * levels path and the alarm program first. readAlarmOptions makes the levels path absolute. Only
 * when --alarm-command is given does it pass that option through checkAlarmCommand, which looks up
 * a bare name in PATH and refuses anything but an existing, executable regular file. On any
 * failure the reason goes into error, when one is given, and nothing is returned.
 */
#include "options.h"

#include "levels.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

namespace kelvor::alarms {

namespace {

const QString kLevelsOption = QStringLiteral("alarms");
const QString kCommandOption = QStringLiteral("alarm-command");

// Returning nullopt_t lets one helper serve every optional return type; a null error just drops
// the reason.
std::nullopt_t refuse(QString* error, const QString& reason)
{
    if (error)
        *error = reason;
    return std::nullopt;
}

} // namespace

QList<QCommandLineOption> alarmCommandLineOptions()
{
    return {
        QCommandLineOption(kLevelsOption,
                           QStringLiteral("Alarm levels per borehole (default: alarms.json in the data folder), at most "
                                          "1 MiB; read again when it changes."),
                           QStringLiteral("file")),
        QCommandLineOption(kCommandOption,
                           QStringLiteral("Run <program> for every alarm raised, cleared or acknowledged, without a shell, "
                                          "with the event in its environment (KELVOR_ALARM_EVENT, KELVOR_DTU, ...)."),
                           QStringLiteral("program")),
    };
}

std::optional<QString> checkAlarmCommand(const QString& program, QString* error)
{
    if (program.isEmpty())
        return refuse(error, QStringLiteral("--alarm-command needs a program"));
    QString path = program;
    // A name holding a slash is taken as a path, relative to the working directory, and not looked
    // up: "./notify.sh" is checked as given, while "notify.sh" is searched for in PATH.
    if (!program.contains(u'/')) {
        path = QStandardPaths::findExecutable(program);
        if (path.isEmpty())
            return refuse(error, QStringLiteral("--alarm-command: no executable file \"%1\" in PATH").arg(program));
    }
    const QFileInfo info(path);
    if (!info.exists())
        return refuse(error, QStringLiteral("--alarm-command: %1 does not exist (the program is run without a shell "
                                            "and without arguments)")
                                 .arg(program));
    if (!info.isFile())
        return refuse(error, QStringLiteral("--alarm-command: %1 is not a file").arg(program));
    if (!info.isExecutable())
        return refuse(error, QStringLiteral("--alarm-command: %1 is not executable").arg(program));
    // The absolute path names the same file even if the working directory later changes.
    return info.absoluteFilePath();
}

std::optional<AlarmOptions> readAlarmOptions(const QCommandLineParser& parser, const QString& dataDirectory,
                                             QString* error)
{
    AlarmOptions options;
    options.levelsPath = parser.isSet(kLevelsOption) ? parser.value(kLevelsOption) : defaultLevelsPath(dataDirectory);
    const QFileInfo levels(options.levelsPath);
    // A file that does not exist yet passes this check. For a path named by --alarms, only its
    // folder must exist; the default path's folder is not checked here.
    if (levels.isDir())
        return refuse(error, QStringLiteral("--alarms: %1 is a folder, not a file").arg(options.levelsPath));
    // The data folder is made when the station starts; a folder named by --alarms must be there.
    if (parser.isSet(kLevelsOption) && !levels.absoluteDir().exists())
        return refuse(error, QStringLiteral("--alarms: the folder of %1 does not exist").arg(options.levelsPath));
    // Made absolute against the working directory at the time of parsing.
    options.levelsPath = levels.absoluteFilePath();
    if (parser.isSet(kCommandOption)) {
        const std::optional<QString> program = checkAlarmCommand(parser.value(kCommandOption), error);
        // checkAlarmCommand has already written the reason into error.
        if (!program)
            return std::nullopt;
        options.command = *program;
    }
    return options;
}

} // namespace kelvor::alarms
