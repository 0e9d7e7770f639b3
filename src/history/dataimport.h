#pragma once

#include "datafileread.h"

#include <QString>

#include <optional>

namespace kelvor {

class HistoryStore;

namespace history {

// What adding a data file's reports to the history did.
struct ImportResult {
    DataFileSummary read;
    qint64 added = 0;   // new in the history
    qint64 present = 0; // kept already (by the station live or an earlier import)
};

// Adds a data file's reports to the history as `kelvor import` does: marked as imported, at
// their own times (see readDataFile), as having come through `dtu` (none when empty), each once (a report the history holds, by its digest, is skipped), written
// in passes of a few hundred with a pause between them, so that a station writing the same
// history gets its turn and the memory stays small whatever the file's size. Empty with the
// reason when the file cannot be read or the history cannot be written; the reports before
// are in the history then.
std::optional<ImportResult> importDataFile(HistoryStore& store, const QString& path, QString* error,
                                          const QString& dtu = {});

// How much of the newest data file a start reads: a killed station's last passes with room
// to spare (a pass of a flood holds a few hundred reports, some 1.7 KB each at 32 sensors).
inline constexpr qint64 kRecoveredTailBytes = 1024 * 1024;

// What a start found at the end of the newest data file.
struct TailRecovery {
    QString file; // the newest data file; empty when the folder holds none
    ImportResult result;
};

// At a start: the reports at the end of the newest data file of the data folder (the
// Sensor_data/YYYYMMDDhhmmss.csv written last) that the history lacks are added as an import
// adds them. They are those a station killed in a flood had written to its data file but not
// yet committed to the history. Their arrival is the file's last change, and never before the
// last arrival the history holds, so they stay in the order the data file has them. Reads
// kRecoveredTailBytes at most, so that a start stays quick whatever the file's size. Empty
// with the reason when the file cannot be read or the history cannot be written.
std::optional<TailRecovery> recoverDataFileTail(HistoryStore& store, const QString& dataFolder, QString* error);

} // namespace history
} // namespace kelvor
