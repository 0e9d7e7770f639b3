/*
 * Keeps outgoing messages in the history's outbox table, with each target's count and highest id
 * held in memory so that size() and lastId() run no query. open() checks the connection, loads the
 * counts through resync(), and only then prepares the three reused queries. append() and remove()
 * write inside a savepoint and change the counts only after it is released, so a failed write
 * leaves the counts as they were. read() pages through one target's messages by ascending id and
 * corrects that target's count whenever it has seen all of them.
 */
#include "sqliteoutbox.h"

#include <QSqlError>
#include <QVariant>

#include <algorithm>

namespace kelvor {

namespace {

QString failure(const QSqlQuery& query, const char* what)
{
    return QStringLiteral("outbox: %1: %2").arg(QLatin1StringView(what), query.lastError().text());
}

} // namespace

// The queries are bound to the connection here but prepared only in open(), after resync() has
// shown that the table can be read.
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
    // Points error at a local, so the code below can write it without checking.
    if (!error)
        error = &reason;
    if (!db.isOpen()) {
        *error = QStringLiteral("outbox: the database is not open");
        return nullptr;
    }
    std::unique_ptr<SqliteOutbox> outbox(new SqliteOutbox(db));
    // A database without the table fails here, with the read's reason.
    if (!outbox->resync(error))
        return nullptr;
    const bool prepared = outbox->m_insert.prepare(QStringLiteral(
                              "INSERT INTO outbox (id, target, topic, payload, qos, retain, created_ms) "
                              "VALUES (?, ?, ?, ?, ?, ?, ?)"))
        && outbox->m_delete.prepare(QStringLiteral("DELETE FROM outbox WHERE id BETWEEN ? AND ? AND target = ?"))
        && outbox->m_select.prepare(QStringLiteral("SELECT id, topic, payload, qos, retain, created_ms FROM outbox "
                                                   "WHERE id > ? AND target = ? ORDER BY id LIMIT ?"));
    if (!prepared) {
        *error = QStringLiteral("outbox: cannot prepare its statements: %1").arg(db.lastError().text());
        return nullptr;
    }
    // Forward-only lets the driver hand out rows without keeping them for moving back.
    outbox->m_select.setForwardOnly(true);
    return outbox;
}

qint64 SqliteOutbox::size() const
{
    qint64 total = 0;
    // Sums every target known from resync(), append() or read().
    for (const Counts& counts : m_targets)
        total += counts.size;
    return total;
}

bool SqliteOutbox::resync(QString* error)
{
    QSqlQuery query(m_db);
    query.setForwardOnly(true);
    if (!query.exec(QStringLiteral("SELECT target, COUNT(*), MAX(id) FROM outbox GROUP BY target"))) {
        if (error)
            *error = failure(query, "cannot read the table");
        return false;
    }
    // Cleared only after the query has succeeded, so a failed resync keeps the old counts. An
    // empty table leaves m_lastId at 0.
    m_targets.clear();
    m_lastId = 0;
    while (query.next()) {
        const Counts counts{query.value(1).toLongLong(), query.value(2).toLongLong()};
        m_targets.insert(query.value(0).toString(), counts);
        m_lastId = std::max(m_lastId, counts.lastId);
    }
    return true;
}

