#pragma once

#include "base.h"
#include "readingsource.h"

#include "history/historyreader.h"

#include <optional>
#include <vector>

namespace kelvor::analysis {

// One line of the list of boreholes: what the history holds of a borehole and the base its
// displacements are taken against.
struct BoreholeListRow {
    Borehole borehole;
    std::optional<int> sensors; // of its last report
    qint64 firstMs = 0;          // arrival of its first and last report, UTC ms
    qint64 lastMs = 0;
    qint64 reports = 0;
    BaseOrigin baseOrigin = BaseOrigin::Initial;
    std::optional<qint64> baseMs; // the base report's arrival; nothing while there is none
};

// Every borehole of the history, sorted by collector then channel, with its base in force as
// `kelvor base show` gives it. Nothing, with the reason, when the history cannot be read.
std::optional<std::vector<BoreholeListRow>> boreholeList(HistoryReader& history, const ReadingSource& source,
                                                         const BaseKeeper& bases, QString* error);

} // namespace kelvor::analysis
