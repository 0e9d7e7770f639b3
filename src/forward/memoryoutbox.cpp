/*
 * Holds outbox rows in memory, in a map keyed by id, so reads and removals go oldest first.
 * Append, read and remove always return true and never set their error text. Each append past the
 * capacity drops the oldest row and counts it as dropped.
 */
#include "outbox.h"

#include <algorithm>
#include <map>

namespace kelvor {

struct MemoryOutbox::Held {
    std::map<qint64, OutboxMessage> messages; // by id: oldest first
};

// A capacity below 1 becomes 1, so the newest row is always kept.
MemoryOutbox::MemoryOutbox(qint64 capacity)
    : m_held(std::make_unique<Held>())
    , m_capacity(std::max<qint64>(1, capacity))
{
}

MemoryOutbox::~MemoryOutbox() = default;

bool MemoryOutbox::append(const std::vector<OutboxMessage>& messages, QString*)
{
    auto& held = m_held->messages;
    for (const OutboxMessage& m : messages) {
        // The end hint is cheap while ids rise; a row whose id is already held is not replaced.
        held.emplace_hint(held.end(), m.id, m);
        m_lastId = std::max(m_lastId, m.id);
        if (qint64(held.size()) > m_capacity) {
            held.erase(held.begin());
            ++m_dropped;
        }
    }
    return true;
}

bool MemoryOutbox::read(qint64 afterId, int limit, std::vector<OutboxMessage>* out, QString*)
{
    const auto& held = m_held->messages;
    for (auto it = held.upper_bound(afterId); it != held.end() && limit > 0; ++it, --limit)
        out->push_back(it->second);
    return true;
}

bool MemoryOutbox::remove(const std::vector<IdRange>& ranges, QString*)
{
    auto& held = m_held->messages;
    for (const IdRange& range : ranges)
        held.erase(held.lower_bound(range.first), held.upper_bound(range.last));
    return true;
}

qint64 MemoryOutbox::size() const
{
    return qint64(m_held->messages.size());
}

} // namespace kelvor
