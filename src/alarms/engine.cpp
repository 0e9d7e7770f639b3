#include "engine.h"

#include "journal.h"
#include "notifier.h"

#include "analysis/analysiscsv.h"
#include "platform/isotime.h"
#include "platform/printable.h"

#include <bitset>
#include <cmath>
#include <limits>
#include <set>

namespace kelvor::alarms {

using analysis::Component;
using analysis::isKnown;
using analysis::kUnknown;
using analysis::Profile;
using analysis::ProfileRow;

namespace {

// The timer is set at most this far ahead, so a clock that jumps is caught up with soon.
constexpr qint64 kMaxTimerMs = 3'600'000;

// The rate window keeps one reading per slot of window / kRatePoints (the latest): a borehole
// reporting every few seconds, or a DTU flooding the station, costs no more per report than
// 288 readings a window (five-minute slots over a day), far more than a slope needs.
constexpr qint64 kRatePoints = 288;

constexpr std::array<Component, 3> kComponentOf{Component::X, Component::Y, Component::Resultant};

QString boreholeText(const Borehole& b)
{
    return printable(b.collector) + u' ' + printable(b.channel);
}

double minutes(qint64 ms)
{
    return double(ms) / double(kMsPerMinute);
}

// The borehole's first stored report, given a time at which it has one. Found with
// latestReport() alone, by halving the span in which it arrived: some 60 look-ups a store
// answers from its index, where reading every report since the first could take seconds of a
// year's history on the station's thread.
std::optional<ReceivedReport> firstReport(const analysis::ReadingSource& source, const Borehole& borehole, qint64 knownMs)
{
    constexpr qint64 kFloor = std::numeric_limits<qint64>::min() / 2;
    const std::optional<ReceivedReport> latest = source.latestReport(borehole, knownMs);
    if (!latest)
        return std::nullopt;
    qint64 some = latest->receivedMs; // a report at or before
    qint64 none = some;               // none at or before, once found
    for (qint64 step = kMsPerMinute;; step *= 2) {
        none = some - kFloor > step ? some - step : kFloor;
        if (!source.latestReport(borehole, none))
            break;
        if (none == kFloor)
            return source.latestReport(borehole, kFloor);
        some = none;
    }
    while (some - none > 1) {
        const qint64 middle = none + (some - none) / 2;
        (source.latestReport(borehole, middle) ? some : none) = middle;
    }
    return source.latestReport(borehole, some);
}

ActiveAlarm activeOf(const AlarmEvent& raised)
{
    return {raised.alarmId, raised.key, raised.timeMs, raised.dtu, raised.sensor, raised.depthM, raised.value,
            raised.limit, false, 0, {}, {}};
}

} // namespace

struct AlarmEngine::Tracked {
    BoreholeLevels levels;
    // The base report, looked up with the first report judged and kept until the levels change.
    bool baseLookedUp = false;
    std::optional<analysis::ProfileCalculator> profileOf;
    std::optional<qint64> baseMs;
    std::bitset<kMaxSensors + 1> expected; // judged sensors the base has: a report must have them too
    bool warned = false;
    // The rate window: the judged sensors' cumulative X and Y of each report in it.
    std::deque<WindowEntry> window;
    bool windowLoaded = false;
    std::array<std::array<Run, kLimitCount>, kQuantityCount> runs{};
    // Silence.
    qint64 lastReportMs = 0;
    QString lastDtu;
};

// The value of a report for one quantity: its largest among the judged sensors.
struct AlarmEngine::Worst {
    bool anyUnknown = false;
    double magnitude = -1; // of the worst known sensor; below 0: none is known
    double value = kUnknown;
    int sensor = 0;
    double depthM = kUnknown;

