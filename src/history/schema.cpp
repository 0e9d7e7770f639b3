#include "schema.h"

#include "sqlite.h"

#include "platform/errnotext.h"

#include <QAtomicInteger>
#include <QFile>
#include <QFileInfo>
#include <QStringList>
#include <QSqlDriver>
#include <QSqlError>
#include <QUrl>
#include <QtEndian>

#include <sqlite3.h>

#include <cerrno>
#include <sys/stat.h>

namespace kelvor::history {

namespace {

// The steps from one schema version to the next: kMigrations[v] takes version v to v + 1.
// A new version adds a step here; a history is never rebuilt, only moved forward.
// Reports are stored in the order of borehole and arrival, so that the reports of one
// borehole over a time lie together on disk: a year of one sensor reads a few megabytes.
constexpr const char* kMigrations[] = {
    // 0 -> 1: the first schema.
    R"sql(
    CREATE TABLE report (
        id          INTEGER NOT NULL,
        dtu         TEXT    NOT NULL,
        collector   TEXT    NOT NULL,
        channel     TEXT    NOT NULL,
        date        TEXT    NOT NULL,
        time        TEXT    NOT NULL,
        received_ms INTEGER NOT NULL,
        total       INTEGER NOT NULL,
        imported    INTEGER NOT NULL DEFAULT 0,
        readings    BLOB    NOT NULL,
        digest      BLOB    NOT NULL,
        PRIMARY KEY (collector, channel, received_ms, id)
    ) WITHOUT ROWID;
    CREATE UNIQUE INDEX report_id ON report (id);
    CREATE UNIQUE INDEX report_identity ON report (collector, channel, date, time, digest);
    CREATE TABLE borehole_dtu (
        collector TEXT    NOT NULL,
        channel   TEXT    NOT NULL,
        dtu       TEXT    NOT NULL,
        first_ms  INTEGER NOT NULL,
        last_ms   INTEGER NOT NULL,
        reports   INTEGER NOT NULL,
        PRIMARY KEY (collector, channel, dtu)
    ) WITHOUT ROWID;
    CREATE TABLE id_counter (
        name  TEXT    PRIMARY KEY,
        value INTEGER NOT NULL
    ) WITHOUT ROWID;
    INSERT INTO id_counter (name, value) VALUES ('report', 1);
    CREATE TABLE outbox (
        id         INTEGER PRIMARY KEY,
        topic      TEXT    NOT NULL,
        payload    BLOB    NOT NULL,
        qos        INTEGER NOT NULL DEFAULT 0,
        retain     INTEGER NOT NULL DEFAULT 0,
        created_ms INTEGER NOT NULL
    );
    CREATE TABLE alarm_journal (
        id        INTEGER PRIMARY KEY,
        time_ms   INTEGER NOT NULL,
        event     TEXT    NOT NULL,
        level     TEXT    NOT NULL,
        collector TEXT    NOT NULL DEFAULT '',
        channel   TEXT    NOT NULL DEFAULT '',
        sensor    INTEGER,
        quantity  TEXT    NOT NULL DEFAULT '',
        value     REAL,
        "limit"   REAL,
        operator  TEXT    NOT NULL DEFAULT '',
        comment   TEXT    NOT NULL DEFAULT ''
    );
    CREATE INDEX alarm_journal_time ON alarm_journal (time_ms);
    )sql",
    // 1 -> 2: the journal keeps the DTU that carried the borehole and the depth of the value,
    // so that an alarm restored after a restart clears as it would have before.
    R"sql(
    ALTER TABLE alarm_journal ADD COLUMN dtu TEXT NOT NULL DEFAULT '';
    ALTER TABLE alarm_journal ADD COLUMN depth_m REAL;
    )sql",
    // 2 -> 3: the outbox holds each message once for each target that forwards it (a sink:
    // the MQTT broker, and whatever comes later without another change here). The rows that
    // waited before were the broker's.
    R"sql(
    ALTER TABLE outbox ADD COLUMN target TEXT NOT NULL DEFAULT 'mqtt';
    )sql",
    // 3 -> 4: a base stored per borehole (from a window or `kelvor base set`): the arrival of
    // the report its displacements are taken against, when, and by whom it was set. Without a
    // row the borehole's base is alarms.json's or its initial reading.
    R"sql(
    CREATE TABLE stored_base (
        collector TEXT    NOT NULL,
        channel   TEXT    NOT NULL,
        base_ms   INTEGER NOT NULL,
        set_ms    INTEGER NOT NULL,
        operator  TEXT    NOT NULL DEFAULT '',
        PRIMARY KEY (collector, channel)
    ) WITHOUT ROWID;
    )sql",
    // 4 -> 5: the people who may log in to the web view, with their Argon2id hashes, and the
    // audit: one row for every action of a person (logins, acknowledgements, account and base
    // changes), kept for reading by time.
    R"sql(
    CREATE TABLE user (
        name       TEXT    NOT NULL PRIMARY KEY,
        role       TEXT    NOT NULL CHECK (role IN ('viewer', 'operator', 'admin')),
        hash       TEXT    NOT NULL,
        created_ms INTEGER NOT NULL
    ) WITHOUT ROWID;
    CREATE TABLE audit (
        id      INTEGER PRIMARY KEY,
        time_ms INTEGER NOT NULL,
        user    TEXT    NOT NULL DEFAULT '',
        address TEXT    NOT NULL DEFAULT '',
        action  TEXT    NOT NULL,
        detail  TEXT    NOT NULL DEFAULT ''
    );
    CREATE INDEX audit_time ON audit (time_ms);
    CREATE INDEX audit_login ON audit (user, action, time_ms);
    )sql",
};
static_assert(std::size(kMigrations) == kSchemaVersion);

