#pragma once

#include "readingsource.h"

#include <QIODevice>
#include <QStringList>

namespace kelvor::analysis {

// `kelvor profile` and `kelvor trend`: `args` are the words after the command name.
//   profile --collector C --channel P [--dtu NAME] [--at T] [--base T] [--fixed bottom|top] [--reverse]
//   trend   --collector C --channel P --sensor N [--dtu NAME] [--from T] [--to T] [--base T]
//           [--fixed bottom|top] [--reverse]
// The CSV goes to `out`. Returns 0; 2 with the reason on `err` for bad options; 1 with the
// reason when no report (or no base) matches. The two-argument forms use stdout and stderr.
int profileMain(const QStringList& args, ReadingSource& source, QIODevice& out, QIODevice& err);
int trendMain(const QStringList& args, ReadingSource& source, QIODevice& out, QIODevice& err);
int profileMain(const QStringList& args, ReadingSource& source);
int trendMain(const QStringList& args, ReadingSource& source);

} // namespace kelvor::analysis
