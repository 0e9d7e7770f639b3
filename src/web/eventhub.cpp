/*
 * Buffers formatted Server-Sent Events in a bounded deque numbered from m_first, so each stream's
 * cursor is an absolute event number. publish appends and wakes the waiting streams, and wait
 * returns everything from the cursor on. close wakes every waiter so each one ends.
 */
#include "eventhub.h"

namespace kelvor::web {

void EventHub::publish(const QByteArray& type, const QByteArray& json)
{
    // The text is built before the lock is taken, so the lock covers only the push.
    QByteArray text = "event: " + type + "\ndata: " + json + "\n\n";
    {
        std::lock_guard lock(m_mutex);
        if (m_closed)
            return;
        m_events.push_back(std::move(text));
        // When the oldest event is dropped, m_first moves up by one, so every kept event keeps its
        // number.
        if (m_events.size() > kKept) {
            m_events.pop_front();
            ++m_first;
        }
    }
    m_arrived.notify_all();
}

void EventHub::close()
{
    {
        std::lock_guard lock(m_mutex);
        m_closed = true;
    }
    m_arrived.notify_all();
}

bool EventHub::join(quint64* cursor)
{
    std::lock_guard lock(m_mutex);
    if (m_closed || m_clients >= m_maxClients)
        return false;
    ++m_clients;
    *cursor = m_first + m_events.size();
    return true;
}

void EventHub::leave()
{
    std::lock_guard lock(m_mutex);
    --m_clients;
}

int EventHub::clients() const
{
    std::lock_guard lock(m_mutex);
    return m_clients;
}

std::optional<QByteArray> EventHub::wait(quint64* cursor, std::chrono::milliseconds timeout)
{
    std::unique_lock lock(m_mutex);
    const auto end = [&] { return m_first + m_events.size(); };
    // The predicate guards against spurious wakeups. On a timeout with nothing new, the loop below
    // adds nothing and an empty text comes back.
    m_arrived.wait_for(lock, timeout, [&] { return m_closed || *cursor < end(); });
    if (m_closed)
        return std::nullopt;
    QByteArray text;
    // Events behind m_first were dropped; for example, with m_first 5000 a cursor at 4000 skips to
    // 5000.
    if (*cursor < m_first)
        *cursor = m_first;
    for (; *cursor < end(); ++*cursor)
        text += m_events[size_t(*cursor - m_first)];
    return text;
}

} // namespace kelvor::web
