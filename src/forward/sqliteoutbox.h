#pragma once

#include "outbox.h"

#include <QSqlDatabase>
#include <QSqlQuery>

#include <memory>

namespace kelvor {

// The outbox as the table `outbox` of the history database, on a connection it is given (the
// connection stays the caller's: it is neither opened nor closed here):
//   outbox(id INTEGER PRIMARY KEY, topic TEXT, payload BLOB, qos INTEGER, retain INTEGER,
//          created_ms INTEGER)
// Each append() and remove() is one transaction, or part of the one already open on the
// connection (the history store's transaction of the pass), so a pass costs one commit.
class SqliteOutbox final : public Outbox {
public:
    // Creates the table when it is missing and reads what waits. Null with the reason when the
    // connection is not open or the table cannot be made or read.
    static std::unique_ptr<SqliteOutbox> open(const QSqlDatabase& db, QString* error);
    // The statement that creates the table, for the history schema's migrations.
    static QString createTableSql();
    ~SqliteOutbox() override;

    bool append(const std::vector<OutboxMessage>& messages, QString* error) override;
    bool read(qint64 afterId, int limit, std::vector<OutboxMessage>* out, QString* error) override;
    bool remove(const std::vector<IdRange>& ranges, QString* error) override;
    qint64 size() const override { return m_size; }
    qint64 lastId() const override { return m_lastId; }
    bool resync(QString* error) override;
    bool persistent() const override { return true; }
    qint64 dropped() const override { return 0; }

private:
    explicit SqliteOutbox(const QSqlDatabase& db);
    template <typename Work> bool inTransaction(Work work, QString* error);

    QSqlDatabase m_db;
    QSqlQuery m_insert;
    QSqlQuery m_delete;
    QSqlQuery m_select;
    qint64 m_size = 0;
    qint64 m_lastId = 0;
};

} // namespace kelvor
