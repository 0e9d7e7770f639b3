#pragma once

#include "outbox.h"

#include <QHash>
#include <QSqlDatabase>
#include <QSqlQuery>

#include <memory>

namespace kelvor {

// The outbox as the table `outbox` of the history database, on a connection it is given (the
// connection stays the caller's: it is neither opened nor closed here). The table is the
// history schema's, made and migrated with the history's other tables:
//   outbox(id INTEGER PRIMARY KEY, topic TEXT, payload BLOB, qos INTEGER, retain INTEGER,
//          created_ms INTEGER, target TEXT)
// Each append() and remove() is one transaction, or part of the one already open on the
// connection (the history store's transaction of the pass), so a pass costs one commit.
// Several writers may share the table, each with an outbox of its own for its own targets
// (forwarding's sinks, the alarm program): a target's count is right in the outbox that
// writes it, and ids from nextOutboxId() never meet.
class SqliteOutbox final : public Outbox {
public:
    // Reads what waits. Null with the reason when the connection is not open or the table
    // cannot be read (a database without the history's schema).
    static std::unique_ptr<SqliteOutbox> open(const QSqlDatabase& db, QString* error);
    ~SqliteOutbox() override;

    bool append(const std::vector<OutboxMessage>& messages, QString* error) override;
    bool read(const QString& target, qint64 afterId, int limit, std::vector<OutboxMessage>* out, QString* error) override;
    bool remove(const QString& target, const std::vector<IdRange>& ranges, QString* error) override;
    qint64 size() const override;
    qint64 size(const QString& target) const override { return m_targets.value(target).size; }
    qint64 lastId() const override { return m_lastId; }
    qint64 lastId(const QString& target) const override { return m_targets.value(target).lastId; }
    bool resync(QString* error) override;
    bool persistent() const override { return true; }
    qint64 dropped() const override { return 0; }

private:
    struct Counts {
        qint64 size = 0;
        qint64 lastId = 0;
    };

    explicit SqliteOutbox(const QSqlDatabase& db);
    template <typename Work> bool inTransaction(Work work, QString* error);

    QSqlDatabase m_db;
    QSqlQuery m_insert;
    QSqlQuery m_delete;
    QSqlQuery m_select;
    QHash<QString, Counts> m_targets;
    qint64 m_lastId = 0;
};

} // namespace kelvor
