#pragma once

#include <QByteArray>
#include <QString>
#include <QtGlobal>

#include <memory>
#include <vector>

namespace kelvor {

// A message waiting for the broker's acknowledgement.
struct OutboxMessage {
    qint64 id = 0; // increasing in the order the messages were handed over
    QString topic;
    QByteArray payload;
    int qos = 1;
    bool retain = false;
    qint64 createdMs = 0; // UTC, milliseconds since 1970
};

// Messages with ids from first to last, both included.
struct IdRange {
    qint64 first = 0;
    qint64 last = 0;
};

// Where messages wait until the broker has acknowledged them. Messages leave only through
// remove(), which the forwarder calls with the ids the broker acknowledged; everything else
// (a lost link, a broker down for hours, a restart with a persistent outbox) leaves them in
// place to be sent again, oldest first.
class Outbox {
public:
    virtual ~Outbox() = default;

    // Adds messages whose ids are above every id held. False with the reason when they could
    // not be kept; then none of them was.
    virtual bool append(const std::vector<OutboxMessage>& messages, QString* error) = 0;
    // Up to `limit` messages with an id above `afterId`, oldest first, appended to `out`.
    virtual bool read(qint64 afterId, int limit, std::vector<OutboxMessage>* out, QString* error) = 0;
    // Forgets acknowledged messages: every one whose id lies in one of the ranges. The broker
    // acknowledges in the order it received, so a pass's acknowledgements are mostly one range.
    virtual bool remove(const std::vector<IdRange>& ranges, QString* error) = 0;

    virtual qint64 size() const = 0;
    // The highest id ever held, 0 for none: where the next ids continue from.
    virtual qint64 lastId() const = 0;
    // Reads its count and last id again: after a transaction that held its rows was rolled
    // back by the caller.
    virtual bool resync(QString* error) = 0;
    // False when a restart of the station loses what waits.
    virtual bool persistent() const = 0;
    // Messages given up because the outbox was full (the oldest go first).
    virtual qint64 dropped() const = 0;
};

// The outbox for a station without a history database: held in memory, bounded. When full, the
// oldest message is dropped for each new one, so that after a long outage the consumers get the
// latest readings; dropped() counts them.
class MemoryOutbox final : public Outbox {
public:
    static constexpr qint64 kDefaultCapacity = 100000;
    explicit MemoryOutbox(qint64 capacity = kDefaultCapacity);
    ~MemoryOutbox() override;

    bool append(const std::vector<OutboxMessage>& messages, QString* error) override;
    bool read(qint64 afterId, int limit, std::vector<OutboxMessage>* out, QString* error) override;
    bool remove(const std::vector<IdRange>& ranges, QString* error) override;
    qint64 size() const override;
    qint64 lastId() const override { return m_lastId; }
    bool resync(QString*) override { return true; }
    bool persistent() const override { return false; }
    qint64 dropped() const override { return m_dropped; }
    qint64 capacity() const { return m_capacity; }

private:
    struct Held;
    std::unique_ptr<Held> m_held;
    qint64 m_capacity;
    qint64 m_lastId = 0;
    qint64 m_dropped = 0;
};

} // namespace kelvor
