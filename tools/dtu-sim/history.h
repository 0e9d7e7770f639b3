#pragma once

#include <QString>
#include <QtGlobal>

// What writing the demonstration site's history made.
struct HistorySummary {
    int files = 0;
    qint64 reports = 0;
    qint64 readings = 0;
    qint64 failed = 0;
};

// Writes `days` days of the demonstration site (analysis/demosite.h) ending at endMs, as the
// station writes its data files: one folder per DTU in `folder`, and in it a file per day named
// by the time stamp of its first report (YYYYMMDDhhmmss.csv, local time), the station's header
// and one row per sensor. `kelvor import --dtu NAME FOLDER/NAME/*.csv` takes them in. False,
// with the reason, when a folder or file cannot be written.
bool writeSiteHistory(int days, const QString& folder, qint64 endMs, quint32 seed, HistorySummary* summary,
                      QString* error);

// The end of a history written now: the last whole half hour.
qint64 siteHistoryEnd(qint64 nowMs);
