#include "engine.h"

#include "limitrule.h"
#include "nodatarule.h"
#include "offlinerule.h"
#include "raterule.h"

#include "analysis/analysiscsv.h"
#include "platform/isotime.h"
#include "platform/printable.h"

#include <set>

namespace kelvor::alarms {

namespace {

// The timer is set at most this far ahead, so a clock that jumps is caught up with soon.
constexpr qint64 kMaxTimerMs = 3'600'000;

QString boreholeText(const Borehole& b)
{
    return printable(b.collector) + u' ' + printable(b.channel);
}

// Keeps `value` in `map` under `key`, or no entry for nothing; true when that changed it.
template <typename Key>
bool store(std::map<Key, AlarmLevel>& map, const Key& key, const std::optional<AlarmLevel>& value)
{
    auto it = map.find(key);
    const std::optional<AlarmLevel> before = it == map.end() ? std::nullopt : std::optional<AlarmLevel>(it->second);
    if (before == value)
        return false;
    if (value)
        map.insert_or_assign(key, *value);
    else
        map.erase(it);
    return true;
}

} // namespace

// A report's profile against its borehole's base, worked out for the first rule that asks.
class AlarmEngine::ArrivalOf final : public Arrival {
public:
    ArrivalOf(AlarmEngine& engine, TrackedBorehole& t, const ReceivedReport& arrived, qint64 previous)
        : Arrival(arrived, previous)
        , m_engine(engine)
        , m_tracked(t)
    {
    }

