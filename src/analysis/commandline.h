#pragma once

#include "readingsource.h"

#include "platform/commandline.h"

#include <QIODevice>
#include <QStringList>

#include <optional>

namespace kelvor::analysis {

// `kelvor profile` and `kelvor trend`:
//   profile --collector C --channel P [--dtu NAME] [--at T] [--base T] [--fixed bottom|top] [--reverse]
//   trend   --collector C --channel P --sensor N [--dtu NAME] [--from T] [--to T] [--base T]
//           [--fixed bottom|top] [--reverse]
enum class AnalysisCommand { Profile, Trend };

// What one of them asks for, read and checked before any history is opened.
struct AnalysisRequest {
    AnalysisCommand command = AnalysisCommand::Profile;
    Borehole borehole;
    QString dtu;
    std::optional<qint64> baseAt;
    ChainOptions chain;
    qint64 at = kLatest;      // profile: the report in force at this time
    int sensor = 0;           // trend: the sensor whose depth is followed
    qint64 from = kEarliest;  // trend: reports that arrived from here
    qint64 to = kLatest;      //        up to here, both included
};

// "kelvor profile" or "kelvor trend".
QString commandName(AnalysisCommand command);
// The command's own options (its caller adds what finds the readings, and --help).
void addAnalysisOptions(CommandLine& line, AnalysisCommand command);
// After line.parse() said Run: the request, or nothing after line.fail() said what is wrong.
std::optional<AnalysisRequest> readAnalysisRequest(CommandLine& line, AnalysisCommand command);
// Writes the CSV to out: 0; 1 with the reason on err when no report (or no base) matches.
int runAnalysis(const AnalysisRequest& request, const ReadingSource& source, QIODevice& out, QIODevice& err);

// The whole command over readings at hand: args are the words after the command name. 0 done,
// 1 no match, 2 bad options (reason and usage on err); --help prints the usage on out.
int profileMain(const QStringList& args, ReadingSource& source, QIODevice& out, QIODevice& err);
int trendMain(const QStringList& args, ReadingSource& source, QIODevice& out, QIODevice& err);

} // namespace kelvor::analysis
