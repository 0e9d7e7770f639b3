/*
 * Decides which report a borehole's displacements are taken against, and names it for text output.
 * baseInForce takes a named time (alarms.json's ahead of a stored one) and looks up the report in
 * force then; failing that, it searches for the first report with no failed reading. BaseLookup
 * keeps that answer per borehole and setup, and remembers how far the initial-reading search has
 * already looked. MemoryBaseKeeper holds setups in a map and emits setupChanged on each change.
 */
#include "base.h"

#include "platform/isotime.h"

#include <algorithm>

namespace kelvor::analysis {

QString baseOriginName(BaseOrigin origin)
{
    switch (origin) {
    case BaseOrigin::LevelsFile:
        return QStringLiteral("alarms.json");
    case BaseOrigin::Stored:
        return QStringLiteral("stored");
    case BaseOrigin::Initial:
        break;
    }
    return QStringLiteral("initial");
}

bool everyReadingKnown(const ReceivedReport& report)
{
    const std::vector<MeasurementRecord> chain = chainOf(report.report, false);
    // An empty chain counts as not known, so a report without sensors never becomes an initial
    // reading.
    return !chain.empty()
        && std::none_of(chain.begin(), chain.end(), [](const MeasurementRecord& r) { return isFailedReading(r); });
}

BaseInForce baseInForce(const ReadingSource& source, const Borehole& borehole, const BoreholeSetup& setup,
                        qint64 initialFromMs)
{
    BaseInForce base;
    if (setup.levelsBaseMs || setup.storedBaseMs) {
        base.origin = setup.levelsBaseMs ? BaseOrigin::LevelsFile : BaseOrigin::Stored;
        base.namedMs = setup.levelsBaseMs ? setup.levelsBaseMs : setup.storedBaseMs;
        // The base is the borehole's, whichever DTU carried the report.
        base.report = source.baseReport(borehole, *base.namedMs);
        return base;
    }
    base.origin = BaseOrigin::Initial;
    base.report = source.firstReport(borehole, initialFromMs, everyReadingKnown);
    return base;
}

QString baseTimeText(const BaseInForce& base)
{
    return base.report ? isoTime(base.report->receivedMs, IsoZone::Local, IsoPrecision::MillisecondsWhenAny) : QString();
}

QString baseText(const BaseInForce& base)
{
    const QString time = base.report ? baseTimeText(base) : QStringLiteral("none");
    return time + QStringLiteral(" (") + baseOriginName(base.origin) + u')';
}

const BaseInForce& BaseLookup::get(const ReadingSource& source, const Borehole& borehole, const BoreholeSetup& setup)
{
    // A new borehole or setup throws away the search mark. With the same ones, a base already
    // found is returned as it is, and only a missing base is looked for again.
    if (!m_valid || m_borehole != borehole || m_setup != setup) {
        m_valid = true;
        m_borehole = borehole;
        m_setup = setup;
        m_searchedTo = kEarliest;
    } else if (m_base.report) {
        return m_base;
    }
    if (setup.levelsBaseMs || setup.storedBaseMs) {
        m_base = baseInForce(source, borehole, setup); // one look-up by time
        return m_base;
    }
    // Where the last look ended: the newest report then, none of which up to it qualified.
    const std::optional<ReceivedReport> newest = source.latestReport(borehole, kLatest);
    // newest is read before the search, so a report that arrives during it lies after the mark and
    // is searched next time. The +1 skips the report at the mark, which was already rejected:
    // after a failed look up to 10:00:00.000, the next one starts at 10:00:00.001.
    m_base = baseInForce(source, borehole, setup, m_searchedTo == kEarliest ? kEarliest : m_searchedTo + 1);
    // Only a failed search moves the mark; with no report at all there is nothing to mark.
    if (!m_base.report && newest)
        m_searchedTo = newest->receivedMs;
    return m_base;
}

void MemoryBaseKeeper::setSetup(const Borehole& borehole, const BoreholeSetup& setup)
{
    m_setups[borehole] = setup;
    emit setupChanged(borehole);
}

BoreholeSetup MemoryBaseKeeper::setupOf(const Borehole& borehole) const
{
    auto it = m_setups.find(borehole);
    return it == m_setups.end() ? BoreholeSetup{} : it->second;
}

bool MemoryBaseKeeper::storeBase(const Borehole& borehole, std::optional<qint64> baseMs, const QString& operatorName,
                                 QString* error)
{
    // A blank name is refused before anything changes, so no setup is altered and no signal is
    // emitted.
    if (operatorName.trimmed().isEmpty()) {
        if (error)
            *error = QObject::tr("Give the name of the operator who sets the base.");
        return false;
    }
    m_lastOperator = operatorName.trimmed();
    // operator[] creates a default setup for a borehole not seen before; an empty baseMs clears
    // the stored base.
    m_setups[borehole].storedBaseMs = baseMs;
    emit setupChanged(borehole);
    return true;
}

} // namespace kelvor::analysis
