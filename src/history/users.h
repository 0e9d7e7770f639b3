#pragma once

#include <QByteArray>
#include <QSqlDatabase>
#include <QString>
#include <QStringView>

#include <optional>

namespace kelvor {

// What a web user may do: a viewer sees everything, an operator also acknowledges alarms and
// sets bases, an admin also reads the audit.
enum class Role { Viewer, Operator, Admin };

QString roleName(Role role);
std::optional<Role> parseRole(QStringView name);

// A user as the history keeps it (table user), with the last login the audit holds.
struct StoredUser {
    QString name;
    Role role = Role::Viewer;
    QByteArray hash; // libsodium's Argon2id string, with its own salt and limits
    qint64 createdMs = 0;
    std::optional<qint64> lastLoginMs;
};

// A change to the users, made with its audit entry in one transaction.
struct UserChange {
    enum Kind { Add, Remove, SetRole, SetPassword };
    Kind kind = Add;
    QString name;
    Role role = Role::Viewer; // Add, SetRole
    QByteArray hash;          // Add, SetPassword
    qint64 timeMs = 0;
    QString by;               // who made it (the audit's user)
};

enum class UserChangeResult {
    Done,
    Exists,  // Add: a user of that name is there already
    Unknown, // Remove, SetRole, SetPassword: no user of that name
    Failed,  // the history cannot be opened or written (the reason says why)
};

// Makes the change on an open connection, inside the caller's transaction.
UserChangeResult writeUserChange(QSqlDatabase& db, const UserChange& change, QString* error);

// Opens the history at path (made when missing; an older schema is brought forward), makes the
// change in a transaction of its own and closes: for a command beside the station, which waits
// up to busyTimeoutMs for the station's passes.
UserChangeResult storeUserChange(const QString& path, const UserChange& change, QString* error,
                                 int busyTimeoutMs = 10000);

} // namespace kelvor
