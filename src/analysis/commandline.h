#pragma once

#include "base.h"
#include "readingsource.h"

#include "platform/commandline.h"

#include <QIODevice>
#include <QStringList>

#include <optional>

namespace kelvor::analysis {

// `kelvor profile` and `kelvor trend`:
//   profile --collector C --channel P [--dtu NAME] [--at T] [--base T | --absolute]
//           [--fixed bottom|top] [--reverse | --no-reverse] [--gaps estimate|none]
//   trend   --collector C --channel P --sensor N [--dtu NAME] [--from T] [--to T] [--base T | --absolute]
//           [--fixed bottom|top] [--reverse | --no-reverse] [--rate-window HOURS] [--gaps estimate|none]
enum class AnalysisCommand { Profile, Trend };

// What the displacements are taken against: the borehole's base in force (the default), the
// report in force at a time given, or nothing (absolute deflections).
enum class BaseChoice { InForce, At, Absolute };

// What one of them asks for, read and checked before any history is opened.
struct AnalysisRequest {
    AnalysisCommand command = AnalysisCommand::Profile;
    Borehole borehole;
    QString dtu;
    BaseChoice base = BaseChoice::InForce;
    qint64 baseAt = 0;                 // BaseChoice::At
    std::optional<FixedEnd> fixedEnd;  // nothing: alarms.json's, else the bottom
    std::optional<bool> reverse;       // nothing: alarms.json's, else sensor 1 at the top
    Gaps gaps = Gaps::Estimate;        // failed or missing readings: estimated, or left unknown
    qint64 at = kLatest;      // profile: the report in force at this time
    int sensor = 0;           // trend: the sensor whose depth is followed
    qint64 from = kEarliest;  // trend: reports that arrived from here
    qint64 to = kLatest;      //        up to here, both included
    std::optional<qint64> rateWindowMs; // trend: each row's rates over this window

    // The chain as asked, what was not asked for taken from the borehole's setup.
    ChainOptions chainWith(const BoreholeSetup& setup) const;
};

// "kelvor profile" or "kelvor trend".
QString commandName(AnalysisCommand command);
// The command's own options (its caller adds what finds the readings, and --help).
void addAnalysisOptions(CommandLine& line, AnalysisCommand command);
// After line.parse() said Run: the request, or nothing after line.fail() said what is wrong.
std::optional<AnalysisRequest> readAnalysisRequest(CommandLine& line, AnalysisCommand command);
// A profile or trend as asked: its CSV (what the command prints) and what it was taken from.
struct AnalysisResult {
    QByteArray csv;
    qint64 atMs = 0;                      // the arrival of the (last) report shown
    std::optional<qint64> baseMs;         // the base report's arrival; nothing when absolute
    std::optional<BaseOrigin> baseOrigin; // where the base in force came from; nothing when asked by time or absolute
    ChainOptions chain;                   // the chain as used
};
// Nothing, with the reason, when no report (or no base) matches.
std::optional<AnalysisResult> analyse(const AnalysisRequest& request, const ReadingSource& source,
                                      const BoreholeSetup& setup, QString* why);
// Writes the CSV to out: 0; 1 with the reason on err when no report (or no base) matches.
// setup: the borehole's, from alarms.json and the stored bases.
int runAnalysis(const AnalysisRequest& request, const ReadingSource& source, const BoreholeSetup& setup, QIODevice& out,
                QIODevice& err);

// The whole command over readings at hand: args are the words after the command name. 0 done,
// 1 no match, 2 bad options (reason and usage on err); --help prints the usage on out.
int profileMain(const QStringList& args, const ReadingSource& source, BaseKeeper& bases, QIODevice& out, QIODevice& err);
int trendMain(const QStringList& args, const ReadingSource& source, BaseKeeper& bases, QIODevice& out, QIODevice& err);

// `kelvor base`:
//   base show [--collector C --channel P]    collector,channel,base,source (all boreholes without one)
//   base set --collector C --channel P --at T   stores the report in force at T as the base
//   base clear --collector C --channel P        takes the stored base away
enum class BaseAction { Show, Set, Clear };

struct BaseRequest {
    BaseAction action = BaseAction::Show;
    std::optional<Borehole> borehole; // show: nothing for every borehole
    qint64 at = 0;                    // set
};

void addBaseOptions(CommandLine& line);
std::optional<BaseRequest> readBaseRequest(CommandLine& line);
// show prints the CSV; set and clear store through `bases` under the operator's name and then
// print the borehole's line. 0 done, 1 with the reason on err.
int runBase(const BaseRequest& request, const ReadingSource& source, BaseKeeper& bases, const QString& operatorName,
            QIODevice& out, QIODevice& err);
int baseMain(const QStringList& args, const ReadingSource& source, BaseKeeper& bases, QIODevice& out, QIODevice& err);

} // namespace kelvor::analysis
