#pragma once

#include "alarms/alarmevent.h"
#include "analysis/base.h"
#include "analysis/readingsource.h"

#include <QByteArray>

#include <functional>
#include <optional>
#include <vector>

namespace kelvor {

// One borehole as the station's list of boreholes shows it (`kelvor boreholes`; the web view).
struct BoreholeRow {
    analysis::Borehole borehole;
    int sensors = 0;    // the records of its latest report
    qint64 firstMs = 0; // the arrivals of its first and last reports
    qint64 lastMs = 0;
    qint64 reports = 0;
    QString lastDtu;    // the DTU its last report came through ("" for an imported one)
    analysis::BaseInForce base;
    std::optional<alarms::AlarmLevel> alarm; // the most serious level in force; nothing: none
};

// The most serious alarm level in force of a borehole: the running engine's, or one restored
// from the journal.
using AlarmLevelOf = std::function<std::optional<alarms::AlarmLevel>(const analysis::Borehole&)>;

// Every borehole with reports, by collector and channel; its base as every view takes it
// (analysis::baseInForce over the keeper's setup).
std::vector<BoreholeRow> boreholeRows(const analysis::ReadingSource& source, const analysis::BaseKeeper& bases,
                                      const AlarmLevelOf& alarmOf);

// collector,channel,sensors,first,last,reports,last_dtu,base,base_source,alarm: a header line
// first, LF line ends, times in local ISO 8601 with their offset (to the millisecond when they
// have any, so that they read back as --at or --from), names quoted where they need it, "none"
// for no alarm.
QByteArray boreholesCsv(const std::vector<BoreholeRow>& rows);

} // namespace kelvor