QString connectionName()
{
    static QAtomicInteger<quint64> counter;
    return QStringLiteral("kelvor-history-%1").arg(counter.fetchAndAddRelaxed(1));
}

// The SQLite result code behind a Qt SQL error (extended codes carry it in the low byte).
int resultCode(const QSqlError& error)
{
    bool ok = false;
    const int code = error.nativeErrorCode().toInt(&ok);
    return ok ? code & 0xFF : SQLITE_ERROR;
}

// Reads one integer pragma; false when the database cannot be read.
bool readPragma(sqlite3* db, const char* sql, qint64* value, QString* reason, Failure* failure)
{
    Statement statement(db, sql);
    const int rc = statement.step();
    if (rc == SQLITE_ROW) {
        *value = statement.integer(0);
        return true;
    }
    *reason = sqliteError(db);
    *failure = failureOf(sqlite3_errcode(db) & 0xFF);
    return false;
}

} // namespace

QString notRegularFile(unsigned mode)
{
    if (S_ISREG(mode))
        return {};
    if (S_ISDIR(mode))
        return QStringLiteral("it is a folder");
    if (S_ISFIFO(mode))
        return QStringLiteral("it is not a regular file but a named pipe");
    if (S_ISSOCK(mode))
        return QStringLiteral("it is not a regular file but a socket");
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return QStringLiteral("it is not a regular file but a device");
    return QStringLiteral("it is not a regular file");
}

FileCheck inspectFile(const QString& path)
{
    const QFileInfo info(path);
    // Only a regular file is opened: opening a named pipe waits for a writer that never
    // comes, and a device may never end.
    struct stat st {};
    if (::stat(QFile::encodeName(info.absoluteFilePath()).constData(), &st) != 0) {
        const int error = errno;
        if (error == ENOENT)
            return {FileCheck::Missing, {}};
        return {FileCheck::Unreadable, errnoText(error)};
    }
    if (const QString kind = notRegularFile(st.st_mode); !kind.isEmpty())
        return {FileCheck::Foreign, kind};
    QString error;
    const std::optional<QByteArray> head = readFileHead(info.absoluteFilePath(), 100, &error);
    if (!head)
        return {FileCheck::Unreadable, error};
    if (head->isEmpty())
        return {FileCheck::Empty, {}};
    if (head->size() < 100 || !head->startsWith(QByteArrayView("SQLite format 3\0", 16)))
        return {FileCheck::Foreign, QStringLiteral("it is not a SQLite database")};
    const auto applicationId = qFromBigEndian<qint32>(head->constData() + 68);
    if (applicationId == kApplicationId)
        return {FileCheck::Ours, {}};
    if (applicationId == 0)
        return {FileCheck::Unmarked, {}};
    return {FileCheck::Foreign, QStringLiteral("it is the SQLite database of another program (application id 0x%1)")
                                    .arg(quint32(applicationId), 8, 16, QChar(u'0'))};
}

Failure failureOf(int sqliteCode)
{
    switch (sqliteCode & 0xFF) {
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
    case SQLITE_FORMAT:
        return Failure::Permanent;
    default:
        return Failure::Transient;
    }
}

bool openConnection(QSqlDatabase& db, const QString& path, Access access, int busyTimeoutMs,
                    QString* reason, Failure* failure)
{
    db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connectionName());
    if (!db.isValid()) {
        *reason = QStringLiteral("the Qt SQLite driver is missing (install libqt6sql6-sqlite)");
        *failure = Failure::Permanent;
        closeConnection(db);
        return false;
    }
    QString options = QStringLiteral("QSQLITE_BUSY_TIMEOUT=%1").arg(busyTimeoutMs);
    if (access != Access::ReadWrite)
        options += QStringLiteral(";QSQLITE_OPEN_READONLY");
    if (access == Access::Immutable) {
        options += QStringLiteral(";QSQLITE_OPEN_URI");
        db.setDatabaseName(QUrl::fromLocalFile(QFileInfo(path).absoluteFilePath()).toString(QUrl::FullyEncoded)
                           + QStringLiteral("?immutable=1"));
    } else {
        db.setDatabaseName(path);
    }
    db.setConnectOptions(options);
    if (!db.open() || !sqliteHandle(db)) {
        *reason = db.lastError().driverText();
        if (!db.lastError().databaseText().isEmpty())
            *reason += QStringLiteral(": ") + db.lastError().databaseText();
        *failure = failureOf(resultCode(db.lastError()));
        closeConnection(db);
        return false;
    }
    return true;
}

