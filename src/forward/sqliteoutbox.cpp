/*
 * Keeps the outbox in an SQLite table on a connection the caller owns. open() creates the table,
 * loads its count and highest id through resync(), and then prepares the insert, range-delete and
 * paged-select statements that every later call reuses. append() and remove() each run inside a
 * named savepoint, so a failure undoes only that call's rows, and they update the cached size and
 * last id only after the savepoint is released. read() pages by id and also refreshes the cached
 * size when a read from the start returns the whole table.
 */
#include "sqliteoutbox.h"

#include <QSqlError>
#include <QVariant>

#include <algorithm>

namespace kelvor {

namespace {

QString failure(const QSqlQuery& query, const char* what)
{
    // Every reason starts with "outbox:" and the step that failed, followed by the driver's text.
    return QStringLiteral("outbox: %1: %2").arg(QLatin1StringView(what), query.lastError().text());
}

// Runs a statement that returns one number (0 when it returns NULL).
bool scalar(const QSqlDatabase& db, const QString& sql, qint64* value, QString* error)
{
    QSqlQuery query(db);
    // A statement that yields no row is treated as a failure, the same as one that does not run.
    if (!query.exec(sql) || !query.next()) {
        *error = failure(query, "cannot read the table");
        return false;
    }
    *value = query.value(0).toLongLong();
    return true;
}

} // namespace

QString SqliteOutbox::createTableSql()
{
    return QStringLiteral("CREATE TABLE IF NOT EXISTS outbox (id INTEGER PRIMARY KEY, topic TEXT NOT NULL, "
                          "payload BLOB NOT NULL, qos INTEGER NOT NULL, retain INTEGER NOT NULL, "
                          "created_ms INTEGER NOT NULL)");
}

SqliteOutbox::SqliteOutbox(const QSqlDatabase& db)
    : m_db(db)
    , m_insert(db)
    , m_delete(db)
    , m_select(db)
{
}

SqliteOutbox::~SqliteOutbox() = default;

std::unique_ptr<SqliteOutbox> SqliteOutbox::open(const QSqlDatabase& db, QString* error)
{
    QString reason;
    // A null error pointer is redirected to a local string, so the steps below can always write a
    // reason.
    if (!error)
        error = &reason;
    if (!db.isOpen()) {
        *error = QStringLiteral("outbox: the database is not open");
        return nullptr;
    }
    QSqlQuery create(db);
    if (!create.exec(createTableSql())) {
        *error = failure(create, "cannot create the table");
        return nullptr;
    }
    std::unique_ptr<SqliteOutbox> outbox(new SqliteOutbox(db));
    // The count and last id are read before any statement is prepared, so a table that cannot be
    // read makes open() fail early.
    if (!outbox->resync(error))
        return nullptr;
    const bool prepared = outbox->m_insert.prepare(QStringLiteral(
                              "INSERT INTO outbox (id, topic, payload, qos, retain, created_ms) VALUES (?, ?, ?, ?, ?, ?)"))
        && outbox->m_delete.prepare(QStringLiteral("DELETE FROM outbox WHERE id BETWEEN ? AND ?"))
        && outbox->m_select.prepare(QStringLiteral("SELECT id, topic, payload, qos, retain, created_ms FROM outbox "
                                                   "WHERE id > ? ORDER BY id LIMIT ?"));
    if (!prepared) {
        *error = QStringLiteral("outbox: cannot prepare its statements: %1").arg(db.lastError().text());
        return nullptr;
    }
    outbox->m_select.setForwardOnly(true);
    return outbox;
}

bool SqliteOutbox::resync(QString* error)
{
    QString reason;
    return scalar(m_db, QStringLiteral("SELECT COUNT(*) FROM outbox"), &m_size, error ? error : &reason)
        && scalar(m_db, QStringLiteral("SELECT MAX(id) FROM outbox"), &m_lastId, error ? error : &reason);
}

// A savepoint rather than BEGIN: on its own it is a transaction of its own; inside the history
// store's transaction of the pass it becomes part of it, and a failure still takes back only
// what this call did.
template <typename Work> bool SqliteOutbox::inTransaction(Work work, QString* error)
{
    QSqlQuery control(m_db);
    if (!control.exec(QStringLiteral("SAVEPOINT kelvor_outbox"))) {
        *error = failure(control, "cannot start a transaction");
        return false;
    }
    if (!work()) {
        // Rolls back to the savepoint and then releases it, so no savepoint is left open on the
        // connection; the reason set inside work() is kept, and the results of these two
        // statements are not checked.
        control.exec(QStringLiteral("ROLLBACK TO kelvor_outbox"));
        control.exec(QStringLiteral("RELEASE kelvor_outbox"));
        return false;
    }
    if (!control.exec(QStringLiteral("RELEASE kelvor_outbox"))) {
        *error = failure(control, "cannot commit");
        // After a failed RELEASE the savepoint still exists, so it is rolled back and released the
        // same way.
        control.exec(QStringLiteral("ROLLBACK TO kelvor_outbox"));
        control.exec(QStringLiteral("RELEASE kelvor_outbox"));
        return false;
    }
    return true;
}

bool SqliteOutbox::append(const std::vector<OutboxMessage>& messages, QString* error)
{
    QString reason;
    if (!error)
        error = &reason;
    if (messages.empty())
        return true;
    const bool ok = inTransaction(
        [&] {
            // A failing insert, such as an id already held under the primary key, stops the loop;
            // the savepoint then takes back the rows of this batch inserted before it, so none of
            // the batch stays.
            for (const OutboxMessage& m : messages) {
                m_insert.bindValue(0, m.id);
                m_insert.bindValue(1, m.topic);
                m_insert.bindValue(2, m.payload);
                m_insert.bindValue(3, m.qos);
                m_insert.bindValue(4, m.retain ? 1 : 0);
                m_insert.bindValue(5, m.createdMs);
                if (!m_insert.exec()) {
                    *error = failure(m_insert, "cannot add a message");
                    return false;
                }
            }
            return true;
        },
        error);
    if (ok) {
        // The cached values change only once the savepoint is released. back() is taken as the
        // highest id because append() receives ids in increasing order.
        m_size += qint64(messages.size());
        m_lastId = std::max(m_lastId, messages.back().id);
    }
    return ok;
}

bool SqliteOutbox::read(qint64 afterId, int limit, std::vector<OutboxMessage>* out, QString* error)
{
    // Only the rows this call appends are counted, since out may already hold messages.
    const qsizetype before = qsizetype(out->size());
    m_select.bindValue(0, afterId);
    m_select.bindValue(1, limit);
    if (!m_select.exec()) {
        if (error)
            *error = failure(m_select, "cannot read messages");
        return false;
    }
    while (m_select.next()) {
        OutboxMessage m;
        m.id = m_select.value(0).toLongLong();
        m.topic = m_select.value(1).toString();
        m.payload = m_select.value(2).toByteArray();
        m.qos = m_select.value(3).toInt();
        m.retain = m_select.value(4).toInt() != 0;
        m.createdMs = m_select.value(5).toLongLong();
        out->push_back(std::move(m));
    }
    // Ends the query so the statement does not stay active until the next read. For example,
    // afterId 0, limit 500 and 120 rows read set the size to 120, whatever it was before.
    m_select.finish();
    // Read from the start and short of the limit: that is the whole table. Keeps the count true
    // even when an enclosing transaction of the history store was rolled back.
    if (afterId == 0 && qsizetype(out->size()) - before < limit)
        m_size = qint64(out->size()) - before;
    return true;
}

bool SqliteOutbox::remove(const std::vector<IdRange>& ranges, QString* error)
{
    QString reason;
    if (!error)
        error = &reason;
    if (ranges.empty())
        return true;
    qint64 removed = 0;
    const bool ok = inTransaction(
        [&] {
            for (const IdRange& range : ranges) {
                m_delete.bindValue(0, range.first);
                m_delete.bindValue(1, range.last);
                if (!m_delete.exec()) {
                    *error = failure(m_delete, "cannot remove a message");
                    return false;
                }
                // numRowsAffected counts only rows actually deleted, so overlapping ranges are not
                // subtracted twice: ranges 1-10 and 5-12 over ids 1-12 remove 12.
                removed += m_delete.numRowsAffected();
            }
            return true;
        },
        error);
    // On failure the savepoint took back every deletion of this call, so the size stays as it was.
    if (ok)
        m_size -= removed;
    return ok;
}

} // namespace kelvor
