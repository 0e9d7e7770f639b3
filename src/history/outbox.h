#pragma once

#include <QByteArray>
#include <QHash>
#include <QString>
#include <QtGlobal>

#include <map>
#include <memory>
#include <vector>

namespace kelvor {

// One message waiting for one target's acknowledgement. A message handed to several targets
// is one row for each, every row with an id of its own.
struct OutboxMessage {
    qint64 id = 0; // increasing in the order the messages were handed over, across targets
    QString topic;
    QByteArray payload;
    int qos = 1;
    bool retain = false;
    qint64 createdMs = 0; // UTC, milliseconds since 1970
    QString target;       // what it waits for: a forwarding sink ("mqtt"), the alarm program
};

// The next id for a row of an outbox: one rising sequence for the whole process, so that the
// writers that share the history's outbox table (forwarding, the alarm program's events)
// never pick the same id. Above `above` (the highest id an outbox holds) and never below the
// clock's milliseconds × 1000, so that ids also rise across restarts. (They stay below 2^53,
// exact as JSON numbers, for another two centuries.)
qint64 nextOutboxId(qint64 above = 0);

// Whether two rows are for the same target: rows made for one sink share its string, so
// this is mostly a pointer comparison.
inline bool sameTarget(const QString& a, const QString& b)
{
    return (a.constData() == b.constData() && a.size() == b.size()) || a == b;
}

// Messages with ids from first to last, both included.
struct IdRange {
    qint64 first = 0;
    qint64 last = 0;
};

// Where messages wait until their target has acknowledged them, keyed by target. Messages
// leave only through remove(), which their writer calls with the ids a target acknowledged
// (forwarding's queue; the alarm program's, once the program ran); everything else (a lost
// link, a broker down for hours, a restart with a persistent outbox) leaves them in place to
// be sent again, oldest first.
class Outbox {
public:
    virtual ~Outbox() = default;

    // Adds messages, each for its target, whose ids are above every id its target holds and
    // held by no other target (ids from nextOutboxId()). False with the reason when they could
    // not be kept; then none of them was.
    virtual bool append(const std::vector<OutboxMessage>& messages, QString* error) = 0;
    // Up to `limit` of the target's messages with an id above `afterId`, oldest first,
    // appended to `out`.
    virtual bool read(const QString& target, qint64 afterId, int limit, std::vector<OutboxMessage>* out,
                      QString* error) = 0;
    // Forgets the target's acknowledged messages: every one whose id lies in one of the
    // ranges. A target acknowledges in the order it received, so a pass's acknowledgements
    // are mostly one range.
    virtual bool remove(const QString& target, const std::vector<IdRange>& ranges, QString* error) = 0;

    // Messages held, for every target or for one.
    virtual qint64 size() const = 0;
    virtual qint64 size(const QString& target) const = 0;
    // The highest id ever held (of every target, or of one), 0 for none: where the next ids
    // continue from.
    virtual qint64 lastId() const = 0;
    virtual qint64 lastId(const QString& target) const = 0;
    // Reads its counts and last ids again: after a transaction that held its rows was rolled
    // back by the caller.
    virtual bool resync(QString* error) = 0;
    // False when a restart of the station loses what waits.
    virtual bool persistent() const = 0;
    // Messages given up because the outbox was full (the oldest go first), for any target.
    virtual qint64 dropped() const = 0;
};

// The outbox for a station without a history database: held in memory, bounded for each
// target. When full, the target's oldest message is dropped for each new one, so that after a
// long outage the consumers get the latest readings; dropped() counts them.
class MemoryOutbox final : public Outbox {
public:
    static constexpr qint64 kDefaultCapacity = 100000;
    explicit MemoryOutbox(qint64 capacity = kDefaultCapacity);
    ~MemoryOutbox() override;

    bool append(const std::vector<OutboxMessage>& messages, QString* error) override;
    bool read(const QString& target, qint64 afterId, int limit, std::vector<OutboxMessage>* out, QString* error) override;
    bool remove(const QString& target, const std::vector<IdRange>& ranges, QString* error) override;
    qint64 size() const override;
    qint64 size(const QString& target) const override;
    qint64 lastId() const override { return m_lastId; }
    qint64 lastId(const QString& target) const override;
    bool resync(QString*) override { return true; }
    bool persistent() const override { return false; }
    qint64 dropped() const override { return m_dropped; }
    qint64 capacity() const { return m_capacity; }

private:
    // A message as held: its id is the key, its target the map's (and small nodes stay in
    // the allocator's fast bins).
    struct Stored {
        QString topic;
        QByteArray payload;
        qint64 createdMs = 0;
        int qos = 1;
        bool retain = false;
    };
    struct Held {
        std::map<qint64, Stored> messages; // by id: oldest first
        qint64 lastId = 0;
    };
    QHash<QString, Held> m_held; // by target
    qint64 m_capacity;
    qint64 m_lastId = 0;
    qint64 m_dropped = 0;
};

} // namespace kelvor