void closeConnection(QSqlDatabase& db)
{
    const QString name = db.connectionName();
    db.close();
    db = QSqlDatabase();
    if (!name.isEmpty())
        QSqlDatabase::removeDatabase(name);
}

bool checkSchema(QSqlDatabase& db, bool acceptEmpty, int* version, QString* reason, Failure* failure)
{
    sqlite3* handle = sqliteHandle(db);
    qint64 applicationId = 0;
    qint64 userVersion = 0;
    qint64 objects = 0;
    if (!readPragma(handle, "PRAGMA application_id", &applicationId, reason, failure)
        || !readPragma(handle, "PRAGMA user_version", &userVersion, reason, failure)
        || !readPragma(handle, "SELECT count(*) FROM sqlite_schema", &objects, reason, failure)) {
        *reason = QStringLiteral("it cannot be read: ") + *reason;
        return false;
    }
    *failure = Failure::Permanent;
    if (applicationId == 0 && objects == 0 && acceptEmpty) {
        *version = 0;
        return true;
    }
    if (applicationId != kApplicationId) {
        *reason = applicationId == 0
            ? QStringLiteral("it is a SQLite database of another program (it holds tables but no kelvor mark)")
            : QStringLiteral("it is the SQLite database of another program (application id 0x%1)")
                  .arg(quint32(applicationId), 8, 16, QChar(u'0'));
        return false;
    }
    if (userVersion > kSchemaVersion || userVersion < 1) {
        *reason = QStringLiteral("its schema version %1 is not one this kelvor reads (1 to %2)")
                      .arg(userVersion)
                      .arg(kSchemaVersion);
        return false;
    }
    *version = static_cast<int>(userVersion);
    return true;
}

bool checkIntact(QSqlDatabase& db, QString* reason, Failure* failure)
{
    sqlite3* handle = sqliteHandle(db);
    // Pages read from a mapped file cost no copy: the check takes about half the time. The
    // connection reads as before once it is done.
    Statement::exec(handle, "PRAGMA mmap_size = 1073741824");
    // Reading many pages of a damaged file can report many faults: the first few tell enough.
    Statement check(handle, "PRAGMA quick_check(3)");
    QStringList faults;
    int rc;
    while ((rc = check.step()) == SQLITE_ROW)
        faults.append(check.text(0));
    const int code = sqlite3_errcode(handle);
    const QString error = sqliteError(handle);
    check = {};
    Statement::exec(handle, "PRAGMA mmap_size = 0");
    if (rc != SQLITE_DONE) {
        *failure = failureOf(code);
        *reason = (*failure == Failure::Permanent ? QStringLiteral("it is damaged: ") : QStringLiteral("it cannot be checked: "))
            + error;
        return false;
    }
    if (faults == QStringList{QStringLiteral("ok")})
        return true;
    *failure = Failure::Permanent;
    *reason = QStringLiteral("it is damaged: ") + faults.join(QStringLiteral("; ")).simplified();
    return false;
}

bool migrate(QSqlDatabase& db, int fromVersion, QString* reason, Failure* failure)
{
    sqlite3* handle = sqliteHandle(db);
    for (int version = fromVersion; version < kSchemaVersion; ++version) {
        // The mark and the version go in with the tables: a history is never half made.
        const QByteArray step = QByteArray("BEGIN IMMEDIATE;") + kMigrations[version]
            + QByteArray("PRAGMA application_id = ") + QByteArray::number(kApplicationId)
            + ";PRAGMA user_version = " + QByteArray::number(version + 1) + ";COMMIT;";
        if (!Statement::exec(handle, step.constData(), reason)) {
            *failure = failureOf(sqlite3_errcode(handle));
            Statement::exec(handle, "ROLLBACK");
            *reason = QStringLiteral("its schema cannot be brought to version %1: %2").arg(version + 1).arg(*reason);
            return false;
        }
    }
    return true;
}

bool openToChange(QSqlDatabase& db, const QString& path, int busyTimeoutMs, QString* reason)
{
    const FileCheck check = inspectFile(path);
    switch (check.kind) {
    case FileCheck::Ours:
        break;
    case FileCheck::Missing:
        *reason = QStringLiteral("there is no such file");
        return false;
    case FileCheck::Empty:
    case FileCheck::Unmarked:
        *reason = QStringLiteral("it holds no kelvor history");
        return false;
    case FileCheck::Foreign:
    case FileCheck::Unreadable:
        *reason = check.reason;
        return false;
    }
    Failure failure = Failure::Permanent;
    int version = 0;
    if (openConnection(db, path, Access::ReadWrite, busyTimeoutMs, reason, &failure)
        && checkSchema(db, false, &version, reason, &failure)
        && (version == kSchemaVersion || migrate(db, version, reason, &failure)))
        return true;
    if (db.isValid())
        closeConnection(db);
    return false;
}

} // namespace kelvor::history
