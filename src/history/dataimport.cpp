#include "dataimport.h"

#include "historystore.h"

#include "measurement/datafile.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSqlQuery>
#include <QThread>

namespace kelvor::history {

namespace {

// Reports written a pass, and the pause after each pass for a station writing the same file.
constexpr qint64 kPassReports = 500;
constexpr int kPauseMs = 5;

// Hands the reports that `read` reads to the store, a pass at a time, as having come through
// `dtu`; arrivalMs, when set, replaces each report's arrival.
template <typename Read>
std::optional<ImportResult> importWith(HistoryStore& store, const QString& dtu, std::optional<qint64> arrivalMs,
                                       const Read& read, QString* error)
{
    ImportResult result;
    qint64 sincePass = 0;
    bool writeFailed = false;
    const std::optional<DataFileSummary> summary = read([&](const ReceivedReport& report) {
        HistoryStore::AddResult kept;
        if (arrivalMs || !dtu.isEmpty()) {
            ReceivedReport arrived = report;
            arrived.receivedMs = arrivalMs.value_or(report.receivedMs);
            arrived.dtu = dtu;
            kept = store.addImported(arrived);
        } else {
            kept = store.addImported(report);
        }
        (kept.outcome == HistoryStore::Outcome::New ? result.added : result.present) += 1;
        if (++sincePass >= kPassReports) {
            sincePass = 0;
            if (!store.flush()) {
                writeFailed = true;
                return false;
            }
            QThread::msleep(kPauseMs);
        }
        return true;
    });
    // What was read before a read error goes in as well.
    if (writeFailed || !store.flush()) {
        *error = store.failure();
        return std::nullopt;
    }
    if (!summary)
        return std::nullopt;
    result.read = *summary;
    return result;
}

// The data file written last: by its last change, as a clock set back at a boot may have
// named a newer file before an older one.
QString newestDataFile(const QString& dataFolder)
{
    static const QRegularExpression stampName(QStringLiteral("^\\d{14}$"));
    const QDir folder(QDir(dataFolder).filePath(QString::fromLatin1(datafile::kAutosaveFolder)));
    for (const QFileInfo& info : folder.entryInfoList({QStringLiteral("*.csv")}, QDir::Files, QDir::Time)) {
        if (stampName.match(info.completeBaseName()).hasMatch())
            return info.filePath();
    }
    return {};
}

} // namespace

std::optional<ImportResult> importDataFile(HistoryStore& store, const QString& path, QString* error,
                                          const QString& dtu)
{
    return importWith(store, dtu, std::nullopt,
                      [&](const ReportVisitor& visit) { return readDataFile(path, visit, error); }, error);
}

std::optional<TailRecovery> recoverDataFileTail(HistoryStore& store, const QString& dataFolder, QString* error)
{
    TailRecovery recovery;
    recovery.file = newestDataFile(dataFolder);
    if (recovery.file.isEmpty())
        return recovery;
    qint64 arrivalMs = QFileInfo(recovery.file).lastModified().toMSecsSinceEpoch();
    QSqlQuery last(store.database());
    if (last.exec(QStringLiteral("SELECT max(last_ms) FROM borehole_dtu")) && last.next() && !last.isNull(0))
        arrivalMs = std::max(arrivalMs, last.value(0).toLongLong());
    last.finish();
    const std::optional<ImportResult> result = importWith(
        store, QString(), arrivalMs,
        [&](const ReportVisitor& visit) { return readDataFileTail(recovery.file, kRecoveredTailBytes, visit, error); },
        error);
    if (!result) {
        if (store.failure().isEmpty()) // the history's failures name the history
            *error = QDir::toNativeSeparators(recovery.file) + QStringLiteral(": ") + *error;
        return std::nullopt;
    }
    recovery.result = *result;
    return recovery;
}

} // namespace kelvor::history
