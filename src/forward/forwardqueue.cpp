#include "forwardqueue.h"

#include "measurement/reportjson.h"

#include <QDateTime>

#include <algorithm>
#include <limits>

namespace kelvor {

ForwardQueue::ForwardQueue(const QString& station, std::unique_ptr<Outbox> outbox, QObject* parent)
    : QObject(parent)
    , m_topics(station)
    , m_outbox(std::move(outbox))
{
    m_lastId = m_outbox->lastId();
    m_flushTimer.setSingleShot(true);
    m_flushTimer.setInterval(0);
    connect(&m_flushTimer, &QTimer::timeout, this, &ForwardQueue::flush);
    m_housekeepingTimer.setInterval(1000);
    connect(&m_housekeepingTimer, &QTimer::timeout, this, &ForwardQueue::housekeeping);
}

ForwardQueue::~ForwardQueue()
{
    stop();
    for (const auto& route : m_routes)
        route->sink->setListener(nullptr);
}

void ForwardQueue::addRoute(std::unique_ptr<Sink> sink)
{
    auto route = std::make_unique<Route>();
    sink->setListener(this);
    route->sink = std::move(sink);
    m_routes.push_back(std::move(route));
}

ForwardQueue::Route* ForwardQueue::routeOf(const Sink& sink) const
{
    for (const auto& route : m_routes) {
        if (route->sink.get() == &sink)
            return route.get();
    }
    return nullptr;
}

bool ForwardQueue::wroteAllStored(const Route& route) const
{
    return m_outbox->size(targetOf(route)) == 0 || route.cursor >= m_outbox->lastId(targetOf(route));
}

std::span<const OutboxMessage> ForwardQueue::rowsOf(const Route& route, const std::vector<OutboxMessage>& rows)
{
    if (m_routes.size() == 1)
        return rows;
    m_rows.clear();
    for (const OutboxMessage& row : rows) {
        if (sameTarget(row.target, targetOf(route)))
            m_rows.push_back(row);
    }
    return m_rows;
}

// ---- what is handed over ----

// Ids rise, and never stay below the clock's milliseconds × 1000: an outbox emptied by
// delivery, or an in-memory one after a restart, still continues above every id published
// before, so consumers that drop repeated ids never drop a new report.
qint64 ForwardQueue::nextId()
{
    m_lastId = nextOutboxId(m_lastId);
    return m_lastId;
}

// One row for each sink; the first row's id is firstId, the payload is the same for all.
void ForwardQueue::queue(qint64 firstId, const QString& topic, const QByteArray& payload)
{
    if (m_requestPass && m_pending.empty())
        m_requestPass();
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    for (size_t i = 0; i < m_routes.size(); ++i)
        m_pending.push_back({i == 0 ? firstId : nextId(), topic, payload, 1, false, now, targetOf(*m_routes[i])});
    // While the outbox cannot store (a history that cannot be written), what waits in memory is
    // bounded like the in-memory outbox; the oldest go, a tenth at a time.
    const qint64 limit = MemoryOutbox::kDefaultCapacity * qint64(m_routes.size());
    if (const qint64 excess = qint64(m_pending.size()) - limit; excess > limit / 10) {
        m_pending.erase(m_pending.begin(), m_pending.begin() + excess);
        m_givenUp += excess;
    }
    scheduleFlush();
}

void ForwardQueue::forwardReport(const ReceivedReport& received, qint64 messageId)
{
    if (m_routes.empty())
        return;
    const qint64 id = nextId();
    queue(id, m_topics.report(received.report.collector, received.report.channel),
          reportJson(messageId ? messageId : id, received));
}

void ForwardQueue::forwardJson(const QString& topic, const QByteArray& json)
{
    if (m_routes.empty())
        return;
    queue(nextId(), topic, json);
}

// ---- once per pass: store, forget, write ----

void ForwardQueue::scheduleFlush()
{
    if (!m_stopping && !m_flushTimer.isActive())
        m_flushTimer.start();
}

void ForwardQueue::flush()
{
    m_flushTimer.stop();
    forgetAcknowledged();
    // A sink that was written everything stored is written what this pass stores from memory
    // rather than read back from the outbox.
    std::vector<char> caughtUp(m_routes.size());
    for (size_t i = 0; i < m_routes.size(); ++i)
        caughtUp[i] = wroteAllStored(*m_routes[i]);
    const std::vector<OutboxMessage> stored = m_requestPass ? std::vector<OutboxMessage>() : storePending();
    for (size_t i = 0; i < m_routes.size(); ++i) {
        Route& route = *m_routes[i];
        if (route.sink->room() <= 0)
            continue;
        if (caughtUp[i] && !stored.empty())
            write(route, rowsOf(route, stored));
        else
            refill(route);
    }
    emitCounts();
}

void ForwardQueue::storeInPasses(std::function<void()> requestPass)
{
    m_requestPass = std::move(requestPass);
    if (m_requestPass && !m_pending.empty())
        m_requestPass();
}

bool ForwardQueue::storeInPass(QString* error)
{
    if (!m_uncommitted.empty()) {
        // The pass these went into was rolled back: they go in again, first.
        if (!m_outbox->resync(error))
            return false;
        m_uncommitted.insert(m_uncommitted.end(), std::make_move_iterator(m_pending.begin()),
                             std::make_move_iterator(m_pending.end()));
        m_pending.swap(m_uncommitted);
        m_uncommitted.clear();
    }
    if (m_pending.empty())
        return true;
    // A sink written all rows before these can be written these from memory once committed.
    for (const auto& route : m_routes)
        route->writtenBeforePass = wroteAllStored(*route);
    QString reason;
    if (!m_outbox->append(m_pending, error ? error : &reason)) {
        setStoreError(error ? *error : reason);
        return false;
    }
    m_uncommitted.swap(m_pending);
    m_pending.clear();
    return true;
}

void ForwardQueue::passCommitted()
{
    if (m_uncommitted.empty())
        return;
    std::vector<OutboxMessage> stored;
    stored.swap(m_uncommitted);
    setStoreError({});
    for (const auto& route : m_routes) {
        if (route->sink->room() <= 0)
            continue;
        const std::span<const OutboxMessage> rows = rowsOf(*route, stored);
        if (route->writtenBeforePass && !rows.empty() && route->cursor < rows.front().id)
            write(*route, rows);
        else
            refill(*route);
    }
    emitCounts();
}

bool ForwardQueue::moveOutbox(std::unique_ptr<Outbox> outbox, std::function<void()> requestPass)
{
    if (m_requestPass)
        return false; // stores in passes already
    forgetAcknowledged();
    for (const auto& route : m_routes) {
        if (!route->acknowledged.empty())
            return false;
    }
    std::vector<OutboxMessage> held;
    for (const auto& route : m_routes) {
        QString error;
        if (!m_outbox->read(targetOf(*route), 0, std::numeric_limits<int>::max(), &held, &error)) {
            setStoreError(error);
            return false;
        }
    }
    if (m_routes.size() > 1) // in the order they were handed over
        std::sort(held.begin(), held.end(), [](const OutboxMessage& a, const OutboxMessage& b) { return a.id < b.id; });
    held.insert(held.end(), std::make_move_iterator(m_pending.begin()), std::make_move_iterator(m_pending.end()));
    m_pending.clear();
    // The new outbox may hold older messages of an earlier run: writing starts again from its
    // first message, which also keeps every borehole's messages in order.
    for (const auto& route : m_routes) {
        route->written.clear();
        route->rangeContinues = false;
        route->cursor = 0;
        ++route->links;
        route->sink->rewind();
    }
    m_outbox = std::move(outbox);
    m_lastId = std::max(m_lastId, m_outbox->lastId());
    if (!held.empty() && held.front().id <= m_outbox->lastId()) {
        for (OutboxMessage& message : held) // a clock set back: ids must rise past the outbox's
            message.id = nextId();
    }
    m_pending = std::move(held);
    storeInPasses(std::move(requestPass));
    scheduleFlush();
    return true;
}

std::vector<OutboxMessage> ForwardQueue::storePending()
{
    std::vector<OutboxMessage> stored;
    if (m_pending.empty())
        return stored;
    QString error;
    if (m_outbox->append(m_pending, &error)) {
        stored.swap(m_pending);
        setStoreError({});
        return stored;
    }
    setStoreError(error); // kept for the next try: the housekeeping timer retries
    return stored;
}

void ForwardQueue::forgetAcknowledged()
{
    for (const auto& route : m_routes)
        forgetAcknowledged(*route);
}

void ForwardQueue::forgetAcknowledged(Route& route)
{
    if (route.acknowledged.empty())
        return;
    QString error;
    if (m_outbox->remove(targetOf(route), route.acknowledged, &error)) {
        route.acknowledged.clear();
        route.rangeContinues = false;
    } else {
        setStoreError(error);
    }
}

void ForwardQueue::refill(Route& route)
{
    const int room = route.sink->room();
    if (room <= 0)
        return;
    m_batch.clear();
    QString error;
    if (!m_outbox->read(targetOf(route), route.cursor, room, &m_batch, &error)) {
        setStoreError(error);
        return;
    }
    write(route, m_batch);
}

// Writes messages that follow the route's cursor in the outbox, as many as the sink has room
// for; the rest are read from the outbox when acknowledgements make room.
void ForwardQueue::write(Route& route, std::span<const OutboxMessage> messages)
{
    const auto count = std::min<size_t>(messages.size(), size_t(std::max(0, route.sink->room())));
    if (count == 0)
        return;
    const std::span<const OutboxMessage> batch = messages.first(count);
    // Recorded before the sink sees them: it may report some of them at once.
    for (const OutboxMessage& message : batch)
        route.written.push_back({message.id, false});
    const quint64 link = route.links;
    const auto taken = size_t(std::clamp(route.sink->write(batch), 0, int(count)));
    if (route.links != link)
        return; // the link went while writing: it starts again from the oldest on the next one
    // What it did not take lies at the back, unacknowledged: it is read again later.
    route.written.erase(route.written.end() - qsizetype(count - taken), route.written.end());
    if (taken > 0)
        route.cursor = batch[taken - 1].id;
}

ForwardQueue::Route::Written* ForwardQueue::findWritten(Route& route, qint64 id)
{
    if (route.written.empty())
        return nullptr;
    if (route.written.front().id == id) // acknowledged in the order written, mostly
        return &route.written.front();
    const auto it = std::lower_bound(route.written.begin(), route.written.end(), id,
                                     [](const Route::Written& w, qint64 value) { return w.id < value; });
    return it != route.written.end() && it->id == id ? &*it : nullptr;
}

// The acknowledged run at the front of what was written joins the ranges to forget
// (consecutive messages written are consecutive among the target's rows).
void ForwardQueue::popAcknowledged(Route& route)
{
    while (!route.written.empty() && route.written.front().acknowledged) {
        const qint64 id = route.written.front().id;
        if (route.rangeContinues && !route.acknowledged.empty())
            route.acknowledged.back().last = id;
        else
            route.acknowledged.push_back({id, id});
        route.rangeContinues = true;
        route.written.pop_front();
    }
}

// ---- what the sinks report ----

void ForwardQueue::linkUp(Sink& sink)
{
    Route* route = routeOf(sink);
    if (!route)
        return;
    forgetAcknowledged(*route); // so that nothing acknowledged before is written again
    refill(*route);
}

void ForwardQueue::linkDown(Sink& sink)
{
    Route* route = routeOf(sink);
    if (!route)
        return;
    // Acknowledged out of order behind one that never was: forgotten one by one.
    for (const Route::Written& written : route->written) {
        if (written.acknowledged)
            route->acknowledged.push_back({written.id, written.id});
    }
    route->written.clear();
    route->rangeContinues = false;
    route->cursor = 0;
    ++route->links;
    if (m_stopping)
        forgetAcknowledged(*route); // before the sink says it is down
    else
        scheduleFlush(); // forget what was acknowledged before the link went
}

void ForwardQueue::acknowledged(Sink& sink, qint64 id)
{
    Route* route = routeOf(sink);
    Route::Written* written = route ? findWritten(*route, id) : nullptr;
    if (!written || written->acknowledged)
        return;
    written->acknowledged = true;
    ++route->published;
    popAcknowledged(*route);
    scheduleFlush();
}

void ForwardQueue::refused(Sink& sink, const OutboxMessage& message, const QString& reason)
{
    Route* route = routeOf(sink);
    Route::Written* written = route ? findWritten(*route, message.id) : nullptr;
    if (!written || written->acknowledged)
        return;
    written->acknowledged = true;
    popAcknowledged(*route);
    ++m_givenUp;
    setStoreError(QStringLiteral("outbox: message %1 on %2 given up: %3").arg(message.id).arg(message.topic, reason));
    scheduleFlush();
}

// ---- start and stop ----

void ForwardQueue::start()
{
    m_housekeepingTimer.start();
    for (const auto& route : m_routes)
        route->sink->start();
}

void ForwardQueue::housekeeping()
{
    bool retry = !m_pending.empty(); // the outbox failed before: try again
    for (const auto& route : m_routes)
        retry = retry || !route->acknowledged.empty();
    if (retry)
        scheduleFlush();
}

void ForwardQueue::stop(int timeoutMs)
{
    m_stopping = true;
    m_flushTimer.stop();
    m_housekeepingTimer.stop();
    storePending();
    for (const auto& route : m_routes)
        route->sink->stop(timeoutMs);
    forgetAcknowledged();
    emitCounts();
    m_stopping = false;
}

// ---- what the station sees ----

qint64 ForwardQueue::outboxSize(const Sink& sink) const
{
    // The uncommitted are in the outbox's count.
    qint64 pending = qint64(m_pending.size());
    if (m_routes.size() > 1)
        pending = std::count_if(m_pending.begin(), m_pending.end(),
                                [&](const OutboxMessage& m) { return sameTarget(m.target, sink.target()); });
    return m_outbox->size(sink.target()) + pending;
}

qint64 ForwardQueue::outboxSize() const
{
    // The table may hold the rows of other writers' targets too (the alarm program's).
    qint64 stored = 0;
    for (const auto& route : m_routes)
        stored += m_outbox->size(targetOf(*route));
    return stored + qint64(m_pending.size());
}

qint64 ForwardQueue::publishedTotal(const Sink& sink) const
{
    const Route* route = routeOf(sink);
    return route ? route->published : 0;
}

qint64 ForwardQueue::publishedTotal() const
{
    qint64 total = 0;
    for (const auto& route : m_routes)
        total += route->published;
    return total;
}

qint64 ForwardQueue::droppedTotal() const
{
    return m_outbox->dropped() + m_givenUp;
}

QString ForwardQueue::statusText(const Sink& sink) const
{
    QString text = sink.linkText();
    text += QStringLiteral("; %1 waiting, %2 published").arg(outboxSize(sink)).arg(publishedTotal(sink));
    if (!m_outbox->persistent())
        text += QStringLiteral("; outbox in memory: a restart loses what waits");
    if (const qint64 dropped = droppedTotal(); dropped > 0)
        text += QStringLiteral("; %1 dropped").arg(dropped);
    if (!m_storeError.isEmpty())
        text += QStringLiteral("; %1").arg(m_storeError);
    return text;
}

void ForwardQueue::setStoreError(const QString& error)
{
    if (error == m_storeError)
        return;
    m_storeError = error;
    emit storeErrorChanged(error);
}

void ForwardQueue::emitCounts()
{
    for (const auto& route : m_routes) {
        if (const qint64 size = outboxSize(*route->sink); size != route->shownSize) {
            route->shownSize = size;
            emit outboxSizeChanged(targetOf(*route), size);
        }
        if (route->published != route->shownPublished) {
            route->shownPublished = route->published;
            emit publishedTotalChanged(targetOf(*route), route->published);
        }
    }
    if (const qint64 dropped = droppedTotal(); dropped != m_shownDropped) {
        m_shownDropped = dropped;
        emit droppedTotalChanged(dropped);
    }
}

} // namespace kelvor
