#pragma once

#include "alarmevent.h"
#include "basereport.h"
#include "levels.h"

#include "analysis/estimate.h"
#include "analysis/profile.h"

#include <array>
#include <memory>
#include <optional>
#include <vector>

namespace kelvor::alarms {

class AlarmBook;

// Silence is counted, and told, in minutes.
inline double minutesOf(qint64 ms)
{
    return double(ms) / double(kMsPerMinute);
}

// What a rule keeps of one borehole between reports (counts in a row, a window of readings).
// Made anew whenever the borehole's levels change.
struct RuleState {
    virtual ~RuleState() = default;
};

// A borehole of alarms.json as the rules see it: its levels, its last report, the base its
// values are judged against, and each rule's own state.
struct TrackedBorehole {
    BoreholeLevels levels;
    qint64 expectedMs = 0;   // nothing for longer than this is silence
    qint64 lastReportMs = 0; // its latest report, stored or judged; the start when it has none
    QString lastDtu;         // the DTU that carried that report
    std::optional<qint64> storedBaseMs; // its stored base, as the base was looked up with
    BaseReport base;
    // Each sensor's last known reading, for estimates: read back from the store once, with the
    // first report judged, then carried forward by each report.
    analysis::LastKnown lastKnown;
    bool lastKnownRead = false;
    std::vector<std::unique_ptr<RuleState>> states; // one per rule, in the engine's order
};

// A new report of a tracked borehole, as the rules are given it.
class Arrival {
public:
    Arrival(const ReceivedReport& arrived, qint64 previous)
        : report(arrived)
        , previousMs(previous)
    {
    }
    Arrival(const Arrival&) = delete;
    Arrival& operator=(const Arrival&) = delete;
    virtual ~Arrival() = default;

    const ReceivedReport& report;
    const qint64 previousMs; // the borehole's latest report before this one

    // The report's profile against the borehole's base, a failed or missing reading estimated
    // from the sensor's last known one; worked out for the first rule that asks; null when
    // there is no base to judge it against (yet).
    virtual const analysis::Profile* profile() const = 0;

    // What a rule saw of a quantity in the report (its worst value over the sensors judged,
    // unknown when none is known): the value now of the alarms of that quantity in force.
    void saw(Quantity q, double value) const { m_seen[size_t(q)] = value; }
    const std::array<double, kQuantityCount>& seen() const { return m_seen; }

private:
    mutable std::array<double, kQuantityCount> m_seen{analysis::kUnknown, analysis::kUnknown, analysis::kUnknown,
                                                      analysis::kUnknown};
};

// What a rule wants of one alarm: in force or not. The event is what the journal, the program
// and the list are told should that change what is in force: the key, time, DTU, values and
// comment (raise or clear follows from inForce).
struct Wanted {
    bool inForce = false;
    AlarmEvent event;
};

// What the station says of a DTU: gone offline, back (online or quiet), or registered.
enum class DtuNews : quint8 { Offline, Back, Registered };

// One kind of alarm and how it is judged; one rule to a file, registered by one line in the
// engine. A rule changes nothing itself: given a borehole's state and a report, the clock or a
// DTU's news, it says what it wants of each alarm key it judges, and the book raises and
// clears. Whatever it keeps of a borehole lives in its RuleState.
class Rule {
public:
    virtual ~Rule() = default;

    // The kind of its alarms: "limit", "rate", "no-data", "offline"…
    virtual QString kind() const = 0;
    // Limits of alarms.json are named and ranked by their severity; any other kind by its
    // kind, at its rank (below kLimitRank).
    virtual bool hasSeverities() const { return false; }
    virtual int rank() const { return 0; }
    // Whether a borehole's levels still ask for this alarm of its kind: one in force (or taken
    // back from the journal) that they no longer ask for is cleared.
    virtual bool asksFor(const BoreholeLevels& levels, const AlarmKey& key) const = 0;

    // What it keeps of a borehole; nothing when it keeps nothing.
    virtual std::unique_ptr<RuleState> newState(const BoreholeLevels& /*levels*/) const { return nullptr; }

    // A new report of the borehole; the tracked borehole already counts it as its last.
    virtual void report(const TrackedBorehole& /*t*/, RuleState* /*state*/, const Arrival& /*arrival*/,
                        const AlarmBook& /*book*/, std::vector<Wanted>& /*out*/)
    {
    }
    // Whether clock() and due() have anything to say: only such rules are asked on each pass of
    // the silence timer, which goes over every borehole.
    virtual bool watchesClock() const { return false; }
    // The clock at `now`, UTC ms.
    virtual void clock(const TrackedBorehole& /*t*/, qint64 /*now*/, const AlarmBook& /*book*/, std::vector<Wanted>& /*out*/)
    {
    }
    // When the clock next has something to say of the borehole; nothing: not before a report
    // or a DTU's news.
    virtual std::optional<qint64> due(const TrackedBorehole& /*t*/, const AlarmBook& /*book*/) const { return std::nullopt; }
    // A DTU's news, at `now`.
    virtual void dtu(const QString& /*dtu*/, DtuNews /*news*/, qint64 /*now*/, const AlarmBook& /*book*/,
                     std::vector<Wanted>& /*out*/)
    {
    }
};

} // namespace kelvor::alarms