// A savepoint rather than BEGIN: on its own it is a transaction of its own; inside the history
// store's transaction of the pass it becomes part of it, and a failure still takes back only
// what this call did.
template <typename Work> bool SqliteOutbox::inTransaction(Work work, QString* error)
{
    QSqlQuery control(m_db);
    // error is written without a check. append() and remove() always pass a non-null pointer.
    if (!control.exec(QStringLiteral("SAVEPOINT kelvor_outbox"))) {
        *error = failure(control, "cannot start a transaction");
        return false;
    }
    if (!work()) {
        // ROLLBACK TO undoes the work but keeps the savepoint open, so RELEASE follows to close
        // it. work() has already set the reason.
        control.exec(QStringLiteral("ROLLBACK TO kelvor_outbox"));
        control.exec(QStringLiteral("RELEASE kelvor_outbox"));
        return false;
    }
    if (!control.exec(QStringLiteral("RELEASE kelvor_outbox"))) {
        *error = failure(control, "cannot commit");
        // When the release fails, the savepoint's changes are taken back and it is closed.
        // Failures of these two steps are ignored, and the release's reason is kept.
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
            // Stops at the first insert that fails. The savepoint then takes back the rows this
            // call added before it.
            for (const OutboxMessage& m : messages) {
                m_insert.bindValue(0, m.id);
                m_insert.bindValue(1, m.target);
                m_insert.bindValue(2, m.topic);
                m_insert.bindValue(3, m.payload);
                m_insert.bindValue(4, m.qos);
                // retain is stored as 0 or 1.
                m_insert.bindValue(5, m.retain ? 1 : 0);
                m_insert.bindValue(6, m.createdMs);
                if (!m_insert.exec()) {
                    *error = failure(m_insert, "cannot add a message");
                    return false;
                }
            }
            return true;
        },
        error);
    if (ok) {
        // Runs of messages for the same target, as sameTarget() judges them, reuse the entry found
        // for the first one. Targets A, A, B cost two lookups.
        Counts* counts = nullptr;
        const QString* countsTarget = nullptr;
        for (const OutboxMessage& m : messages) {
            if (!countsTarget || !sameTarget(*countsTarget, m.target)) {
                counts = &m_targets[m.target];
                countsTarget = &m.target;
            }
            ++counts->size;
            counts->lastId = std::max(counts->lastId, m.id);
        }
        // The overall last id moves to the batch's final id when that is higher.
        m_lastId = std::max(m_lastId, messages.back().id);
    }
    return ok;
}

bool SqliteOutbox::read(const QString& target, qint64 afterId, int limit, std::vector<OutboxMessage>* out,
                        QString* error)
{
    // out may already hold messages. Only the ones this call adds are counted.
    const qsizetype before = qsizetype(out->size());
    m_select.bindValue(0, afterId);
    m_select.bindValue(1, target);
    m_select.bindValue(2, limit);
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
        m.target = target;
        out->push_back(std::move(m));
    }
    // Lets the driver release the result set before the next exec.
    m_select.finish();
    // Read from the start and short of the limit: that is all the target holds. Keeps the
    // count true even when an enclosing transaction of the history store was rolled back.
    if (afterId == 0 && qsizetype(out->size()) - before < limit) {
        // With afterId 0 and limit 100, a read of 37 rows sets the count to 37. A read of no rows
        // for an unknown target adds no entry.
        const qint64 held = qint64(out->size()) - before;
        if (held > 0 || m_targets.contains(target))
            m_targets[target].size = held;
    }
    return true;
}

bool SqliteOutbox::remove(const QString& target, const std::vector<IdRange>& ranges, QString* error)
{
    QString reason;
    if (!error)
        error = &reason;
    if (ranges.empty())
        return true;
    // Sums the rows each range deleted. Ranges that overlap are not counted twice, since rows
    // already gone match nothing.
    qint64 removed = 0;
    const bool ok = inTransaction(
        [&] {
            for (const IdRange& range : ranges) {
                // BETWEEN is inclusive: range 5..7 deletes ids 5, 6 and 7 of this target only.
                m_delete.bindValue(0, range.first);
                m_delete.bindValue(1, range.last);
                m_delete.bindValue(2, target);
                if (!m_delete.exec()) {
                    *error = failure(m_delete, "cannot remove a message");
                    return false;
                }
                removed += m_delete.numRowsAffected();
            }
            return true;
        },
        error);
    if (ok && removed > 0)
        m_targets[target].size -= removed;
    return ok;
}

} // namespace kelvor
