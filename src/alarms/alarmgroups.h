#pragma once

#include "alarmbook.h"
#include "levels.h"

#include "analysis/base.h" // the borehole as a meta type, for the signals
#include "analysis/profile.h"

#include <QJsonObject>
#include <QObject>

#include <array>
#include <functional>
#include <optional>
#include <vector>

namespace kelvor::alarms {

// Where a borehole moves: the segment with the largest incremental displacement since the
// base, as the depths of its top and bottom.
struct MovingZone {
    double topM = analysis::kUnknown;
    double bottomM = analysis::kUnknown;
    friend bool operator==(const MovingZone&, const MovingZone&) = default;
};

// The moving zone of a profile against its base, over the sensors the levels judge; nothing
// when no judged segment's own displacement is known and above 0.
// A segment's incremental displacement is its own: L·(sin θ − sin θ_base) in X and Y, their
// resultant, the change of its two ends against each other. It does not depend on the fixed
// end, which only decides where the running sums are drawn: at a segment's top when the bottom
// is fixed, at its bottom when the top is. So the zone is the segment's depth range in both
// cases, never where the largest cumulative value lies (that is the top of a fixed-bottom
// borehole, or the bottom of a fixed-top one, whatever moves).
std::optional<MovingZone> movingZone(const analysis::Profile& profile, const BoreholeLevels& levels);

// What the station learnt of a borehole with alarms from one report: each quantity's value as
// the rules judged it (unknown where no sensor was known, or no rule judged it) and the zone.
struct Observation {
    std::array<double, kQuantityCount> values{analysis::kUnknown, analysis::kUnknown, analysis::kUnknown,
                                              analysis::kUnknown};
    std::optional<MovingZone> zone; // nothing: the zone stays as it was
};

// One level and quantity alarm of a borehole's group, as the list shows it: in force, or
// cleared lately.
struct AlarmMember {
    ActiveAlarm alarm;
    double valueNow = analysis::kUnknown; // in the borehole's latest report (silence: as raised)
    double peak = analysis::kUnknown;     // the largest in magnitude since raised, raised value included
    bool cleared = false;
    qint64 clearedMs = 0;
    QString clearComment;
};

enum class GroupState : quint8 { Raised, Acknowledged, Cleared };
// "raised", "acknowledged", "cleared".
QString groupStateName(GroupState state);

// A borehole's alarms as one row: what the window, and the web view, show of it. The level,
// quantity and values are those of the driving alarm: the most serious in force, of two equally
// serious the one furthest beyond its limit now (when nothing is in force, of the members as
// they were last).
struct AlarmGroup {
    Borehole borehole;
    AlarmLevel level;
    std::optional<Severity> severity; // of the driving alarm; nothing for silence
    Quantity quantity = Quantity::None;
    double valueRaised = analysis::kUnknown;
    double valueNow = analysis::kUnknown;
    double peak = analysis::kUnknown;
    double limit = analysis::kUnknown;
    qint64 raisedMs = 0; // when the driving alarm was raised
    MovingZone zone;     // unknown until a report of the borehole with alarms gives one
    bool estimated = false; // the driving alarm was raised on an estimated value
    GroupState state = GroupState::Raised;
    QString operatorName;   // acknowledged: who acknowledged last
    qint64 clearedMs = 0;   // cleared: when the last member cleared
    std::vector<quint64> alarms;      // the ids in force; when cleared, those of its members
    std::vector<AlarmMember> members; // newest raise first

    const AlarmMember* member(quint64 alarmId) const;
};

// A group as the web view serves it: collector, channel, level, quantity, value_raised,
// value_now, peak, zone_top_m, zone_bottom_m (null when unknown), estimated, state and alarms
// (the ids).
QJsonObject groupJson(const AlarmGroup& group);

// The alarms in force and those cleared lately, grouped by borehole: the list's state, owned by
// the alarms so that every view reads the same rows. Fed by the engine with its events, its
// restore and what each report of a borehole with alarms shows.
class AlarmGroups : public QObject {
    Q_OBJECT
public:
    // Cleared alarms stay listed until this many newer ones have been cleared; a group goes
    // with its last member.
    static constexpr int kClearedKept = 200;

    // levelOf: the level of an alarm (its word and rank), as the engine ranks its kinds.
    explicit AlarmGroups(std::function<AlarmLevel(const AlarmKey&)> levelOf, QObject* parent = nullptr);

    // Newest group first: a borehole's group keeps its place while it has members.
    const std::vector<AlarmGroup>& groups() const { return m_groups; }
    const AlarmGroup* groupOf(const Borehole& borehole) const;
    int indexOf(const Borehole& borehole) const; // -1: none

    // A raise (with the alarm as the book holds it), clear or acknowledgement.
    void apply(const AlarmEvent& event, const ActiveAlarm* raised);
    // The alarms in force anew, after a restore: cleared members go.
    void reload(const std::vector<ActiveAlarm>& active);
    void observe(const Borehole& borehole, const Observation& observation);

signals:
    // Every group may have changed.
    void reset();
    // The borehole's group came, went, or its members or state changed: listeners compare
    // with what they show.
    void groupChanged(const kelvor::analysis::Borehole& borehole);
    // Only values of the group changed (a report): no member came or went.
    void valuesChanged(const kelvor::analysis::Borehole& borehole);

private:
    AlarmGroup* find(const Borehole& borehole);
    void summarise(AlarmGroup& group) const;
    void dropOldCleared();

    std::function<AlarmLevel(const AlarmKey&)> m_levelOf;
    std::vector<AlarmGroup> m_groups;
};

} // namespace kelvor::alarms
