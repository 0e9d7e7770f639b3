/*
 * Runs the `kelvor export` and `kelvor import` subcommands. Each one builds a CommandLine and
 * checks every option before it touches the history, and it leaves help and bad options to
 * line.answer(). Only after that does it open the history. Export reads through a HistoryReader
 * and hands the reports to writeExport, either on the output device or in a QSaveFile. Import
 * writes through a HistoryStore, calls importDataFile for each operand and prints a summary per
 * file. historyPathOf, used by both, picks the history from --history, else --data-dir, else the
 * caller's default.
 */
#include "historycli.h"

#include "dataimport.h"
#include "exportformats.h"
#include "historystore.h"

#include "platform/datadir.h"
#include "platform/nearestnames.h"

#include <QDir>
#include <QSaveFile>
#include <QSysInfo>

namespace kelvor {

using namespace history;

namespace {

// Option names shared by the add() declarations and the given()/isSet() lookups, so that each name
// is spelled in one place only.
const QString kDataDir = QStringLiteral("data-dir");
const QString kHistory = QStringLiteral("history");
const QString kDtu = QStringLiteral("dtu");
const QString kCollector = QStringLiteral("collector");
const QString kChannel = QStringLiteral("channel");
const QString kFrom = QStringLiteral("from");
const QString kTo = QStringLiteral("to");
const QString kFormat = QStringLiteral("format");
const QString kJournal = QStringLiteral("journal");
const QString kAudit = QStringLiteral("audit");
const QString kOutput = QStringLiteral("output");

// Writes the text as UTF-8 and adds no newline, so every caller ends its message with "\n" itself;
// the write's result is not looked at.
void say(QIODevice& device, const QString& text)
{
    device.write(text.toUtf8());
}

// Knows only the three report formats. Journal and Audit are chosen by --journal and --audit, so
// "--format journal" gets nothing here and fails as an unknown format.
std::optional<ExportFormat> parseFormat(const QString& name)
{
    if (name == QLatin1StringView("csv"))
        return ExportFormat::Csv;
    if (name == QLatin1StringView("wide"))
        return ExportFormat::Wide;
    if (name == QLatin1StringView("toa5"))
        return ExportFormat::Toa5;
    return std::nullopt;
}

} // namespace

// madeWhenMissing changes only the help text of --history; whether a missing history is made is up
// to the command.
void addHistoryOptions(CommandLine& line, bool madeWhenMissing)
{
    line.addHelp();
    line.add({
        {kDataDir, QStringLiteral("The data folder whose history is read (Sensor_data/history.sqlite in it), as the "
                                  "station's --data-dir."),
         QStringLiteral("folder")},
        {kHistory, madeWhenMissing ? QStringLiteral("The history database (default: the one in the data folder, made "
                                                    "when missing).")
                                   : QStringLiteral("The history database (default: the one in the data folder)."),
         QStringLiteral("file")},
    });
}

// --history wins over --data-dir when both are given. An empty --history fails instead of falling
// back to the default. Example: "--data-dir D" alone gives defaultHistoryPath(D).
std::optional<QString> historyPathOf(const CommandLine& line, const QString& defaultHistory, QString* error)
{
    if (const std::optional<QString> file = line.given(kHistory)) {
        if (file->isEmpty()) {
            *error = QStringLiteral("--history needs a file");
            return std::nullopt;
        }
        return *file;
    }
    if (const std::optional<QString> given = line.given(kDataDir)) {
        // When dataDirectoryFrom yields no folder for the given value, the run fails instead of
        // using the default history.
        const std::optional<QString> folder = dataDirectoryFrom(given);
        if (!folder) {
            *error = QStringLiteral("--data-dir needs a folder");
            return std::nullopt;
        }
        return defaultHistoryPath(*folder);
    }
    return defaultHistory;
}

// Checks the options, then makes sure a named borehole is in the history, then writes. Returns
// line.answer()'s status for help or bad options, 1 when the history cannot be read or the output
// cannot be written, and 0 otherwise.
int runExport(const QStringList& args, const QString& defaultHistory, QIODevice& out, QIODevice& err)
{
    CommandLine line(QStringLiteral("kelvor export"), QStringLiteral("Writes the reports of the history, in order of arrival."));
    addHistoryOptions(line);
    line.add({
        {kDtu, QStringLiteral("Only reports that came through this DTU."), QStringLiteral("name")},
        {kCollector, QStringLiteral("Only reports of this collector."), QStringLiteral("C")},
        {kChannel, QStringLiteral("Only reports of this channel."), QStringLiteral("P")},
        {kFrom, QStringLiteral("Only reports that arrived at T or later."), QStringLiteral("T")},
        {kTo, QStringLiteral("Only reports that arrived before T."), QStringLiteral("T")},
        {kFormat, QStringLiteral("csv (the default): the data file's rows with the DTU and the arrival time; wide: one "
                                 "row per report; toa5: one borehole, with --collector and --channel."),
         QStringLiteral("csv|wide|toa5")},
        {kJournal, QStringLiteral("Write the alarm journal instead, as CSV.")},
        {kAudit, QStringLiteral("Write the audit instead (logins, acknowledgements, account and base changes), as CSV.")},
        {kOutput, QStringLiteral("Write to <file> (whole or not at all) instead of standard output."),
         QStringLiteral("file")},
    });
    line.setEpilogue(QStringLiteral("T: ISO 8601 local time (2026-03-01T10:00) or with its offset (2026-03-01T10:00+01:00)."));
    CommandLine::Result result = line.parse(args);

    ReportFilter filter;
    std::optional<ExportFormat> format;
    QString history;
    QString error;
    // The checks form one else-if chain, so only the first problem is reported, and each later
    // test can rely on the earlier ones. For example, the TOA5 test dereferences format only after
    // the assignment that set it has passed.
    if (result == CommandLine::Result::Run) {
        filter.dtu = line.given(kDtu);
        filter.collector = line.given(kCollector);
        filter.channel = line.given(kChannel);
        // In the chain, journal and audit take the format before --format is read. Otherwise
        // --format defaults to "csv", and only a name that parseFormat does not know leaves format
        // empty and fails.
        const bool journal = line.isSet(kJournal);
        const bool audit = line.isSet(kAudit);
        // Equal --from and --to values are refused because toMs is exclusive, so 10:00 to 10:00
        // would hold nothing.
        if (!line.time(kFrom, &filter.fromMs, &error) || !line.time(kTo, &filter.toMs, &error))
            result = line.fail(error);
        else if (filter.fromMs && filter.toMs && *filter.fromMs >= *filter.toMs)
            result = line.fail(QStringLiteral("--from must come before --to"));
        else if (journal && audit)
            result = line.fail(QStringLiteral("give --journal or --audit, not both"));
        else if ((journal || audit) && line.isSet(kFormat))
            result = line.fail(QStringLiteral("--%1 is written as CSV: leave out --format").arg(journal ? kJournal : kAudit));
        else if (audit && (filter.dtu || filter.collector || filter.channel))
            result = line.fail(QStringLiteral("--audit is chosen by time only: leave out --dtu, --collector and --channel"));
        else if (!(format = journal ? ExportFormat::Journal
                                    : audit ? ExportFormat::Audit
                                            : parseFormat(line.given(kFormat).value_or(QStringLiteral("csv")))))
            result = line.fail(QStringLiteral("unknown format %1 (csv, wide or toa5)").arg(line.value(kFormat)));
        else if (*format == ExportFormat::Toa5 && !(filter.collector && filter.channel))
            result = line.fail(QStringLiteral("toa5 holds one borehole: give --collector and --channel"));
        else if (const std::optional<QString> path = historyPathOf(line, defaultHistory, &error))
            history = *path;
        else
            result = line.fail(error);
    }
    // Any result other than Run, whether help or a failure set above, ends here. Past this point
    // format holds a value and history holds a path.
    if (const std::optional<int> status = line.answer(result, out, err))
        return *status;

    // Opening is the first access to the history, so a missing or unreadable file is reported only
    // after all the options have passed.
    HistoryReader reader;
    if (!reader.open(history)) {
        say(err, QStringLiteral("kelvor export: %1\n").arg(reader.error()));
        return 1;
    }
    // A mistyped borehole is named as such, not answered with an empty export.
    if ((filter.collector || filter.channel) && *format != ExportFormat::Journal) {
        // known gathers every collector/channel pair so that unknownBoreholeText can name near
        // matches. found compares only the parts that were given, so "--collector C" alone passes
        // if C has any channel in the history. The journal is left out of this check.
        std::vector<std::pair<QString, QString>> known;
        bool found = false;
        for (const BoreholeSummary& b : reader.boreholes()) {
            found = found || ((!filter.collector || b.collector == *filter.collector)
                              && (!filter.channel || b.channel == *filter.channel));
            known.emplace_back(b.collector, b.channel);
        }
        // boreholes() returns whatever it read even when reading failed, so error() is checked
        // before found; a failed read is not reported as an unknown borehole.
        if (!reader.error().isEmpty()) {
            say(err, QStringLiteral("kelvor export: %1\n").arg(reader.error()));
            return 1;
        }
        if (!found) {
            say(err, QStringLiteral("kelvor export: %1\n").arg(unknownBoreholeText(filter.collector, filter.channel, known)));
            return 1;
        }
    }
    // The TOA5 header's station and version, built for every format and passed to writeExport.
    const ExportLabels labels{QSysInfo::machineHostName(), QStringLiteral(KELVOR_VERSION)};
    if (const std::optional<QString> output = line.given(kOutput)) {
        // The file appears whole or not at all.
        QSaveFile file(*output);
        // The short-circuit order means a failed open skips writing and a failed write skips
        // commit(), and an uncommitted QSaveFile leaves no file behind. writeExport's message
        // comes first; when it is empty, the open or the commit failed and file.errorString()
        // tells why.
        if (!file.open(QIODevice::WriteOnly) || !writeExport(reader, filter, *format, labels, file, &error)
            || !file.commit()) {
            // The history's read errors name the history; the output's name the output.
            if (!reader.error().isEmpty())
                say(err, QStringLiteral("kelvor export: %1\n").arg(reader.error()));
            else
                say(err, QStringLiteral("kelvor export: %1: %2\n")
                             .arg(QDir::toNativeSeparators(*output), error.isEmpty() ? file.errorString() : error));
            return 1;
        }
        return 0;
    }
    // On standard output nothing is all-or-nothing: a failure midway leaves the rows already
    // written on out.
    if (!writeExport(reader, filter, *format, labels, out, &error)) {
        say(err, QStringLiteral("kelvor export: %1\n").arg(error));
        return 1;
    }
    return 0;
}

// Reads each named data file into the history in turn. A file that cannot be read is reported,
// sets the status to 1 and is skipped. A failure of the store itself ends the run at once, leaving
// the remaining files unread.
int runImport(const QStringList& args, const QString& defaultHistory, QIODevice& out, QIODevice& err)
{
    CommandLine line(QStringLiteral("kelvor import"),
                     QStringLiteral("Reads the station's data files into the history; reports already there are skipped."));
    addHistoryOptions(line, true);
    line.add({kDtu, QStringLiteral("Record the reports as having come through this DTU (default: none)."),
              QStringLiteral("name")});
    line.addOperand(QStringLiteral("datafile"), QStringLiteral("A data file of the station (YYYYMMDDhhmmss.csv)."),
                    QStringLiteral("DATAFILE..."));
    CommandLine::Result result = line.parse(args);
    QString history;
    QString error;
    if (result == CommandLine::Result::Run) {
        // At least one datafile operand is needed, and this is checked before the history path is
        // worked out.
        if (line.operands().isEmpty())
            result = line.fail(QStringLiteral("no data file named"));
        else if (const std::optional<QString> path = historyPathOf(line, defaultHistory, &error))
            history = *path;
        else
            result = line.fail(error);
    }
    if (const std::optional<int> status = line.answer(result, out, err))
        return *status;

    HistoryStore store;
    // A station may be writing the same history: wait for its passes, and leave it room
    // between ours.
    store.setBusyTimeout(10000);
    store.setPassLimit(500);
    // Any status other than Opened fails the whole run before a file is read, with opened.reason
    // as the message.
    const HistoryStore::OpenResult opened = store.open(history);
    if (opened.status != HistoryStore::OpenStatus::Opened) {
        say(err, QStringLiteral("kelvor import: %1\n").arg(opened.reason));
        return 1;
    }
    int status = 0;
    for (const QString& path : line.operands()) {
        const QString shown = QDir::toNativeSeparators(path);
        QString why;
        // The same --dtu value is given for every file.
        const std::optional<ImportResult> imported = importDataFile(store, path, &why, line.value(kDtu));
        // store.failure() tells the two kinds of failure apart. When it is set, the history itself
        // failed and the run stops with 1. Otherwise only this file failed, why says how, and the
        // loop goes on.
        if (!imported) {
            if (!store.failure().isEmpty()) {
                say(err, QStringLiteral("kelvor import: %1\n").arg(store.failure()));
                return 1;
            }
            say(err, QStringLiteral("kelvor import: %1: %2\n").arg(shown, why));
            status = 1;
            continue;
        }
        const DataFileSummary& read = imported->read;
        // Example: "a.csv: 120 reports read, 100 new, 20 already in the history". Each optional
        // clause below is added only when its count is above zero.
        QString summary = QStringLiteral("%1: %2 reports read, %3 new, %4 already in the history")
                              .arg(shown, QString::number(read.reports), QString::number(imported->added),
                                   QString::number(imported->present));
        if (read.untimed > 0)
            summary += QStringLiteral(", %1 timed by the file for want of a readable date and time").arg(read.untimed);
        if (read.incomplete > 0)
            summary += QStringLiteral(", %1 incomplete left out").arg(read.incomplete);
        if (read.badLines > 0)
            summary += QStringLiteral(", %1 unreadable lines left out").arg(read.badLines);
        summary += u'\n';
        // Where they were, so that they can be looked at: the first few, and how much more.
        qint64 named = 0;
        for (const LeftOut& part : read.leftOut) {
            const QString lines = part.firstLine == part.lastLine
                ? QStringLiteral("line %1").arg(part.firstLine)
                : QStringLiteral("lines %1-%2").arg(part.firstLine).arg(part.lastLine);
            summary += QStringLiteral("  %1: %2\n").arg(lines, part.why);
            named += part.lastLine - part.firstLine + 1;
        }
        if (read.leftOutLines > named)
            summary += QStringLiteral("  and %1 more lines left out\n").arg(read.leftOutLines - named);
        // Summaries go to out and problems to err, so a failed file's message is on a different
        // stream from the others' summaries.
        say(out, summary);
    }
    store.close();
    // 1 if any file failed on its own, even when the other files were imported.
    return status;
}

} // namespace kelvor