    void consider(double v, const ProfileRow& row)
    {
        if (!isKnown(v)) {
            anyUnknown = true;
            return;
        }
        // Rows come top first. Of equal values the one nearest the fixed end is named: above a
        // shear plane every sensor carries the same sum, and the plane is where it starts.
        const bool nearerFixedEnd = row.fixedEnd == analysis::FixedEnd::Bottom && std::abs(v) == magnitude;
        if (std::abs(v) > magnitude || nearerFixedEnd) {
            magnitude = std::abs(v);
            value = v;
            sensor = row.sensor;
            depthM = row.cumDepthM();
        }
    }

    // The worst of valueOf(row) over the sensors judged. Sensors the base has and the report
    // lacks are unknown; so is a report with no value at all.
    template <typename ValueOf>
    static Worst over(const Tracked& t, const Profile& profile, ValueOf valueOf)
    {
        Worst worst;
        std::bitset<kMaxSensors + 1> seen;
        for (const ProfileRow& row : profile.rows) {
            if (!t.levels.judges(row.sensor))
                continue;
            seen.set(size_t(row.sensor));
            worst.consider(valueOf(row), row);
        }
        if ((t.expected & ~seen).any() || worst.magnitude < 0)
            worst.anyUnknown = true;
        return worst;
    }
};

AlarmEngine::AlarmEngine(const analysis::ReadingSource& source, Settings settings, QObject* parent)
    : QObject(parent)
    , m_source(source)
    , m_settings(std::move(settings))
{
    qRegisterMetaType<kelvor::analysis::Borehole>();
    qRegisterMetaType<kelvor::alarms::AlarmEvent>();
    qRegisterMetaType<std::optional<kelvor::alarms::Level>>();
    m_silenceTimer.setSingleShot(true);
    connect(&m_silenceTimer, &QTimer::timeout, this, &AlarmEngine::checkSilence);
}

AlarmEngine::~AlarmEngine() = default;

AlarmEngine::Tracked* AlarmEngine::tracked(const Borehole& borehole)
{
    auto it = m_tracked.find(borehole);
    return it == m_tracked.end() ? nullptr : &it->second;
}

const BoreholeLevels* AlarmEngine::levelsOf(const Borehole& borehole) const
{
    auto it = m_tracked.find(borehole);
    return it == m_tracked.end() ? nullptr : &it->second.levels;
}

std::optional<qint64> AlarmEngine::baseTimeOf(const Borehole& borehole) const
{
    auto it = m_tracked.find(borehole);
    if (it == m_tracked.end())
        return std::nullopt;
    const Tracked& t = it->second;
    if (t.baseMs || t.levels.baseMs)
        return t.baseMs ? t.baseMs : t.levels.baseMs;
    // Not judged yet: the first stored report will be the base.
    const std::optional<ReceivedReport> first = firstReport(m_source, borehole, analysis::kLatest);
    return first ? std::optional<qint64>(first->receivedMs) : std::nullopt;
}

qint64 AlarmEngine::expectedMs(const Tracked& t) const
{
    return t.levels.expectedIntervalMinutes ? qint64(*t.levels.expectedIntervalMinutes * double(kMsPerMinute))
                                            : m_settings.defaultExpectedIntervalMs;
}

void AlarmEngine::initTracked(Tracked& t)
{
    // Silence is counted from the borehole's last stored report, or from now when it has none.
    if (const std::optional<ReceivedReport> last = m_source.latestReport(t.levels.borehole, analysis::kLatest)) {
        t.lastReportMs = last->receivedMs;
        t.lastDtu = last->dtu;
    } else {
        t.lastReportMs = now();
    }
}

void AlarmEngine::setLevels(const LevelsFile& levels)
{
    std::map<Borehole, Tracked> next;
    for (const BoreholeLevels& b : levels.boreholes) {
        Tracked t;
        auto old = m_tracked.find(b.borehole);
        if (old == m_tracked.end()) {
            t.levels = b;
            initTracked(t);
        } else if (old->second.levels == b) {
            t = std::move(old->second);
        } else {
            t.levels = b;
            t.lastReportMs = old->second.lastReportMs;
            t.lastDtu = old->second.lastDtu;
        }
        next.emplace(b.borehole, std::move(t));
    }
    m_tracked = std::move(next);
    m_levels = levels;
    clearUnconfigured();
    rescheduleSilence();
}

void AlarmEngine::clearUnconfigured()
{
    std::vector<AlarmKey> gone;
    for (const auto& [key, alarm] : m_active) {
        const BoreholeLevels* levels = levelsOf(key.borehole);
        if (!levels || (key.quantity != Quantity::None && !levels->limit(key.quantity, key.level)))
            gone.push_back(key);
    }
    for (const AlarmKey& key : gone)
        clearBecause(key, QStringLiteral("its level is no longer in alarms.json"));
}

void AlarmEngine::clearBecause(const AlarmKey& key, const QString& why)
{
    const QString dtu = m_active.at(key).dtu;
    clear({.timeMs = now(), .kind = EventKind::Clear, .key = key, .dtu = dtu, .comment = why});
    updateHighest(key.borehole);
}

void AlarmEngine::restore(const std::vector<AlarmEvent>& events)
{
    std::set<Borehole> touched;
    for (const auto& [key, alarm] : m_active)
        touched.insert(key.borehole);
    for (const AlarmEvent& e : events) {
        touched.insert(e.key.borehole);
        auto it = m_active.find(e.key);
        switch (e.kind) {
        case EventKind::Raise:
            if (it == m_active.end()) {
                AlarmEvent numbered = e;
                numbered.alarmId = m_nextId++;
                m_active.emplace(e.key, activeOf(numbered));
            }
            break;
        case EventKind::Clear:
            if (it != m_active.end())
                m_active.erase(it);
            break;
        case EventKind::Ack:
            if (it != m_active.end()) {
                it->second.acknowledged = true;
                it->second.acknowledgedMs = e.timeMs;
                it->second.operatorName = e.operatorName;
                it->second.comment = e.comment;
            }
            break;
        }
    }
    emit restored();
    clearUnconfigured();
    for (const Borehole& b : touched)
        updateHighest(b);
    rescheduleSilence();
}

void AlarmEngine::reportAccepted(const ReceivedReport& report)
{
    m_offlineSince.erase(report.dtu); // it carried a report: whatever was said, it is not offline
    const Borehole b = analysis::boreholeOf(report.report);
    Tracked* t = tracked(b);
    if (!t)
        return;
    const qint64 previousMs = t->lastReportMs;
    const QString previousDtu = t->lastDtu;
    if (report.receivedMs >= t->lastReportMs) {
        t->lastReportMs = report.receivedMs;
        t->lastDtu = report.dtu;
    }
    for (Level level : {Level::NoData, Level::Offline}) {
        const AlarmKey key{b, Quantity::None, level};
        if (!m_active.contains(key))
            continue;
        const bool noData = level == Level::NoData;
        clear({.timeMs = report.receivedMs,
               .kind = EventKind::Clear,
               .key = key,
               .dtu = report.dtu,
               .value = noData ? minutes(report.receivedMs - previousMs) : kUnknown,
               .limit = noData ? minutes(expectedMs(*t)) : kUnknown,
               .comment = QStringLiteral("a report arrived")});
    }
    judgeLevels(*t, report);
    updateHighest(b);
    if (previousDtu != t->lastDtu) {
        updateDtuHighest(previousDtu);
        updateDtuHighest(t->lastDtu);
    }
    scheduleSilence(t->lastReportMs + expectedMs(*t) + 1);
}

bool AlarmEngine::resolveBase(Tracked& t, const ReceivedReport& report)
{
    if (t.profileOf)
        return true;
    if (t.baseLookedUp)
        return false;
    const Borehole& b = t.levels.borehole;
    std::optional<ReceivedReport> base;
    if (t.levels.baseMs) {
        if (report.receivedMs < *t.levels.baseMs)
            return false; // a report older than the base time: nothing to judge it against yet
        base = m_source.baseReport(b, *t.levels.baseMs);
    } else {
        // The borehole's first stored report; this one when the store does not hold it yet.
        base = firstReport(m_source, b, report.receivedMs);
        if (!base)
            base = report;
    }
    t.baseLookedUp = true;
    if (!base) {
        warnOnce(t, QStringLiteral("borehole %1 has no report at or before its base time %2: its levels are not judged")
                        .arg(boreholeText(b), isoTime(*t.levels.baseMs, IsoZone::Local, IsoPrecision::Seconds)));
        return false;
    }
    t.profileOf.emplace(&*base, t.levels.chain);
    t.baseMs = base->receivedMs;
    t.expected.reset();
    for (const MeasurementRecord& r : analysis::chainOf(base->report, false))
        if (t.levels.judges(r.number))
            t.expected.set(size_t(r.number));
    return true;
}

void AlarmEngine::judgeLevels(Tracked& t, const ReceivedReport& report)
{
    if (!t.levels.hasAnyLimit() || !resolveBase(t, report))
        return;
    const Profile profile = (*t.profileOf)(report);
    for (int q = 0; q < 3; ++q) {
        if (!t.levels.hasLimits(Quantity(q)))
            continue;
        const Component c = kComponentOf[size_t(q)];
        judge(t, Quantity(q), Worst::over(t, profile, [c](const ProfileRow& row) { return row.cum(c); }), report);
    }
    if (t.levels.hasLimits(Quantity::Rate)) {
        updateWindow(t, report, profile);
        judge(t, Quantity::Rate, worstRate(t, profile), report);
    }
}

AlarmEngine::WindowEntry AlarmEngine::windowEntryOf(const Tracked& t, const Profile& profile) const
{
    WindowEntry entry{profile.receivedMs, {}};
    entry.cum.assign(size_t(t.levels.lastSensor - t.levels.firstSensor + 1), Cum{kUnknown, kUnknown});
    for (const ProfileRow& row : profile.rows)
        if (t.levels.judges(row.sensor))
            entry.cum[size_t(row.sensor - t.levels.firstSensor)] = {row.cumX, row.cumY};
    return entry;
}

void AlarmEngine::updateWindow(Tracked& t, const ReceivedReport& report, const Profile& profile)
{
    const qint64 span = t.levels.rateWindowMs();
    const qint64 slotMs = std::max<qint64>(1, span / kRatePoints);
    auto add = [&](WindowEntry entry) {
        if (!t.window.empty() && t.window.back().ms / slotMs == entry.ms / slotMs)
            t.window.back() = std::move(entry);
        else
            t.window.push_back(std::move(entry));
    };
    if (!t.windowLoaded || (!t.window.empty() && report.receivedMs < t.window.back().ms)) {
        // The first report judged (or one older than the window): read the window from the store
        // once; after that each report adds itself.
        t.window.clear();
        for (const ReceivedReport& r : m_source.reports(t.levels.borehole, report.receivedMs - span, report.receivedMs))
            add(windowEntryOf(t, (*t.profileOf)(r)));
        t.windowLoaded = true;
    }
    if (t.window.empty() || t.window.back().ms < report.receivedMs)
        add(windowEntryOf(t, profile));
    while (!t.window.empty() && t.window.front().ms < report.receivedMs - span)
        t.window.pop_front();
}

AlarmEngine::Worst AlarmEngine::worstRate(const Tracked& t, const Profile& profile)
{
    const qint64 to = profile.receivedMs;
    const qint64 from = to - t.levels.rateWindowMs();
    return Worst::over(t, profile, [&](const ProfileRow& row) {
        // The report's own value unknown: it adds nothing to the window, so it cannot count.
        if (!isKnown(row.cumX) || !isKnown(row.cumY))
            return kUnknown;
        const size_t index = size_t(row.sensor - t.levels.firstSensor);
        m_scratch.clear();
        for (const WindowEntry& e : t.window)
            m_scratch.push_back({e.ms, e.cum[index].x, e.cum[index].y, kUnknown});
        // The speed of the sensor's point: the least-squares rates of X and Y together.
        return std::hypot(analysis::rateMmPerDay(m_scratch, Component::X, from, to),
                          analysis::rateMmPerDay(m_scratch, Component::Y, from, to));
    });
}

void AlarmEngine::judge(Tracked& t, Quantity q, const Worst& worst, const ReceivedReport& report)
{
    const Borehole& b = t.levels.borehole;
    const int needed = t.levels.consecutive;
    auto event = [&](EventKind kind, Level level, double limit) {
        return AlarmEvent{.timeMs = report.receivedMs,
                          .kind = kind,
                          .key = {b, q, level},
                          .dtu = report.dtu,
                          .sensor = worst.sensor,
                          .depthM = worst.depthM,
                          .value = worst.value,
                          .limit = limit};
    };
    std::array<bool, kLimitCount> wasActive{};
    for (int l = 0; l < kLimitCount; ++l)
        wasActive[size_t(l)] = m_active.contains(AlarmKey{b, q, Level(l)});
    // Raises lowest level first, clears highest first: a ramp reads alert, alarm, action and back.
    for (int l = 0; l < kLimitCount; ++l) {
        const std::optional<double> limit = t.levels.limit(q, Level(l));
        if (!limit || wasActive[size_t(l)])
            continue;
        Run& run = t.runs[size_t(q)][size_t(l)];
        if (worst.magnitude > *limit) {
            if (++run.beyond >= needed) {
                run = {};
                raise(event(EventKind::Raise, Level(l), *limit));
            }
        } else if (!worst.anyUnknown) {
            run.beyond = 0;
        }
    }
    for (int l = kLimitCount - 1; l >= 0; --l) {
        const std::optional<double> limit = t.levels.limit(q, Level(l));
        if (!limit || !wasActive[size_t(l)])
            continue;
        Run& run = t.runs[size_t(q)][size_t(l)];
        const double clearAt = *limit * (1.0 - t.levels.deadband);
        if (!worst.anyUnknown && worst.magnitude <= clearAt) {
            if (++run.inside >= needed) {
                run = {};
                clear(event(EventKind::Clear, Level(l), *limit));
            }
        } else if (worst.magnitude > clearAt) {
            run.inside = 0;
        }
    }
}

void AlarmEngine::raise(AlarmEvent event)
{
    event.alarmId = m_nextId++;
    m_active.insert_or_assign(event.key, activeOf(event));
    emitEvent(event);
}

void AlarmEngine::clear(AlarmEvent event)
{
    auto it = m_active.find(event.key);
    if (it == m_active.end())
        return;
    event.alarmId = it->second.id;
    m_active.erase(it);
    emitEvent(event);
}

void AlarmEngine::emitEvent(const AlarmEvent& event)
{
    ++m_counts[size_t(event.key.level)][size_t(event.kind)];
    if (m_journal)
        m_journal->record(event);
    if (m_notifier)
        m_notifier->notify(event);
    if (m_settings.log)
        m_settings.log(QStringLiteral("alarm: ") + eventText(event));
    emit alarmEvent(event);
}

bool AlarmEngine::acknowledge(quint64 alarmId, const QString& operatorName, const QString& comment, QString* error)
{
    const QString name = operatorName.trimmed();
    if (name.isEmpty()) {
        if (error)
            *error = QStringLiteral("Give the name of the operator who acknowledges the alarm.");
        return false;
    }
    auto it = std::find_if(m_active.begin(), m_active.end(), [&](const auto& entry) { return entry.second.id == alarmId; });
    if (it == m_active.end()) {
        if (error)
            *error = QStringLiteral("The alarm is no longer raised.");
        return false;
    }
    ActiveAlarm& a = it->second;
    a.acknowledged = true;
    a.acknowledgedMs = now();
    a.operatorName = name;
    a.comment = comment.trimmed();
    emitEvent({.timeMs = a.acknowledgedMs,
               .kind = EventKind::Ack,
               .key = a.key,
               .dtu = a.dtu,
               .sensor = a.sensor,
               .depthM = a.depthM,
               .value = a.value,
               .limit = a.limit,
               .operatorName = a.operatorName,
               .comment = a.comment,
               .alarmId = a.id});
    return true;
}

std::vector<ActiveAlarm> AlarmEngine::activeAlarms() const
{
    std::vector<ActiveAlarm> out;
    out.reserve(m_active.size());
    for (const auto& [key, alarm] : m_active)
        out.push_back(alarm);
    std::sort(out.begin(), out.end(), [](const ActiveAlarm& a, const ActiveAlarm& b) {
        return a.raisedMs != b.raisedMs ? a.raisedMs > b.raisedMs : a.id > b.id;
    });
    return out;
}

const ActiveAlarm* AlarmEngine::activeAlarm(quint64 id) const
{
    for (const auto& [key, alarm] : m_active)
        if (alarm.id == id)
            return &alarm;
    return nullptr;
}

std::optional<Level> AlarmEngine::highestLevel(const Borehole& borehole) const
{
    std::optional<Level> highest;
    for (auto it = m_active.lower_bound(AlarmKey{borehole, Quantity::CumX, Level::Alert});
         it != m_active.end() && it->first.borehole == borehole; ++it)
        highest = moreSevere(highest, it->first.level);
    return highest;
}

std::optional<Level> AlarmEngine::highestLevelOfDtu(const QString& dtu) const
{
    auto it = m_dtuHighest.find(dtu);
    return it == m_dtuHighest.end() ? std::nullopt : std::optional<Level>(it->second);
}

namespace {

// Keeps `value` in `map` under `key`, or no entry for nothing; true when that changed it.
template <typename Key>
bool store(std::map<Key, Level>& map, const Key& key, std::optional<Level> value)
{
    auto it = map.find(key);
    const std::optional<Level> before = it == map.end() ? std::nullopt : std::optional<Level>(it->second);
    if (before == value)
        return false;
    if (value)
        map.insert_or_assign(key, *value);
    else
        map.erase(it);
    return true;
}

} // namespace

void AlarmEngine::updateHighest(const Borehole& borehole)
{
    const std::optional<Level> highest = highestLevel(borehole);
    if (!store(m_highest, borehole, highest))
        return;
    emit boreholeLevelChanged(borehole, highest);
    if (const Tracked* t = tracked(borehole))
        updateDtuHighest(t->lastDtu);
}

void AlarmEngine::updateDtuHighest(const QString& dtu)
{
    if (dtu.isEmpty())
        return;
    std::optional<Level> highest;
    for (const auto& [borehole, t] : m_tracked) {
        auto it = t.lastDtu == dtu ? m_highest.find(borehole) : m_highest.end();
        if (it != m_highest.end())
            highest = moreSevere(highest, it->second);
    }
    if (store(m_dtuHighest, dtu, highest))
        emit dtuLevelChanged(dtu, highest);
}

std::vector<LevelState> AlarmEngine::levelStates() const
{
    std::vector<LevelState> out;
    out.reserve(m_tracked.size() * kLevelCount);
    for (const auto& [borehole, t] : m_tracked) {
        std::array<bool, kLevelCount> active{};
        for (auto it = m_active.lower_bound(AlarmKey{borehole, Quantity::CumX, Level::Alert});
             it != m_active.end() && it->first.borehole == borehole; ++it)
            active[size_t(it->first.level)] = true;
        for (int l = 0; l < kLevelCount; ++l)
            out.push_back({borehole, Level(l), active[size_t(l)]});
    }
    return out;
}

void AlarmEngine::warnOnce(Tracked& t, const QString& text)
{
    if (t.warned)
        return;
    t.warned = true;
    if (m_settings.log)
        m_settings.log(QStringLiteral("alarm: ") + text);
    emit warning(text);
}

// ---- silence ----

void AlarmEngine::dtuStateChanged(const QString& dtu, DtuState oldState, DtuState newState)
{
    Q_UNUSED(oldState);
    if (newState == DtuState::Offline) {
        if (m_offlineSince.try_emplace(dtu, now()).second)
            rescheduleSilence();
        return;
    }
    m_offlineSince.erase(dtu);
    clearOffline(dtu, QStringLiteral("the DTU is online again"));
}

void AlarmEngine::dtuRegistered(quint64 connectionId, const QString& name)
{
    Q_UNUSED(connectionId);
    m_offlineSince.erase(name);
    clearOffline(name, QStringLiteral("the DTU registered"));
}

void AlarmEngine::clearOffline(const QString& dtu, const QString& why)
{
    std::vector<AlarmKey> keys;
    for (const auto& [key, alarm] : m_active)
        if (key.level == Level::Offline && alarm.dtu == dtu)
            keys.push_back(key);
    for (const AlarmKey& key : keys)
        clearBecause(key, why);
}

void AlarmEngine::checkSilence()
{
    const qint64 at = now();
    for (auto& [borehole, t] : m_tracked) {
        const qint64 expected = expectedMs(t);
        bool changed = false;
        const AlarmKey noData{borehole, Quantity::None, Level::NoData};
        const bool silent = at - t.lastReportMs > expected;
        if (silent != m_active.contains(noData)) {
            AlarmEvent e{.timeMs = at,
                         .kind = silent ? EventKind::Raise : EventKind::Clear,
                         .key = noData,
                         .dtu = t.lastDtu,
                         .value = minutes(at - t.lastReportMs),
                         .limit = minutes(expected)};
            if (silent) {
                raise(std::move(e));
            } else {
                // A report clears it as it comes; here only a restart (a report the journal's
                // run did not see is in the store) or a longer expected interval can.
                e.comment = QStringLiteral("the last report lies within the expected interval");
                clear(std::move(e));
            }
            changed = true;
        }
        const AlarmKey offline{borehole, Quantity::None, Level::Offline};
        auto since = t.lastDtu.isEmpty() ? m_offlineSince.end() : m_offlineSince.find(t.lastDtu);
        if (since != m_offlineSince.end() && at - since->second > expected && !m_active.contains(offline)) {
            raise({.timeMs = at,
                   .kind = EventKind::Raise,
                   .key = offline,
                   .dtu = t.lastDtu,
                   .value = minutes(at - since->second),
                   .limit = minutes(expected)});
            changed = true;
        }
        if (changed)
            updateHighest(borehole);
    }
    rescheduleSilence();
}

void AlarmEngine::rescheduleSilence()
{
    std::optional<qint64> next;
    auto consider = [&next](qint64 deadline) { next = next ? std::min(*next, deadline) : deadline; };
    for (const auto& [borehole, t] : m_tracked) {
        const qint64 expected = expectedMs(t);
        if (!m_active.contains(AlarmKey{borehole, Quantity::None, Level::NoData}))
            consider(t.lastReportMs + expected + 1);
        auto since = t.lastDtu.isEmpty() ? m_offlineSince.end() : m_offlineSince.find(t.lastDtu);
        if (since != m_offlineSince.end() && !m_active.contains(AlarmKey{borehole, Quantity::None, Level::Offline}))
            consider(since->second + expected + 1);
    }
    m_silenceTimer.stop();
    if (next)
        scheduleSilence(*next);
}

void AlarmEngine::scheduleSilence(qint64 deadlineMs)
{
    // One timer for the earliest deadline. A report only moves its borehole's deadline later,
    // so the timer may fire early; it then finds nothing due and looks for the next.
    if (m_silenceTimer.isActive() && deadlineMs >= m_silenceDeadline)
        return;
    m_silenceDeadline = deadlineMs;
    m_silenceTimer.start(int(std::clamp<qint64>(deadlineMs - now(), 0, kMaxTimerMs)));
}

} // namespace kelvor::alarms
