#include "raterule.h"

#include "limitjudging.h"

#include <deque>

namespace kelvor::alarms {

using analysis::Component;
using analysis::isKnown;
using analysis::kUnknown;
using analysis::Profile;
using analysis::ProfileRow;

namespace {

// The window keeps one reading per slot of window / kRatePoints (the latest): a borehole
// reporting every few seconds, or a DTU flooding the station, costs no more per report than
// 288 readings a window (five-minute slots over a day), far more than a slope needs.
constexpr qint64 kRatePoints = 288;

struct Cum {
    double x;
    double y;
};

struct WindowEntry {
    qint64 ms;
    std::vector<Cum> cum; // the sensors judged, from the first
};

struct RateState : RuleState {
    std::deque<WindowEntry> window; // the judged sensors' cumulative X and Y of each report in it
    bool loaded = false;
    Runs runs{};
};

WindowEntry windowEntryOf(const BoreholeLevels& levels, const Profile& profile)
{
    WindowEntry entry{profile.receivedMs, {}};
    entry.cum.assign(size_t(levels.lastSensor - levels.firstSensor + 1), Cum{kUnknown, kUnknown});
    // An estimate is no known value of a rate: a reading held still would read as a halt.
    for (const ProfileRow& row : profile.rows)
        if (levels.judges(row.sensor) && !row.cumEstimated)
            entry.cum[size_t(row.sensor - levels.firstSensor)] = {row.cumX, row.cumY};
    return entry;
}

void updateWindow(const analysis::ReadingSource& source, const TrackedBorehole& t, RateState& s,
                  const ReceivedReport& report, const Profile& profile)
{
    const qint64 span = t.levels.rateWindowMs();
    const qint64 slotMs = std::max<qint64>(1, span / kRatePoints);
    auto add = [&](WindowEntry entry) {
        if (!s.window.empty() && s.window.back().ms / slotMs == entry.ms / slotMs)
            s.window.back() = std::move(entry);
        else
            s.window.push_back(std::move(entry));
    };
    if (!s.loaded || (!s.window.empty() && report.receivedMs < s.window.back().ms)) {
        // The first report judged (or one older than the window): read the window from the store
        // once; after that each report adds itself.
        s.window.clear();
        for (const ReceivedReport& r : source.reports(t.levels.borehole, report.receivedMs - span, report.receivedMs))
            add(windowEntryOf(t.levels, t.base.profileOf()(r)));
        s.loaded = true;
    }
    if (s.window.empty() || s.window.back().ms < report.receivedMs)
        add(windowEntryOf(t.levels, profile));
    while (!s.window.empty() && s.window.front().ms < report.receivedMs - span)
        s.window.pop_front();
}

} // namespace

RateRule::RateRule(const analysis::ReadingSource& source)
    : m_source(source)
{
}

bool RateRule::asksFor(const BoreholeLevels& levels, const AlarmKey& key) const
{
    return key.quantity == Quantity::Rate && key.severity && levels.limit(Quantity::Rate, *key.severity);
}

std::unique_ptr<RuleState> RateRule::newState(const BoreholeLevels& /*levels*/) const
{
    return std::make_unique<RateState>();
}

void RateRule::report(const TrackedBorehole& t, RuleState* state, const Arrival& arrival, const AlarmBook& book,
                      std::vector<Wanted>& out)
{
    if (!t.levels.hasLimits(Quantity::Rate))
        return;
    const Profile* profile = arrival.profile();
    if (!profile)
        return;
    RateState& s = *static_cast<RateState*>(state);
    updateWindow(m_source, t, s, arrival.report, *profile);
    const qint64 to = profile->receivedMs;
    const qint64 from = to - t.levels.rateWindowMs();
    const Worst worst = Worst::over(t, *profile, [&](const ProfileRow& row) {
        // The report's own value unknown or estimated: it adds nothing to the window, so it
        // cannot count.
        if (!isKnown(row.cumX) || !isKnown(row.cumY) || row.cumEstimated)
            return kUnknown;
        const size_t index = size_t(row.sensor - t.levels.firstSensor);
        m_scratch.clear();
        for (const WindowEntry& e : s.window)
            m_scratch.push_back({e.ms, e.cum[index].x, e.cum[index].y, kUnknown});
        // The speed of the sensor's point, as the trend's table and the command line give it:
        // nothing from too few readings or too short a span of the window.
        return analysis::rateMmPerDay(m_scratch, Component::Resultant, from, to);
    }, [](const ProfileRow&) { return false; });
    arrival.saw(Quantity::Rate, worst.known());
    judgeLimits(t.levels, Quantity::Rate, worst, arrival.report, s.runs, book, out);
}

} // namespace kelvor::alarms
