#include "historycli.h"

#include "datafileread.h"
#include "exportformats.h"
#include "historystore.h"

#include "platform/isotime.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QSaveFile>
#include <QSysInfo>
#include <QThread>

#include <cstdio>
#include <optional>

namespace kelvor {

using namespace history;

namespace {

constexpr char kExportUsage[] =
    "usage: kelvor export [--history FILE] [--dtu NAME] [--collector C] [--channel P]\n"
    "                     [--from T] [--to T] [--format csv|wide|toa5 | --journal] [--output FILE]\n"
    "  T: ISO 8601 local time (2024-10-27T02:30) or with an offset (2024-10-27T02:30+01:00);\n"
    "     reports that arrived from --from up to (not including) --to\n";
constexpr char kImportUsage[] =
    "usage: kelvor import [--history FILE] DATAFILE...\n"
    "  reads the station's data files (YYYYMMDDhhmmss.csv) into the history; reports already\n"
    "  there are skipped\n";

void say(QIODevice& device, const QString& text)
{
    device.write(text.toUtf8());
}

// Options of the form --name VALUE, each at most once; everything else is an operand.
class Options {
public:
    Options(const QStringList& args, const QStringList& known)
    {
        for (qsizetype i = 0; i < args.size(); ++i) {
            const QString& word = args[i];
            if (!word.startsWith(QLatin1StringView("--")) || word == QLatin1StringView("--")) {
                m_operands += word == QLatin1StringView("--") ? args.mid(i + 1) : QStringList{word};
                if (word == QLatin1StringView("--"))
                    break;
                continue;
            }
            if (!known.contains(word)) {
                m_error = QStringLiteral("unknown option %1").arg(word);
                return;
            }
            if (i + 1 >= args.size()) {
                m_error = QStringLiteral("%1 needs a value").arg(word);
                return;
            }
            if (m_values.contains(word)) {
                m_error = QStringLiteral("%1 is given twice").arg(word);
                return;
            }
            m_values.insert(word, args[++i]);
        }
    }
    QString error() const { return m_error; }
    std::optional<QString> value(const char* name) const
    {
        const auto it = m_values.constFind(QLatin1StringView(name));
        return it == m_values.cend() ? std::nullopt : std::optional<QString>(*it);
    }
    QStringList operands() const { return m_operands; }

private:
    QHash<QString, QString> m_values;
    QStringList m_operands;
    QString m_error;
};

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

// Standard output or error as a device, without Qt's own buffering.
class StandardStream {
public:
    explicit StandardStream(FILE* stream)
    {
        m_file.open(stream, QIODevice::WriteOnly | QIODevice::Unbuffered);
    }
    QFile& device() { return m_file; }

private:
    QFile m_file;
};

} // namespace

int runExport(const QStringList& args, const QString& defaultHistory, QIODevice& out, QIODevice& err)
{
    if (args.contains(QLatin1StringView("--help"))) {
        out.write(kExportUsage);
        return 0;
    }
    // --journal takes no value: the alarm journal instead of the reports.
    QStringList words = args;
    const bool journal = words.removeAll(QStringLiteral("--journal")) > 0;
    const Options options(words, {QStringLiteral("--history"), QStringLiteral("--dtu"), QStringLiteral("--collector"),
                                 QStringLiteral("--channel"), QStringLiteral("--from"), QStringLiteral("--to"),
                                 QStringLiteral("--format"), QStringLiteral("--output")});
    auto badOption = [&](const QString& why) {
        say(err, QStringLiteral("kelvor export: %1\n").arg(why) + QLatin1StringView(kExportUsage));
        return 2;
    };
    if (!options.error().isEmpty())
        return badOption(options.error());
    if (!options.operands().isEmpty())
        return badOption(QStringLiteral("unexpected argument %1").arg(options.operands().front()));

    ReportFilter filter;
    filter.dtu = options.value("--dtu");
    filter.collector = options.value("--collector");
    filter.channel = options.value("--channel");
    for (const auto& [name, bound] : {std::pair{"--from", &filter.fromMs}, std::pair{"--to", &filter.toMs}}) {
        if (const std::optional<QString> text = options.value(name)) {
            *bound = parseIsoTime(*text);
            if (!*bound)
                return badOption(QStringLiteral("%1 %2 is not an ISO 8601 time").arg(QLatin1StringView(name), *text));
        }
    }
    if (filter.fromMs && filter.toMs && *filter.fromMs >= *filter.toMs)
        return badOption(QStringLiteral("--from must come before --to"));
    if (journal && options.value("--format"))
        return badOption(QStringLiteral("--journal is written as CSV: leave out --format"));
    const std::optional<ExportFormat> format =
        journal ? ExportFormat::Journal : parseFormat(options.value("--format").value_or(QStringLiteral("csv")));
    if (!format)
        return badOption(QStringLiteral("unknown format %1 (csv, wide or toa5)").arg(*options.value("--format")));
    if (*format == ExportFormat::Toa5 && !(filter.collector && filter.channel))
        return badOption(QStringLiteral("toa5 holds one borehole: give --collector and --channel"));

    HistoryReader reader;
    if (!reader.open(options.value("--history").value_or(defaultHistory))) {
        say(err, QStringLiteral("kelvor export: %1\n").arg(reader.error()));
        return 1;
    }
    const ExportLabels labels{QSysInfo::machineHostName(), QStringLiteral(KELVOR_VERSION)};
    QString error;
    if (const std::optional<QString> output = options.value("--output")) {
        // The file appears whole or not at all.
        QSaveFile file(*output);
        if (!file.open(QIODevice::WriteOnly) || !writeExport(reader, filter, *format, labels, file, &error)
            || !file.commit()) {
            say(err, QStringLiteral("kelvor export: %1: %2\n")
                         .arg(QDir::toNativeSeparators(*output), error.isEmpty() ? file.errorString() : error));
            return 1;
        }
        return 0;
    }
    if (!writeExport(reader, filter, *format, labels, out, &error)) {
        say(err, QStringLiteral("kelvor export: %1\n").arg(error));
        return 1;
    }
    return 0;
}

int runImport(const QStringList& args, const QString& defaultHistory, QIODevice& out, QIODevice& err)
{
    if (args.contains(QLatin1StringView("--help"))) {
        out.write(kImportUsage);
        return 0;
    }
    const Options options(args, {QStringLiteral("--history")});
    auto badOption = [&](const QString& why) {
        say(err, QStringLiteral("kelvor import: %1\n").arg(why) + QLatin1StringView(kImportUsage));
        return 2;
    };
    if (!options.error().isEmpty())
        return badOption(options.error());
    if (options.operands().isEmpty())
        return badOption(QStringLiteral("no data file named"));

    HistoryStore store;
    // A station may be writing the same history: wait for its passes, and leave it room
    // between ours.
    store.setBusyTimeout(10000);
    store.setPassLimit(500);
    const HistoryStore::OpenResult opened = store.open(options.value("--history").value_or(defaultHistory));
    if (opened.status != HistoryStore::OpenStatus::Opened) {
        say(err, QStringLiteral("kelvor import: %1\n").arg(opened.reason));
        return 1;
    }
    int status = 0;
    for (const QString& path : options.operands()) {
        const QString shown = QDir::toNativeSeparators(path);
        QString error;
        const std::optional<DataFileContents> contents = readDataFile(path, &error);
        if (!contents) {
            say(err, QStringLiteral("kelvor import: %1: %2\n").arg(shown, error));
            status = 1;
            continue;
        }
        qint64 added = 0;
        qint64 present = 0;
        for (const ReceivedReport& report : contents->reports) {
            const HistoryStore::AddResult result = store.addImported(report);
            (result.outcome == HistoryStore::Outcome::New ? added : present) += 1;
            if (store.waitingCount() >= 500) {
                if (!store.flush())
                    break;
                QThread::msleep(5);
            }
        }
        if (!store.flush()) {
            say(err, QStringLiteral("kelvor import: %1\n").arg(store.failure()));
            return 1;
        }
        QString line = QStringLiteral("%1: %2 reports read, %3 new, %4 already in the history")
                           .arg(shown)
                           .arg(contents->reports.size())
                           .arg(added)
                           .arg(present);
        if (contents->incomplete > 0)
            line += QStringLiteral(", %1 incomplete left out").arg(contents->incomplete);
        if (contents->badLines > 0)
            line += QStringLiteral(", %1 unreadable lines left out").arg(contents->badLines);
        say(out, line + u'\n');
    }
    store.close();
    return status;
}

int exportMain(const QStringList& args, const QString& defaultHistory)
{
    StandardStream out(stdout);
    StandardStream err(stderr);
    return runExport(args, defaultHistory, out.device(), err.device());
}

int importMain(const QStringList& args, const QString& defaultHistory)
{
    StandardStream out(stdout);
    StandardStream err(stderr);
    return runImport(args, defaultHistory, out.device(), err.device());
}

} // namespace kelvor
