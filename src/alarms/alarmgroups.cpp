/*
 * Keeps one row of the alarm list per borehole, built from its alarms in force and those cleared
 * lately, each row summarised from its driving member. The engine feeds it through apply (raise,
 * clear, acknowledgement), reload (after a restore) and observe (a report's values and zone). Each
 * change is followed by summarise on the touched group and then a signal that the list model
 * reacts to. Groups lie newest first and members newest raise first, and summarise relies on that
 * order to prefer the older of two equal members. Cleared members are pruned across all groups
 * once more than kClearedKept are held.
 */
#include "alarmgroups.h"

#include <QJsonArray>

#include <cmath>

namespace kelvor::alarms {

using analysis::isKnown;
using analysis::kUnknown;

std::optional<MovingZone> movingZone(const analysis::Profile& profile, const BoreholeLevels& levels)
{
    std::optional<MovingZone> zone;
    double largest = 0; // a chain that has not moved has no zone
    for (const analysis::ProfileRow& row : profile.rows) {
        // Only sensors the levels judge and whose reading is known can hold the zone.
        if (!levels.judges(row.sensor) || !row.readingKnown())
            continue;
        const double moved = row.incr(analysis::Component::Resultant);
        // Strictly greater: of equal displacements the first row in profile order keeps the zone,
        // and a displacement of 0 or less never beats the starting 0.
        if (moved > largest) {
            largest = moved;
            zone = MovingZone{row.topM, row.bottomM};
        }
    }
    return zone;
}

QString groupStateName(GroupState state)
{
    switch (state) {
    case GroupState::Raised: return QStringLiteral("raised");
    case GroupState::Acknowledged: return QStringLiteral("acknowledged");
    // Cleared falls through to the return below, so a value outside the enum also reads "cleared".
    case GroupState::Cleared: break;
    }
    return QStringLiteral("cleared");
}

const AlarmMember* AlarmGroup::member(quint64 alarmId) const
{
    // Linear search by journal id; nullptr when the alarm is not a member of this group.
    for (const AlarmMember& m : members)
        if (m.alarm.id == alarmId)
            return &m;
    return nullptr;
}

QJsonObject groupJson(const AlarmGroup& g)
{
    const auto number = [](double v) { return isKnown(v) ? QJsonValue(v) : QJsonValue(QJsonValue::Null); };
    QJsonArray ids;
    // QJsonValue takes qint64, not quint64, so each id is converted.
    for (const quint64 id : g.alarms)
        ids.append(qint64(id));
    return {{QStringLiteral("collector"), g.borehole.collector},
            {QStringLiteral("channel"), g.borehole.channel},
            {QStringLiteral("level"), g.level.name},
            {QStringLiteral("quantity"), quantityName(g.quantity)},
            {QStringLiteral("value_raised"), number(g.valueRaised)},
            {QStringLiteral("value_now"), number(g.valueNow)},
            {QStringLiteral("peak"), number(g.peak)},
            {QStringLiteral("zone_top_m"), number(g.zone.topM)},
            {QStringLiteral("zone_bottom_m"), number(g.zone.bottomM)},
            {QStringLiteral("estimated"), g.estimated},
            {QStringLiteral("state"), groupStateName(g.state)},
            {QStringLiteral("alarms"), ids}};
}

namespace {

AlarmMember memberOf(const ActiveAlarm& alarm)
{
    // valueNow and peak both start at the raised value, so the peak includes it; the member starts
    // in force, with no clear time or comment.
    return {alarm, alarm.value, alarm.value, false, 0, {}};
}

// How far beyond its limit a member is now (or when raised, when its value now is unknown).
double beyond(const AlarmMember& m)
{
    const double v = isKnown(m.valueNow) ? m.valueNow : m.alarm.value;
    if (!isKnown(v) || !isKnown(m.alarm.limit) || m.alarm.limit <= 0)
        return 0;
    // The ratio of the magnitude to the limit, e.g. value -12 mm against limit 10 mm gives 1.2. It
    // is 0 when either is unknown or the limit is not positive, so such a member never wins a tie
    // in summarise.
    return std::abs(v) / m.alarm.limit;
}

} // namespace

AlarmGroups::AlarmGroups(std::function<AlarmLevel(const AlarmKey&)> levelOf, QObject* parent)
    : QObject(parent)
    , m_levelOf(std::move(levelOf))
{
}

const AlarmGroup* AlarmGroups::groupOf(const Borehole& borehole) const
{
    const int i = indexOf(borehole);
    return i < 0 ? nullptr : &m_groups[size_t(i)];
}

int AlarmGroups::indexOf(const Borehole& borehole) const
{
    for (size_t i = 0; i < m_groups.size(); ++i)
        if (m_groups[i].borehole == borehole)
            return int(i);
    return -1;
}

AlarmGroup* AlarmGroups::find(const Borehole& borehole)
{
    const int i = indexOf(borehole);
    return i < 0 ? nullptr : &m_groups[size_t(i)];
}

void AlarmGroups::apply(const AlarmEvent& event, const ActiveAlarm* raised)
{
    const Borehole& borehole = event.key.borehole;
    AlarmGroup* group = find(borehole);
    if (event.kind == EventKind::Raise) {
        // A raise without the book's alarm changes nothing and emits nothing.
        if (!raised)
            return;
        if (!group) {
            // The new group goes in front, newest first; group is taken after the insert because
            // inserting moves the others.
            m_groups.insert(m_groups.begin(), AlarmGroup{});
            group = &m_groups.front();
            group->borehole = borehole;
        }
        // Newest raise first; a replayed older one finds its place.
        auto at = std::find_if(group->members.begin(), group->members.end(),
                               [&](const AlarmMember& m) { return m.alarm.raisedMs <= raised->raisedMs; });
        group->members.insert(at, memberOf(*raised));
    } else {
        // A clear or acknowledgement of an unknown borehole or alarm id is ignored, with no
        // signal.
        if (!group)
            return;
        auto m = std::find_if(group->members.begin(), group->members.end(),
                              [&](const AlarmMember& member) { return member.alarm.id == event.alarmId; });
        if (m == group->members.end())
            return;
        if (event.kind == EventKind::Clear) {
            m->cleared = true;
            m->clearedMs = event.timeMs;
            m->clearComment = event.comment;
        } else if (event.kind == EventKind::Ack) {
            m->alarm.acknowledged = true;
            m->alarm.acknowledgedMs = event.timeMs;
            m->alarm.operatorName = event.operatorName;
            m->alarm.comment = event.comment;
        } else {
            // NotifyFailed leaves the list as it is and emits nothing.
            return;
        }
    }
    summarise(*group);
    emit groupChanged(borehole);
    if (event.kind == EventKind::Clear)
        dropOldCleared();
}

void AlarmGroups::reload(const std::vector<ActiveAlarm>& active)
{
    // The old groups go, and with them every cleared member; memberOf starts each alarm in force.
    m_groups.clear();
    // Oldest first, each new group on top: the newest raise leads.
    for (auto a = active.rbegin(); a != active.rend(); ++a) {
        AlarmGroup* group = find(a->key.borehole);
        if (!group) {
            m_groups.insert(m_groups.begin(), AlarmGroup{});
            group = &m_groups.front();
            group->borehole = a->key.borehole;
        }
        // Walking active from its end and inserting at the front leaves each group's members in
        // active's own order.
        group->members.insert(group->members.begin(), memberOf(*a));
    }
    for (AlarmGroup& g : m_groups)
        summarise(g);
    // One reset instead of a groupChanged per borehole.
    emit reset();
}

void AlarmGroups::observe(const Borehole& borehole, const Observation& observation)
{
    AlarmGroup* group = find(borehole);
    if (!group)
        return;
    for (AlarmMember& m : group->members) {
        const Quantity q = m.alarm.key.quantity;
        // Cleared and silence members keep their values; the others are indexed by quantity, CumX
        // to Rate matching Observation::values.
        if (m.cleared || q == Quantity::None)
            continue;
        const double v = observation.values[size_t(q)];
        m.valueNow = v;
        // An unknown value still overwrites valueNow but never the peak. The peak is kept by
        // magnitude with its sign: peak -8 and value 6 leaves -8.
        if (isKnown(v) && (!isKnown(m.peak) || std::abs(v) > std::abs(m.peak)))
            m.peak = v;
    }
    // Without a zone in the report the last one stays.
    if (observation.zone)
        group->zone = *observation.zone;
    summarise(*group);
    emit valuesChanged(borehole);
}

void AlarmGroups::summarise(AlarmGroup& g) const
{
    // While any member is in force, cleared members are left out of the ids, acknowledgement and
    // driver below; when none is, all of them count.
    const bool anyInForce = std::any_of(g.members.begin(), g.members.end(), [](const AlarmMember& m) { return !m.cleared; });
    const AlarmMember* driver = nullptr;
    std::optional<AlarmLevel> highest;
    g.alarms.clear();
    g.clearedMs = 0;
    bool allAcknowledged = true;
    // -1 so that an acknowledgement at 0 ms still names its operator.
    qint64 lastAckMs = -1;
    g.operatorName.clear();
    // Members lie newest first: go oldest first, so that of equals the older one leads.
    for (auto it = g.members.rbegin(); it != g.members.rend(); ++it) {
        const AlarmMember& m = *it;
        if (anyInForce && m.cleared) {
            g.clearedMs = std::max(g.clearedMs, m.clearedMs);
            continue;
        }
        g.alarms.push_back(m.alarm.id);
        g.clearedMs = std::max(g.clearedMs, m.clearedMs);
        allAcknowledged = allAcknowledged && m.alarm.acknowledged;
        if (m.alarm.acknowledged && m.alarm.acknowledgedMs > lastAckMs) {
            lastAckMs = m.alarm.acknowledgedMs;
            g.operatorName = m.alarm.operatorName;
        }
        const AlarmLevel level = m_levelOf(m.alarm.key);
        // beyond(*driver) is reached only once highest is set, so driver is not null then.
        // Strictly greater: of equal rank and equal distance beyond, the older member, seen first,
        // stays the driver.
        if (!highest || level.rank > highest->rank || (level.rank == highest->rank && beyond(m) > beyond(*driver))) {
            highest = level;
            driver = &m;
        }
    }
    // Acknowledged only when every counted member is acknowledged.
    g.state = !anyInForce ? GroupState::Cleared : allAcknowledged ? GroupState::Acknowledged : GroupState::Raised;
    // Only with no members: the row's level, values and times then stay as they were.
    if (!driver)
        return;
    g.level = *highest;
    g.severity = driver->alarm.key.severity;
    g.quantity = driver->alarm.key.quantity;
    g.raisedMs = driver->alarm.raisedMs;
    g.valueRaised = driver->alarm.value;
    g.valueNow = driver->valueNow;
    g.peak = driver->peak;
    g.limit = driver->alarm.limit;
    g.estimated = driver->alarm.estimated;
}

void AlarmGroups::dropOldCleared()
{
    // The oldest cleared members go first.
    std::vector<std::pair<qint64, quint64>> cleared;
    for (const AlarmGroup& g : m_groups)
        for (const AlarmMember& m : g.members)
            if (m.cleared)
                cleared.emplace_back(m.clearedMs, m.alarm.id);
    if (int(cleared.size()) <= kClearedKept)
        return;
    // Sorted ascending by clear time, then id. The part kept after the resize is the oldest ones
    // to drop, e.g. 203 cleared leaves the 3 oldest. binary_search below needs this sort.
    std::sort(cleared.begin(), cleared.end());
    cleared.resize(cleared.size() - size_t(kClearedKept));
    std::vector<Borehole> changed;
    for (AlarmGroup& g : m_groups) {
        const auto gone = std::remove_if(g.members.begin(), g.members.end(), [&](const AlarmMember& m) {
            return m.cleared && std::binary_search(cleared.begin(), cleared.end(), std::make_pair(m.clearedMs, m.alarm.id));
        });
        if (gone == g.members.end())
            continue;
        g.members.erase(gone, g.members.end());
        summarise(g);
        changed.push_back(g.borehole);
    }
    // A group goes with its last member; its borehole is already in changed, so listeners find no
    // group for it and drop the row.
    m_groups.erase(std::remove_if(m_groups.begin(), m_groups.end(), [](const AlarmGroup& g) { return g.members.empty(); }),
                   m_groups.end());
    // Signals only after every group is pruned, so listeners read the final state.
    for (const Borehole& b : changed)
        emit groupChanged(b);
}

} // namespace kelvor::alarms
