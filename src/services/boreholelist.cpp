/*
 * Builds the station's list of boreholes from a reading source and writes it as CSV. boreholeRows
 * takes one row per borehole the source names, in the source's order, with the sensor count from
 * its latest report, the base worked out from the keeper's setup, and the alarm level from the
 * callback. boreholesCsv writes those rows under a fixed header line.
 */
#include "boreholelist.h"

#include "analysis/analysiscsv.h"
#include "platform/csvfield.h"
#include "platform/isotime.h"

namespace kelvor {

std::vector<BoreholeRow> boreholeRows(const analysis::ReadingSource& source, const analysis::BaseKeeper& bases,
                                      const AlarmLevelOf& alarmOf)
{
    std::vector<BoreholeRow> rows;
    for (const analysis::BoreholeInfo& info : source.boreholes()) {
        BoreholeRow row;
        row.borehole = info.borehole;
        // A borehole with no latest report keeps sensors at 0.
        if (const std::optional<ReceivedReport> latest = source.latestReport(info.borehole, analysis::kLatest))
            row.sensors = recordCount(latest->report);
        row.firstMs = info.firstMs;
        row.lastMs = info.lastMs;
        row.reports = info.reports;
        row.lastDtu = info.lastDtu;
        row.base = analysis::baseInForce(source, info.borehole, bases.setupOf(info.borehole));
        // With a null alarmOf every row keeps an empty alarm, which the CSV writes as none.
        if (alarmOf)
            row.alarm = alarmOf(info.borehole);
        rows.push_back(std::move(row));
    }
    return rows;
}

QByteArray boreholesCsv(const std::vector<BoreholeRow>& rows)
{
    QByteArray out("collector,channel,sensors,first,last,reports,last_dtu,base,base_source,alarm\n");
    auto time = [](qint64 ms) { return isoTime(ms, IsoZone::Local, IsoPrecision::MillisecondsWhenAny).toLatin1(); };
    for (const BoreholeRow& r : rows) {
        // Only the collector, channel, DTU and alarm names go through csvField; the numbers, times
        // and base texts are written as they come.
        out += csvField(r.borehole.collector) + ',' + csvField(r.borehole.channel) + ','
            + QByteArray::number(r.sensors) + ',' + time(r.firstMs) + ',' + time(r.lastMs) + ','
            + QByteArray::number(r.reports) + ',' + csvField(r.lastDtu) + ','
            + analysis::baseTimeText(r.base).toLatin1() + ',' + analysis::baseOriginName(r.base.origin).toLatin1() + ','
            + (r.alarm ? csvField(r.alarm->name) : QByteArray("none")) + '\n';
    }
    return out;
}

} // namespace kelvor
