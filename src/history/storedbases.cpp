/*
 * Records a change to a borehole's stored base together with its alarm journal line and its audit
 * entry. writeBaseChange() runs inside a transaction the caller has opened. It writes or deletes
 * the base, takes a journal id from the counter and moves the counter on, inserts the journal
 * line, then writes the audit entry. storeBaseChange() wraps this for a process beside the
 * station: it opens the file, runs BEGIN IMMEDIATE, writes, then commits or rolls back, and
 * closes.
 */
#include "storedbases.h"

#include "audit.h"
#include "schema.h"
#include "sqlite.h"

#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

#include <sqlite3.h>

namespace kelvor {

using namespace history;

namespace {


} // namespace

QString baseChangeEvent(const BaseChange& change)
{
    // An engaged baseMs means set; an empty one means clear.
    return change.baseMs ? QStringLiteral("base-set") : QStringLiteral("base-clear");
}

bool writeBaseChange(QSqlDatabase& db, const BaseChange& change, QString* error)
{
    QSqlQuery base(db);
    if (change.baseMs) {
        // The upsert on (collector, channel) makes a second set replace the first.
        base.prepare(QStringLiteral("INSERT INTO stored_base (collector, channel, base_ms, set_ms, operator) VALUES (?, ?, ?, ?, ?)"
                                    " ON CONFLICT (collector, channel) DO UPDATE SET base_ms = excluded.base_ms,"
                                    " set_ms = excluded.set_ms, operator = excluded.operator"));
        base.addBindValue(notNullText(change.collector));
        base.addBindValue(notNullText(change.channel));
        base.addBindValue(*change.baseMs);
        base.addBindValue(change.timeMs);
        base.addBindValue(notNullText(change.operatorName));
    } else {
        // Clearing a base that is not there deletes nothing but still succeeds, so the journal and
        // audit lines are written anyway.
        base.prepare(QStringLiteral("DELETE FROM stored_base WHERE collector = ? AND channel = ?"));
        base.addBindValue(notNullText(change.collector));
        base.addBindValue(notNullText(change.channel));
    }
    if (!execQuery(base, error))
        return false;
    // The journal's line: no level, sensor or value of an alarm; the bases in the comment. Its
    // id is one no station holds in its block of the journal's ids (see kJournalCounterRead);
    // the counter moves past it, so that a station running on the file goes on past it.
    QSqlQuery counter(db);
    if (!counter.exec(QString::fromLatin1(kJournalCounterRead)) || !counter.next()) {
        if (error)
            *error = counter.lastError().text();
        return false;
    }
    // With the counter at 40 and the journal's highest id at 57, the id is 58 and the counter is
    // set to 59.
    const qint64 id = std::max(counter.value(0).toLongLong(), counter.value(1).toLongLong());
    QSqlQuery advance(db);
    advance.prepare(QString::fromLatin1(kJournalCounterWrite));
    advance.addBindValue(id + 1);
    if (!execQuery(advance, error))
        return false;
    QSqlQuery journal(db);
    journal.prepare(QStringLiteral("INSERT INTO alarm_journal (id, time_ms, event, level, collector, channel, operator,"
                                   " comment) VALUES (?, ?, ?, '', ?, ?, ?, ?)"));
    journal.addBindValue(id);
    journal.addBindValue(change.timeMs);
    journal.addBindValue(baseChangeEvent(change));
    journal.addBindValue(notNullText(change.collector));
    journal.addBindValue(notNullText(change.channel));
    journal.addBindValue(notNullText(change.operatorName));
    journal.addBindValue(notNullText(change.comment));
    if (!execQuery(journal, error))
        return false;
    const AuditEntry entry{change.timeMs, change.operatorName, change.address,
                           change.baseMs ? QString(audit::kBaseSet) : QString(audit::kBaseClear),
                           QStringLiteral("%1 %2: %3").arg(change.collector, change.channel, change.comment)};
    return writeAuditEntry(db, entry, error);
}

bool storeBaseChange(const QString& path, const BaseChange& change, QString* error, int busyTimeoutMs)
{
    QString reason;
    QSqlDatabase db;
    bool done = openToChange(db, path, busyTimeoutMs, &reason);
    if (done) {
        sqlite3* handle = sqliteHandle(db);
        // IMMEDIATE takes the write lock at the start, so any wait for a station's pass happens
        // here, within the busy timeout, before anything has been written.
        done = Statement::exec(handle, "BEGIN IMMEDIATE", &reason);
        if (done) {
            done = writeBaseChange(db, change, &reason) && Statement::exec(handle, "COMMIT", &reason);
            if (!done)
                Statement::exec(handle, "ROLLBACK");
        }
    }
    // isValid() guards against closing a connection that was never added.
    if (db.isValid())
        closeConnection(db);
    if (!done && error)
        *error = QStringLiteral("history %1: %2").arg(path, reason);
    return done;
}

} // namespace kelvor
