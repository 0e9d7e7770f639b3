#pragma once

#include "platform/commandline.h"

#include <QIODevice>
#include <QString>
#include <QStringList>

#include <optional>

namespace kelvor {

// What every subcommand takes to find the history: --data-dir FOLDER, --history FILE, and
// --help. madeWhenMissing: the command makes a history that is not there yet.
void addHistoryOptions(CommandLine& line, bool madeWhenMissing = false);
// The history those options name: --history, else history.sqlite in the data folder that
// --data-dir names, else defaultHistory. Nothing, with the reason, when --data-dir is empty.
std::optional<QString> historyPathOf(const CommandLine& line, const QString& defaultHistory, QString* error);

// `kelvor export` and `kelvor import`, run from main before any window exists, beside a
// running station or without one (they take no single-instance lock). args are the words
// after the subcommand; defaultHistory is the history without --data-dir or --history. The
// options are read and checked before the history is opened. Exit codes: 0 done, 1 failed
// (reason on err), 2 bad options (reason and usage on err); --help prints the usage on out.
int runExport(const QStringList& args, const QString& defaultHistory, QIODevice& out, QIODevice& err);
int runImport(const QStringList& args, const QString& defaultHistory, QIODevice& out, QIODevice& err);

} // namespace kelvor
