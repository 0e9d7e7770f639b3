#pragma once

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QList>
#include <QString>

#include <optional>

namespace kelvor::alarms {

// What the station's command line says about alarms.
struct AlarmOptions {
    QString levelsPath;   // --alarms FILE; alarms.json in the data folder when not given
    QString command;      // --alarm-command PROGRAM, as an absolute path; empty: none
};

// --alarms FILE and --alarm-command PROGRAM, for the station's parser.
QList<QCommandLineOption> alarmCommandLineOptions();

// Reads them from a parser that has parsed the command line. Nothing, with the reason, when
// the file's folder does not exist or the program is not an executable file.
std::optional<AlarmOptions> readAlarmOptions(const QCommandLineParser& parser, const QString& dataDirectory,
                                             QString* error = nullptr);

// The program as an absolute path when it names an executable file (a bare name is looked up
// in PATH); nothing, with the reason, otherwise. It is run without a shell and without
// arguments, so "notify.sh --mail" names no program.
std::optional<QString> checkAlarmCommand(const QString& program, QString* error = nullptr);

} // namespace kelvor::alarms
