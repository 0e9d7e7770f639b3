#pragma once

#include <QByteArray>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

namespace kelvor::web {

// The live events (Server-Sent Events) between the station's thread, which publishes, and the
// streams of the server's threads, which wait for them. Publishing takes a lock for the time
// of a push: the station's thread never waits for a client. A stream that falls more than
// kKept events behind skips to the oldest kept.
class EventHub {
public:
    static constexpr size_t kKept = 4096;

    explicit EventHub(int maxClients) : m_maxClients(maxClients) {}

    // "event: TYPE\ndata: JSON\n\n" to every stream.
    void publish(const QByteArray& type, const QByteArray& json);
    // Ends every stream and refuses new ones.
    void close();

    // A stream begins: false when maxClients streams are open (or the hub is closed). Its
    // cursor starts at the next event.
    bool join(quint64* cursor);
    void leave();
    int clients() const;

    // The text of the events after the cursor, which moves past them; empty when none came
    // within the wait; nothing once the hub is closed.
    std::optional<QByteArray> wait(quint64* cursor, std::chrono::milliseconds timeout);

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_arrived;
    std::deque<QByteArray> m_events; // event m_first + i
    quint64 m_first = 0;
    int m_clients = 0;
    const int m_maxClients;
    bool m_closed = false;
};

} // namespace kelvor::web