    const analysis::Profile* profile() const override
    {
        if (!m_asked) {
            m_asked = true;
            if (m_engine.resolveBase(m_tracked, report)) {
                const analysis::ProfileCalculator& profileOf = m_tracked.base.profileOf();
                if (!m_tracked.lastKnownRead) {
                    // Once: the store's last known reading of each of the base's sensors.
                    m_tracked.lastKnown.lookBack(m_engine.m_source, m_tracked.levels.borehole, report.receivedMs,
                                                 profileOf.baseSensors());
                    m_tracked.lastKnownRead = true;
                }
                m_profile.emplace(profileOf(report, &m_tracked.lastKnown));
            }
        }
        return m_profile ? &*m_profile : nullptr;
    }

private:
    AlarmEngine& m_engine;
    TrackedBorehole& m_tracked;
    mutable bool m_asked = false;
    mutable std::optional<analysis::Profile> m_profile;
};

AlarmEngine::AlarmEngine(const analysis::ReadingSource& source, Settings settings, QObject* parent)
    : QObject(parent)
    , m_source(source)
    , m_settings(std::move(settings))
    , m_book(m_settings.clock, m_settings.log)
    , m_groups([this](const AlarmKey& key) { return levelOf(key); })
{
    qRegisterMetaType<kelvor::analysis::Borehole>();
    qRegisterMetaType<kelvor::alarms::AlarmEvent>();
    qRegisterMetaType<std::optional<kelvor::alarms::AlarmLevel>>();
    // The groups first: whoever hears of an event finds them up to date.
    connect(&m_book, &AlarmBook::alarmEvent, this,
            [this](const AlarmEvent& event) { m_groups.apply(event, m_book.activeAlarm(event.alarmId)); });
    connect(&m_book, &AlarmBook::alarmEvent, this, &AlarmEngine::alarmEvent);
    m_silenceTimer.setSingleShot(true);
    connect(&m_silenceTimer, &QTimer::timeout, this, &AlarmEngine::checkSilence);

    // A report clears silence before its values are judged, and the journal reads so.
    addRule(std::make_unique<NoDataRule>());
    addRule(std::make_unique<OfflineRule>(m_settings.registry));
    addRule(std::make_unique<LimitRule>());
    addRule(std::make_unique<RateRule>(m_source));

    if (m_settings.bases)
        connect(m_settings.bases, &analysis::BaseKeeper::setupChanged, this, &AlarmEngine::baseSetupChanged);
}

AlarmEngine::~AlarmEngine() = default;

void AlarmEngine::addRule(std::unique_ptr<Rule> rule)
{
    if (rule->hasSeverities())
        m_severities = true;
    else
        m_kinds.push_back(rule->kind());
    if (rule->watchesClock())
        m_clockRules.push_back(rule.get());
    m_rules.push_back(std::move(rule));
}

const Rule* AlarmEngine::ruleOf(const QString& kind) const
{
    for (const auto& rule : m_rules)
        if (rule->kind() == kind)
            return rule.get();
    return nullptr;
}

AlarmLevel AlarmEngine::levelOf(const AlarmKey& key) const
{
    if (key.severity)
        return {severityName(*key.severity), severityRank(*key.severity)};
    const Rule* rule = ruleOf(key.kind);
    return {key.kind, rule ? rule->rank() : 0};
}

const BoreholeLevels* AlarmEngine::levelsOf(const Borehole& borehole) const
{
    auto it = m_tracked.find(borehole);
    return it == m_tracked.end() ? nullptr : &it->second.levels;
}

analysis::BaseInForce AlarmEngine::baseOf(const Borehole& borehole) const
{
    auto it = m_tracked.find(borehole);
    if (it != m_tracked.end() && it->second.base.base())
        return *it->second.base.base();
    const analysis::BoreholeSetup setup = it != m_tracked.end() ? setupOf(it->second.levels, it->second.storedBaseMs)
                                                                : analysis::BoreholeSetup{{}, storedBaseOf(borehole), {}};
    return analysis::baseInForce(m_source, borehole, setup);
}

std::optional<qint64> AlarmEngine::storedBaseOf(const Borehole& borehole) const
{
    return m_settings.bases ? m_settings.bases->setupOf(borehole).storedBaseMs : std::nullopt;
}

TrackedBorehole AlarmEngine::track(const BoreholeLevels& levels) const
{
    TrackedBorehole t;
    t.levels = levels;
    t.storedBaseMs = storedBaseOf(levels.borehole);
    t.expectedMs = levels.expectedIntervalMinutes ? qint64(*levels.expectedIntervalMinutes * double(kMsPerMinute))
                                                  : m_settings.defaultExpectedIntervalMs;
    t.states.reserve(m_rules.size());
    for (const auto& rule : m_rules)
        t.states.push_back(rule->newState(levels));
    return t;
}

void AlarmEngine::setLevels(const LevelsFile& levels)
{
    std::map<Borehole, TrackedBorehole> next;
    // The last arrival of every borehole in one read, once a borehole new to the levels asks:
    // a file of thousands of new boreholes must not cost a query each on the station's thread.
    std::optional<std::map<Borehole, std::pair<qint64, QString>>> lastArrivals;
    const auto lastArrivalOf = [this, &lastArrivals](const Borehole& borehole) -> const std::pair<qint64, QString>* {
        if (!lastArrivals) {
            lastArrivals.emplace();
            for (const analysis::BoreholeInfo& info : m_source.boreholes())
                lastArrivals->emplace(info.borehole, std::make_pair(info.lastMs, info.lastDtu));
        }
        const auto found = lastArrivals->find(borehole);
        return found == lastArrivals->end() ? nullptr : &found->second;
    };
    for (const BoreholeLevels& b : levels.boreholes) {
        auto old = m_tracked.find(b.borehole);
        if (old != m_tracked.end() && old->second.levels == b) {
            next.emplace(b.borehole, std::move(old->second));
            continue;
        }
        TrackedBorehole t = track(b);
        if (old != m_tracked.end()) {
            t.lastReportMs = old->second.lastReportMs;
            t.lastDtu = old->second.lastDtu;
        } else if (const std::pair<qint64, QString>* last = lastArrivalOf(b.borehole)) {
            // Silence is counted from the borehole's last stored report, or from now when it has none.
            t.lastReportMs = last->first;
            t.lastDtu = last->second;
        } else {
            t.lastReportMs = now();
        }
        next.emplace(b.borehole, std::move(t));
    }
    m_tracked = std::move(next);
    m_levels = levels;
    clearUnconfigured();
    updateEveryDtuHighest();
    rescheduleSilence();
}

void AlarmEngine::clearUnconfigured()
{
    std::vector<AlarmKey> gone;
    for (const auto& [key, alarm] : m_book.alarms()) {
        const BoreholeLevels* levels = levelsOf(key.borehole);
        const Rule* rule = ruleOf(key.kind);
        if (!levels || !rule || !rule->asksFor(*levels, key))
            gone.push_back(key);
    }
    for (const AlarmKey& key : gone) {
        m_book.clearNow(key, QStringLiteral("its level is no longer in alarms.json"));
        updateHighest(key.borehole);
    }
}

void AlarmEngine::restore(const std::vector<AlarmEvent>& events)
{
    std::set<Borehole> touched;
    for (const auto& [key, alarm] : m_book.alarms())
        touched.insert(key.borehole);
    std::vector<AlarmEvent> ours;
    ours.reserve(events.size());
    for (const AlarmEvent& e : events) {
        if (!ruleOf(e.key.kind))
            continue; // a kind of a later kelvor: not ours to judge
        touched.insert(e.key.borehole);
        ours.push_back(e);
    }
    m_book.restore(ours);
    m_groups.reload(m_book.activeAlarms());
    emit restored();
    clearUnconfigured();
    for (const Borehole& b : touched)
        updateHighest(b);
    updateEveryDtuHighest();
    rescheduleSilence();
}

bool AlarmEngine::resolveBase(TrackedBorehole& t, const ReceivedReport& report)
{
    QString text;
    switch (t.base.resolve(m_source, t.levels, t.storedBaseMs, report)) {
    case BaseReport::Outcome::Found:
        return true;
    case BaseReport::Outcome::NotYet:
        return false;
    case BaseReport::Outcome::Missing: {
        const analysis::BoreholeSetup setup = setupOf(t.levels, t.storedBaseMs);
        const bool levelsFile = setup.levelsBaseMs.has_value();
        text = QStringLiteral("borehole %1 has no report at or before its %2 base time %3: its levels are not judged")
                   .arg(boreholeText(t.levels.borehole), analysis::baseOriginName(levelsFile ? analysis::BaseOrigin::LevelsFile : analysis::BaseOrigin::Stored),
                        isoTime(levelsFile ? *setup.levelsBaseMs : *setup.storedBaseMs, IsoZone::Local, IsoPrecision::Seconds));
        if (m_settings.log)
            m_settings.log(QStringLiteral("alarm: ") + text);
        emit warning(text);
        return false;
    }
    case BaseReport::Outcome::NoInitialYet:
        // Not a fault of the file: a sensor that fails in every report so far. Judging starts
        // with the first report that has them all, or once a base is set.
        if (m_settings.log)
            m_settings.log(QStringLiteral("alarm: borehole %1 has no report with every sensor's reading known yet: its "
                                          "levels are judged from the first that has, or once its base is set")
                               .arg(boreholeText(t.levels.borehole)));
        return false;
    }
    return false;
}

void AlarmEngine::baseSetupChanged(const Borehole& borehole)
{
    auto it = m_tracked.find(borehole);
    if (it == m_tracked.end())
        return;
    TrackedBorehole& t = it->second;
    const std::optional<qint64> stored = storedBaseOf(borehole);
    if (stored == t.storedBaseMs)
        return;
    t.storedBaseMs = stored;
    if (t.levels.baseMs)
        return; // alarms.json's base stays in force
    // Counts towards raising and clearing, the rate window, the base and the readings an
    // estimate takes start again.
    t.base = BaseReport();
    t.lastKnown.clear();
    t.lastKnownRead = false;
    for (size_t i = 0; i < m_rules.size(); ++i)
        t.states[i] = m_rules[i]->newState(t.levels);
    if (m_settings.log)
        m_settings.log(QStringLiteral("alarm: borehole %1: its base is now %2: its alarms are judged afresh from its "
                                      "next report")
                           .arg(boreholeText(borehole),
                                stored ? QStringLiteral("the stored one of %1").arg(isoTime(*stored, IsoZone::Local, IsoPrecision::MillisecondsWhenAny))
                                       : QStringLiteral("its initial reading")));
}

void AlarmEngine::reportAccepted(const ReceivedReport& report)
{
    const Borehole b = analysis::boreholeOf(report.report);
    auto it = m_tracked.find(b);
    if (it == m_tracked.end())
        return;
    TrackedBorehole& t = it->second;
    const qint64 previousMs = t.lastReportMs;
    const QString previousDtu = t.lastDtu;
    if (report.receivedMs >= t.lastReportMs) {
        t.lastReportMs = report.receivedMs;
        t.lastDtu = report.dtu;
    }
    const ArrivalOf arrival(*this, t, report, previousMs);
    std::vector<Wanted> wanted;
    bool cleared = false;
    for (size_t i = 0; i < m_rules.size(); ++i) {
        // Each rule's alarms change before the next rule judges.
        wanted.clear();
        m_rules[i]->report(t, t.states[i].get(), arrival, m_book, wanted);
        for (const Wanted& w : wanted)
            cleared = (m_book.apply(w) && !w.inForce) || cleared;
    }
    // Once read back, the last known readings follow every report.
    if (t.lastKnownRead)
        t.lastKnown.take(report);
    updateHighest(b);
    // The value now, the peak and the moving zone of a borehole with alarms follow its reports.
    if (const AlarmBook::BoreholeAlarms inForce = m_book.alarmsOf(b); inForce.begin() != inForce.end())
        if (const analysis::Profile* profile = arrival.profile())
            m_groups.observe(b, Observation{arrival.seen(), movingZone(*profile, t.levels)});
    if (previousDtu != t.lastDtu) {
        updateDtuHighest(previousDtu);
        updateDtuHighest(t.lastDtu);
    }
    // A report moves its borehole's deadlines later, so a timer set for them is early enough;
    // only an alarm it cleared can bring a deadline back.
    if (cleared || !m_silenceTimer.isActive())
        if (const std::optional<qint64> due = dueOf(t))
            scheduleSilence(*due);
}

void AlarmEngine::dtuStateChanged(const QString& dtu, DtuState oldState, DtuState newState)
{
    Q_UNUSED(oldState);
    tell(dtu, newState == DtuState::Offline ? DtuNews::Offline : DtuNews::Back);
}

void AlarmEngine::dtuRegistered(quint64 connectionId, const QString& name)
{
    Q_UNUSED(connectionId);
    tell(name, DtuNews::Registered);
}

void AlarmEngine::tell(const QString& dtu, DtuNews news)
{
    const qint64 at = now();
    std::vector<Wanted> wanted;
    for (const auto& rule : m_rules)
        rule->dtu(dtu, news, at, m_book, wanted);
    for (const Wanted& w : wanted)
        if (m_book.apply(w))
            updateHighest(w.event.key.borehole);
    if (news == DtuNews::Offline)
        rescheduleSilence(); // its boreholes' offline alarms fall due from now
}

void AlarmEngine::checkSilence()
{
    const qint64 at = now();
    std::optional<qint64> next;
    std::vector<Wanted> wanted;
    for (auto& [borehole, t] : m_tracked) {
        bool changed = false;
        for (Rule* rule : m_clockRules) {
            wanted.clear();
            rule->clock(t, at, m_book, wanted);
            for (const Wanted& w : wanted)
                changed = m_book.apply(w) || changed;
        }
        if (changed)
            updateHighest(borehole);
        // What this pass raised or cleared of the borehole decides its next deadline.
        if (const std::optional<qint64> due = dueOf(t))
            next = next ? std::min(*next, *due) : *due;
    }
    setSilenceTimer(next);
}

std::optional<qint64> AlarmEngine::dueOf(const TrackedBorehole& t) const
{
    std::optional<qint64> earliest;
    for (const Rule* rule : m_clockRules)
        if (const std::optional<qint64> due = rule->due(t, m_book))
            earliest = earliest ? std::min(*earliest, *due) : *due;
    return earliest;
}

void AlarmEngine::rescheduleSilence()
{
    std::optional<qint64> next;
    for (const auto& [borehole, t] : m_tracked)
        if (const std::optional<qint64> due = dueOf(t))
            next = next ? std::min(*next, *due) : *due;
    setSilenceTimer(next);
}

void AlarmEngine::setSilenceTimer(std::optional<qint64> deadlineMs)
{
    m_silenceTimer.stop();
    if (deadlineMs)
        scheduleSilence(*deadlineMs);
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

int AlarmEngine::acknowledgeBoreholes(const std::vector<Borehole>& boreholes, const QString& operatorName,
                                      const QString& comment, QString* error)
{
    std::vector<quint64> ids;
    for (const Borehole& b : boreholes)
        for (const auto& [key, alarm] : m_book.alarmsOf(b))
            ids.push_back(alarm.id);
    if (ids.empty()) {
        if (error)
            *error = QStringLiteral("No alarm of it is in force any more.");
        return 0;
    }
    int done = 0;
    for (const quint64 id : ids)
        if (m_book.acknowledge(id, operatorName, comment, error))
            ++done;
        else if (done == 0)
            return 0; // no name: nothing is acknowledged
    return done;
}

std::optional<AlarmLevel> AlarmEngine::highestLevel(const Borehole& borehole) const
{
    std::optional<AlarmLevel> highest;
    for (const auto& [key, alarm] : m_book.alarmsOf(borehole))
        highest = moreSevere(highest, levelOf(key));
    return highest;
}

std::optional<AlarmLevel> AlarmEngine::highestLevelOfDtu(const QString& dtu) const
{
    auto it = m_dtuHighest.find(dtu);
    return it == m_dtuHighest.end() ? std::nullopt : std::optional<AlarmLevel>(it->second);
}

void AlarmEngine::updateHighest(const Borehole& borehole)
{
    const std::optional<AlarmLevel> highest = highestLevel(borehole);
    if (!store(m_highest, borehole, highest))
        return;
    emit boreholeLevelChanged(borehole, highest);
    if (auto it = m_tracked.find(borehole); it != m_tracked.end())
        updateDtuHighest(it->second.lastDtu);
}

void AlarmEngine::updateEveryDtuHighest()
{
    // A borehole's level may be known before its DTU is (alarms taken back from the journal
    // before the levels are read): each DTU a borehole names now shows what is in force.
    std::set<QString> dtus;
    for (const auto& [borehole, t] : m_tracked)
        dtus.insert(t.lastDtu);
    for (const QString& dtu : dtus)
        updateDtuHighest(dtu);
}

void AlarmEngine::updateDtuHighest(const QString& dtu)
{
    if (dtu.isEmpty())
        return;
    std::optional<AlarmLevel> highest;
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
    // The words of the levels: the severities, then the other kinds.
    std::vector<QString> words;
    if (m_severities)
        for (int s = 0; s < kSeverityCount; ++s)
            words.push_back(severityName(Severity(s)));
    words.insert(words.end(), m_kinds.begin(), m_kinds.end());
    std::vector<LevelState> out;
    out.reserve(m_tracked.size() * words.size());
    for (const auto& [borehole, t] : m_tracked) {
        const size_t first = out.size();
        for (const QString& word : words)
            out.push_back({borehole, word, false});
        for (const auto& [key, alarm] : m_book.alarmsOf(borehole)) {
            const QString word = levelName(key);
            for (size_t i = first; i < out.size(); ++i)
                if (out[i].level == word)
                    out[i].active = true;
        }
    }
    return out;
}

} // namespace kelvor::alarms
