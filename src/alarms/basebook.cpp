/*
 * Keeps each borehole's base and chain from two sources: alarms.json's entries, set with
 * setLevels, and the bases stored in the history. storeBase records an operator's change in one of
 * two ways. With a store, it queues the change in m_waiting and asks for a pass; the pass hook
 * writes the queue, and the commit moves the written part into m_stored. Without a store, it
 * writes the file at once. poll reads the table again when the file's data version moves, and
 * takeStored puts what it read in force, so every change to a borehole's base or chain emits
 * setupChanged.
 */
#include "basebook.h"

#include "history/historystore.h"
#include "platform/isotime.h"
#include "platform/printable.h"

#include <QPointer>

#include <set>

namespace kelvor::alarms {

using analysis::Borehole;

BaseBook::BaseBook(const analysis::ReadingSource& source, Clock clock, std::function<void(const QString&)> log,
                   QObject* parent)
    : BaseKeeper(parent)
    , m_source(source)
    , m_clock(std::move(clock))
    , m_log(std::move(log))
{
    m_poll.setInterval(kPollMs);
    connect(&m_poll, &QTimer::timeout, this, &BaseBook::poll);
}

BaseBook::~BaseBook() = default;

void BaseBook::useStore(HistoryStore& store, const QString& path)
{
    m_store = &store;
    m_path = path;
    // The QPointer lets a pass that runs after the book is gone succeed without writing anything;
    // otherwise every waiting change is written inside that pass.
    m_store->addPassHook([self = QPointer<BaseBook>(this)](QSqlDatabase& db, QString* error) {
        return !self || self->writeWaiting(db, error);
    });
    connect(m_store, &HistoryStore::passCommitted, this, [this] {
        // In the file now: as the next look at the table will find them.
        const auto written = m_waiting.begin() + static_cast<std::ptrdiff_t>(m_inPass);
        for (auto it = m_waiting.begin(); it != written; ++it) {
            if (it->change.baseMs)
                m_stored[it->borehole] = *it->change.baseMs;
            else
                m_stored.erase(it->borehole);
        }
        // Only the first m_inPass changes were in the committed pass; changes queued after
        // writeWaiting ran stay for the next pass. Resetting to zero makes a commit without a hook
        // run move nothing.
        m_waiting.erase(m_waiting.begin(), written);
        m_inPass = 0;
    });
    // Reads the table once now, so stored bases are in force before the first tick.
    poll();
    // The timer starts only here, so the command line's useFile never polls.
    m_poll.start();
}

bool BaseBook::useFile(const QString& path, QString* error)
{
    m_path = path;
    std::map<Borehole, qint64> stored;
    // On failure m_stored keeps its contents and nothing is emitted.
    if (!readStored(stored, error))
        return false;
    takeStored(std::move(stored));
    return true;
}

void BaseBook::setLevels(const LevelsFile& levels)
{
    std::map<Borehole, BoreholeLevels> next;
    for (const BoreholeLevels& b : levels.boreholes)
        next.emplace(b.borehole, b);
    std::set<Borehole> changed;
    for (const auto& [borehole, b] : next) {
        auto old = m_levels.find(borehole);
        // Only base and chain count: a borehole whose alarms.json entry changed nothing but its
        // limits is not told.
        if (old == m_levels.end() || old->second.baseMs != b.baseMs || old->second.chain != b.chain)
            changed.insert(borehole);
    }
    // A borehole dropped from alarms.json is told only if it had a base or a chain other than the
    // default, since dropping neither leaves its setup unchanged.
    for (const auto& [borehole, b] : m_levels)
        if (!next.contains(borehole) && (b.baseMs || b.chain != analysis::ChainOptions{}))
            changed.insert(borehole);
    m_levels = std::move(next);
    for (const Borehole& b : changed)
        emit setupChanged(b);
}

std::optional<qint64> BaseBook::storedOf(const Borehole& borehole) const
{
    // What waits to be written is in force already: the newest change of the borehole.
    for (auto it = m_waiting.rbegin(); it != m_waiting.rend(); ++it)
        if (it->borehole == borehole)
            return it->change.baseMs;
    auto it = m_stored.find(borehole);
    return it == m_stored.end() ? std::nullopt : std::optional<qint64>(it->second);
}

analysis::BoreholeSetup BaseBook::setupOf(const Borehole& borehole) const
{
    analysis::BoreholeSetup setup;
    if (auto it = m_levels.find(borehole); it != m_levels.end()) {
        setup.levelsBaseMs = it->second.baseMs;
        setup.chain = it->second.chain;
    }
    setup.storedBaseMs = storedOf(borehole);
    return setup;
}

bool BaseBook::storeBase(const Borehole& borehole, std::optional<qint64> baseMs, const QString& operatorName,
                         QString* error)
{
    auto refuse = [error](const QString& reason) {
        if (error)
            *error = reason;
        return false;
    };
    const QString name = operatorName.trimmed();
    if (name.isEmpty())
        return refuse(tr("Give the name of the operator who sets the base."));
    if (!m_store && m_path.isEmpty())
        return refuse(tr("The station keeps no history: a base cannot be stored."));
    // Before and after differ only in the stored base. When alarms.json names a base, both texts
    // may therefore name the same base.
    const analysis::BaseInForce before = analysis::baseInForce(m_source, borehole, setupOf(borehole));
    analysis::BoreholeSetup next = setupOf(borehole);
    next.storedBaseMs = baseMs;
    const analysis::BaseInForce after = analysis::baseInForce(m_source, borehole, next);
    BaseChange change{borehole.collector, borehole.channel, baseMs, m_clock().toMSecsSinceEpoch(), name,
                      QStringLiteral("old base %1, new base %2").arg(analysis::baseText(before), analysis::baseText(after)),
                      QString()};
    // The change is in force at once, because storedOf reads m_waiting first. True is returned
    // once it is queued, before any pass has written it.
    if (m_store) {
        m_waiting.push_back({borehole, change});
        m_store->requestPass();
    } else {
        // m_stored follows only a successful write, so a failed write leaves the book as it was.
        if (!storeBaseChange(m_path, change, error))
            return false;
        if (baseMs)
            m_stored[borehole] = *baseMs;
        else
            m_stored.erase(borehole);
    }
    if (m_log)
        m_log(QStringLiteral("base: %1 of %2 %3 by %4: %5")
                  .arg(baseChangeEvent(change), printable(borehole.collector), printable(borehole.channel), printable(name),
                       change.comment));
    emit setupChanged(borehole);
    return true;
}

// Stops at the first change that cannot be written and leaves m_inPass as it was, so the whole
// queue is offered again with the next pass.
bool BaseBook::writeWaiting(QSqlDatabase& db, QString* error)
{
    for (const Pending& p : m_waiting)
        if (!writeBaseChange(db, p.change, error))
            return false;
    m_inPass = m_waiting.size();
    return true;
}

bool BaseBook::readStored(std::map<Borehole, qint64>& stored, QString* error)
{
    if (!m_reader.isOpen() && !m_reader.open(m_path)) {
        if (error)
            *error = m_reader.error();
        return false;
    }
    const std::optional<std::vector<StoredBase>> rows = m_reader.storedBases();
    if (!rows) {
        if (error)
            *error = m_reader.error();
        return false;
    }
    for (const StoredBase& row : *rows)
        stored.emplace(Borehole{row.collector, row.channel}, row.baseMs);
    return true;
}

void BaseBook::poll()
{
    // The reader is opened on the first look that can and then stays open.
    if (m_path.isEmpty() || (!m_reader.isOpen() && !m_reader.open(m_path)))
        return; // no history to read yet: the next look tries again
    // A look at one number while nobody else wrote the file; taken before the table is read,
    // so that a change committed meanwhile is read with the next look.
    const std::optional<qint64> version = m_reader.dataVersion();
    // A version equal to the last one read skips the read. When no version can be had, the table
    // is read on every tick.
    if (version && version == m_dataVersion)
        return;
    std::map<Borehole, qint64> stored;
    if (!readStored(stored, nullptr))
        return; // the history cannot be read now: the bases in force stay
    // The version is kept only after a successful read, so a failed read is tried again on the
    // next tick.
    m_dataVersion = version;
    takeStored(std::move(stored));
}

void BaseBook::takeStored(std::map<Borehole, qint64> stored)
{
    // Takes the union of old and new keys, so boreholes gone from the table are compared too.
    std::set<Borehole> touched;
    for (const auto& [b, ms] : stored)
        touched.insert(b);
    for (const auto& [b, ms] : m_stored)
        touched.insert(b);
    // storedOf prefers queued changes, so a borehole whose own change has just reached the table
    // is not told twice.
    std::vector<std::pair<Borehole, std::optional<qint64>>> before;
    for (const Borehole& b : touched)
        before.emplace_back(b, storedOf(b));
    m_stored = std::move(stored);
    for (const auto& [b, was] : before) {
        const std::optional<qint64> now = storedOf(b);
        if (now == was)
            continue;
        if (m_log)
            m_log(QStringLiteral("base: stored base of %1 %2: %3")
                      .arg(printable(b.collector), printable(b.channel),
                           now ? isoTime(*now, IsoZone::Local, IsoPrecision::MillisecondsWhenAny) : QStringLiteral("none")));
        emit setupChanged(b);
    }
}

} // namespace kelvor::alarms
