/*
 * Keeps each target's waiting messages in an id-ordered map inside a hash keyed by target, so
 * read() walks forward from an id and remove() erases id ranges. append() caps each target at the
 * capacity by dropping its oldest message and counting the drop. Nothing here can fail: every
 * method returns true and leaves the error untouched.
 */
#include "outbox.h"

#include <algorithm>
#include <tuple>
#include <utility>

namespace kelvor {

// Clamped to at least 1 (0 or a negative value gives 1), so a target always keeps its newest
// message.
MemoryOutbox::MemoryOutbox(qint64 capacity)
    : m_capacity(std::max<qint64>(1, capacity))
{
}

MemoryOutbox::~MemoryOutbox() = default;

bool MemoryOutbox::append(const std::vector<OutboxMessage>& messages, QString*)
{
    Held* held = nullptr;
    const QString* heldTarget = nullptr;
    for (const OutboxMessage& m : messages) {
        // Looks the target up again only when it changes; sameTarget() usually settles this with a
        // pointer comparison.
        if (!heldTarget || !sameTarget(*heldTarget, m.target)) { // a pass's messages are mostly one target's
            held = &m_held[m.target];
            heldTarget = &m.target;
        }
        // Ids rise, so the end is the right hint; a key already held is left as it was.
        held->messages.emplace_hint(held->messages.end(), std::piecewise_construct, std::forward_as_tuple(m.id),
                                    std::forward_as_tuple(Stored{m.topic, m.payload, m.createdMs, m.qos, m.retain}));
        held->lastId = std::max(held->lastId, m.id);
        m_lastId = std::max(m_lastId, m.id);
        // With capacity 2 and ids 5 and 6 held, appending 7 erases 5 and raises dropped() by one.
        if (qint64(held->messages.size()) > m_capacity) {
            held->messages.erase(held->messages.begin());
            ++m_dropped;
        }
    }
    return true;
}

bool MemoryOutbox::read(const QString& target, qint64 afterId, int limit, std::vector<OutboxMessage>* out, QString*)
{
    const auto found = m_held.constFind(target);
    if (found == m_held.constEnd())
        return true;
    const auto& messages = found->messages;
    // upper_bound skips afterId itself; afterId 0 starts at the oldest message, and a limit of 0
    // or less reads none.
    for (auto it = messages.upper_bound(afterId); it != messages.end() && limit > 0; ++it, --limit) {
        const Stored& m = it->second;
        out->push_back(OutboxMessage{it->first, m.topic, m.payload, m.qos, m.retain, m.createdMs, found.key()});
    }
    return true;
}

bool MemoryOutbox::remove(const QString& target, const std::vector<IdRange>& ranges, QString*)
{
    const auto found = m_held.find(target);
    if (found == m_held.end())
        return true;
    auto& messages = found->messages;
    for (const IdRange& range : ranges)
        messages.erase(messages.lower_bound(range.first), messages.upper_bound(range.last));
    return true;
}

qint64 MemoryOutbox::size() const
{
    qint64 total = 0;
    for (const Held& held : m_held)
        total += qint64(held.messages.size());
    return total;
}

qint64 MemoryOutbox::size(const QString& target) const
{
    const auto found = m_held.constFind(target);
    return found == m_held.constEnd() ? 0 : qint64(found->messages.size());
}

qint64 MemoryOutbox::lastId(const QString& target) const
{
    const auto found = m_held.constFind(target);
    // remove() never lowers lastId, so ids continue from it even after every message has been
    // acknowledged.
    return found == m_held.constEnd() ? 0 : found->lastId;
}

} // namespace kelvor
