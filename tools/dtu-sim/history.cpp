/*
 * Writes the demonstration site's past readings to disk as one data file per local day, in one
 * folder per borehole's DTU. siteHistoryEnd rounds a time down to a reading boundary.
 * writeSiteHistory steps through every reading time up to that end, asking the demosite module
 * whether and what each borehole read. It buffers one day's rows and writes the buffer when the
 * day changes and after the last reading. Counts are added to the caller's summary, which is not
 * reset here.
 */
#include "history.h"

#include "analysis/demosite.h"
#include "measurement/datafile.h"
#include "measurement/listrow.h"
#include "platform/textfile.h"

#include <QDateTime>
#include <QDir>

using namespace kelvor;
namespace site = kelvor::analysis::demosite;

qint64 siteHistoryEnd(qint64 nowMs)
{
    // Drops the remainder so the end falls on a multiple of kReadingMs; a nowMs already on a
    // boundary comes back unchanged.
    return nowMs - nowMs % site::kReadingMs;
}

bool writeSiteHistory(int days, const QString& folder, qint64 endMs, quint32 seed, HistorySummary* summary,
                      QString* error)
{
    const qint64 count = qint64(days) * (site::kDayMs / site::kReadingMs);
    // With count readings kReadingMs apart, the first lies count-1 steps before endMs, so the last
    // lands exactly on endMs.
    const qint64 firstMs = endMs - (count - 1) * site::kReadingMs;
    int index = 0;
    for (const site::Borehole& borehole : site::boreholes()) {
        const QString dtuFolder = QDir(folder).filePath(borehole.dtu);
        if (!QDir().mkpath(dtuFolder)) {
            *error = QStringLiteral("cannot make the folder %1").arg(QDir::toNativeSeparators(dtuFolder));
            return false;
        }
        // Noise of its own, not that of the live DTUs of the same seed (--site), which would
        // repeat the history's first readings.
        QRandomGenerator noise(seed * 15485863u + quint32(++index));
        QByteArray bytes;
        QString day;
        const auto writeDay = [&] {
            // An empty buffer means no day has begun yet or the day was just written.
            if (bytes.isEmpty())
                return true;
            const QString stamp = bytes.mid(21, 14); // after "KM-DATA-INFORMATION\r\n"
            const QString path = QDir(dtuFolder).filePath(stamp + QStringLiteral(".csv"));
            if (!textfile::write(path, bytes, error)) {
                *error = QDir::toNativeSeparators(path) + QStringLiteral(": ") + *error;
                return false;
            }
            ++summary->files;
            bytes.clear();
            return true;
        };
        for (qint64 at = firstMs; at <= endMs; at += site::kReadingMs) {
            // The first time site::reads refuses, this borehole stops, and its later times are
            // never written.
            if (!site::reads(borehole, at, endMs))
                break;
            const QDateTime local = QDateTime::fromMSecsSinceEpoch(at);
            const QString today = local.toString(QStringLiteral("yyyyMMdd"));
            if (today != day) {
                if (!writeDay())
                    return false;
                day = today;
                bytes = datafile::header(local.toString(QStringLiteral("yyyyMMddHHmmss")));
            }
            const MeasurementReport report = site::reading(borehole, at, endMs, noise);
            for (const ListRow& row : reportRows(report)) {
                datafile::appendRow(bytes, row);
                ++summary->readings;
                summary->failed += isFailedReading(row.record) ? 1 : 0;
            }
            ++summary->reports;
        }
        if (!writeDay())
            return false;
    }
    return true;
}
