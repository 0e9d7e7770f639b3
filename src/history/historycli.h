#pragma once

#include <QIODevice>
#include <QString>
#include <QStringList>

namespace kelvor {

// `kelvor export` and `kelvor import`, run from main before any window exists, beside a
// running station or without one (they take no single-instance lock). args are the words
// after the subcommand; defaultHistory is the station's own history file. A
// QCoreApplication must exist. Exit codes: 0 done, 1 failed (reason on standard error),
// 2 bad options (reason and usage on standard error).
int exportMain(const QStringList& args, const QString& defaultHistory);
int importMain(const QStringList& args, const QString& defaultHistory);

// The same with the output and the messages going to the devices given.
int runExport(const QStringList& args, const QString& defaultHistory, QIODevice& out, QIODevice& err);
int runImport(const QStringList& args, const QString& defaultHistory, QIODevice& out, QIODevice& err);

} // namespace kelvor
