#include "basereport.h"

namespace kelvor::alarms {

analysis::BoreholeSetup setupOf(const BoreholeLevels& levels, std::optional<qint64> storedBaseMs)
{
    return {levels.baseMs, storedBaseMs, levels.chain};
}

BaseReport::Outcome BaseReport::resolve(const analysis::ReadingSource& source, const BoreholeLevels& levels,
                                        std::optional<qint64> storedBaseMs, const ReceivedReport& report)
{
    if (m_profileOf)
        return Outcome::Found;
    const analysis::BoreholeSetup setup = setupOf(levels, storedBaseMs);
    analysis::BaseInForce base;
    if (setup.levelsBaseMs || setup.storedBaseMs) {
        if (m_lookedUp)
            return Outcome::NotYet; // missing before: said then
        if (report.receivedMs < setup.levelsBaseMs.value_or(setup.storedBaseMs.value_or(0)))
            return Outcome::NotYet; // a report older than the base time: nothing to judge it against yet
        m_lookedUp = true;
        base = m_lookup.get(source, levels.borehole, setup);
        if (!base.report)
            return Outcome::Missing;
    } else {
        base = m_lookup.get(source, levels.borehole, setup);
        // The store may not hold this report yet: it is the initial reading when it qualifies.
        if (!base.report && analysis::everyReadingKnown(report))
            base.report = report;
        if (!base.report) {
            if (m_toldNoInitial)
                return Outcome::NotYet;
            m_toldNoInitial = true;
            return Outcome::NoInitialYet;
        }
    }
    m_base = base;
    m_profileOf.emplace(&*base.report, levels.chain);
    m_expected.reset();
    for (const MeasurementRecord& r : analysis::chainOf(base.report->report, false))
        if (levels.judges(r.number))
            m_expected.set(size_t(r.number));
    return Outcome::Found;
}

} // namespace kelvor::alarms
