/*
 * Maps roles to their stored names and back, and applies one change of a user account to the
 * history's user table with its audit entry. writeUserChange() runs inside the caller's
 * transaction and tells a change it made from a missing or duplicate name. storeUserChange() is
 * for a process beside the station. It first creates the history when the file is missing or
 * empty, then opens it and wraps the write in BEGIN IMMEDIATE and COMMIT. It rolls back whenever
 * the result is not Done.
 */
#include "users.h"

#include "audit.h"
#include "historystore.h"
#include "schema.h"
#include "sqlite.h"

#include <QDir>
#include <QSqlError>
#include <QSqlQuery>

#include <sqlite3.h>

namespace kelvor {

using namespace history;

QString roleName(Role role)
{
    switch (role) {
    case Role::Viewer: return QStringLiteral("viewer");
    case Role::Operator: return QStringLiteral("operator");
    case Role::Admin: return QStringLiteral("admin");
    }
    // A value outside the three enumerators gives an empty name.
    return {};
}

std::optional<Role> parseRole(QStringView name)
{
    // The match is exact and case-sensitive: "Admin" gives nothing.
    for (Role role : {Role::Viewer, Role::Operator, Role::Admin}) {
        if (name == roleName(role))
            return role;
    }
    return std::nullopt;
}

namespace {


// The audit's words for a change.
AuditEntry auditOf(const UserChange& change)
{
    // The audit entry for a user change carries no address.
    AuditEntry entry{change.timeMs, change.by, {}, {}, {}};
    switch (change.kind) {
    case UserChange::Add:
        entry.action = audit::kUserAdd;
        entry.detail = QStringLiteral("%1 as %2").arg(change.name, roleName(change.role));
        break;
    case UserChange::Remove:
        entry.action = audit::kUserRemove;
        entry.detail = change.name;
        break;
    case UserChange::SetRole:
        entry.action = audit::kUserRole;
        entry.detail = QStringLiteral("%1 to %2").arg(change.name, roleName(change.role));
        break;
    case UserChange::SetPassword:
        entry.action = audit::kPasswd;
        entry.detail = change.name;
        break;
    }
    return entry;
}

} // namespace

UserChangeResult writeUserChange(QSqlDatabase& db, const UserChange& change, QString* error)
{
    QSqlQuery query(db);
    switch (change.kind) {
    case UserChange::Add:
        // Never replaces: a second add of a name is a mistake to be told about.
        query.prepare(QStringLiteral("INSERT INTO user (name, role, hash, created_ms) VALUES (?, ?, ?, ?)"
                                     " ON CONFLICT (name) DO NOTHING"));
        query.addBindValue(notNullText(change.name));
        query.addBindValue(roleName(change.role));
        query.addBindValue(QString::fromLatin1(change.hash));
        query.addBindValue(change.timeMs);
        break;
    case UserChange::Remove:
        query.prepare(QStringLiteral("DELETE FROM user WHERE name = ?"));
        query.addBindValue(notNullText(change.name));
        break;
    case UserChange::SetRole:
        query.prepare(QStringLiteral("UPDATE user SET role = ? WHERE name = ?"));
        query.addBindValue(roleName(change.role));
        query.addBindValue(notNullText(change.name));
        break;
    case UserChange::SetPassword:
        query.prepare(QStringLiteral("UPDATE user SET hash = ? WHERE name = ?"));
        query.addBindValue(QString::fromLatin1(change.hash));
        query.addBindValue(notNullText(change.name));
        break;
    }
    if (!execQuery(query, error))
        return UserChangeResult::Failed;
    // For Add, a conflicting name inserts nothing, giving 0 rows and so Exists. For the other
    // kinds, 0 rows means no such user, giving Unknown. In neither case is an audit entry written.
    if (query.numRowsAffected() != 1)
        return change.kind == UserChange::Add ? UserChangeResult::Exists : UserChangeResult::Unknown;
    return writeAuditEntry(db, auditOf(change), error) ? UserChangeResult::Done : UserChangeResult::Failed;
}

UserChangeResult storeUserChange(const QString& path, const UserChange& change, QString* error, int busyTimeoutMs)
{
    // The file is inspected first because openToChange() refuses a missing or empty file.
    const FileCheck check = inspectFile(path);
    QString reason;
    if (check.kind == FileCheck::Missing || check.kind == FileCheck::Empty) {
        // A history made as the station makes it (its folder, its mark, write-ahead logging):
        // users may be added before the station first runs.
        HistoryStore store;
        const HistoryStore::OpenResult made = store.open(path);
        if (made.status != HistoryStore::OpenStatus::Opened)
            reason = made.reason;
    }
    QSqlDatabase db;
    // A failed creation leaves a reason, which skips the open.
    const bool opened = reason.isEmpty() && openToChange(db, path, busyTimeoutMs, &reason);
    UserChangeResult result = UserChangeResult::Failed;
    if (opened) {
        sqlite3* handle = sqliteHandle(db);
        if (Statement::exec(handle, "BEGIN IMMEDIATE", &reason)) {
            result = writeUserChange(db, change, &reason);
            // Exists and Unknown also roll back, with nothing written. Their reason stays empty
            // and no error is set.
            if (result != UserChangeResult::Done || !Statement::exec(handle, "COMMIT", &reason)) {
                if (result == UserChangeResult::Done)
                    result = UserChangeResult::Failed;
                Statement::exec(handle, "ROLLBACK");
            }
        }
    }
    if (db.isValid())
        closeConnection(db);
    // Only Failed fills error, with the path in the platform's own separators.
    if (result == UserChangeResult::Failed && error)
        *error = QStringLiteral("history %1: %2").arg(QDir::toNativeSeparators(path), reason);
    return result;
}

} // namespace kelvor
