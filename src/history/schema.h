#pragma once

#include <QSqlDatabase>
#include <QString>

#include <cstdint>

namespace kelvor::history {

// "KLVR" in the database header: marks a SQLite file as a kelvor history.
inline constexpr std::int32_t kApplicationId = 0x4B4C5652;
// The schema this build writes; older ones are migrated step by step, newer ones refused.
inline constexpr int kSchemaVersion = 5;

// The alarm journal's ids come from the counter's "journal" row as the reports' come from its
// "report" row (a history of an older build has no such row: it counts as 0). Read: the
// counter and the first id past every line; write: the counter.
inline constexpr const char* kJournalCounterRead =
    "SELECT ifnull((SELECT value FROM id_counter WHERE name = 'journal'), 0),"
    " (SELECT ifnull(max(id), 0) + 1 FROM alarm_journal)";
inline constexpr const char* kJournalCounterWrite =
    "INSERT INTO id_counter (name, value) VALUES ('journal', ?1)"
    " ON CONFLICT (name) DO UPDATE SET value = excluded.value";

// What lies at a path, judged from its first bytes without SQLite, so that a file that is
// not ours is never handed to it for writing.
struct FileCheck {
    enum Kind {
        Missing,    // nothing there yet: a new history may be created
        Empty,      // an empty file: a new history may be written into it
        Ours,       // a SQLite database with kelvor's mark
        Unmarked,   // a SQLite database without a mark: ours only when it holds nothing
        Foreign,    // not a SQLite database, or one marked by another program
        Unreadable, // there, but cannot be read
    };
    Kind kind = Missing;
    QString reason; // for Foreign and Unreadable
};
FileCheck inspectFile(const QString& path);

// Why a file of this st_mode is not opened ("it is a folder", "... a named pipe"); empty for
// a regular file.
QString notRegularFile(unsigned mode);

// SQLite's result codes that decide between waiting and refusing.
enum class Failure {
    Transient, // cannot write now (locked, read-only, full, cannot create): try again later
    Permanent, // not ours, damaged, or from a newer kelvor: never touched
};

// How a connection may use the file.
enum class Access {
    ReadWrite, // creates the file when missing
    ReadOnly,  // never writes the file (SQLite may create the -shm file beside it)
    Immutable, // a file nobody writes: no locks, no -shm, for a history in a read-only folder
};

// Opens a Qt SQL connection to the file under a connection name of its own; busyTimeoutMs
// is how long a statement waits for a lock. False with the reason (and whether it may pass)
// when it cannot be opened.
bool openConnection(QSqlDatabase& db, const QString& path, Access access, int busyTimeoutMs,
                    QString* reason, Failure* failure);
// Closes the connection and forgets its name.
void closeConnection(QSqlDatabase& db);

// Checks that an open connection holds our schema at a version this build reads: a history
// of kelvor's (or an empty database when acceptEmpty). Sets version to the schema version
// found (0 for an empty database).
bool checkSchema(QSqlDatabase& db, bool acceptEmpty, int* version, QString* reason, Failure* failure);

// Reads every page of the database once (SQLite's quick_check): a history with a damaged
// page is never written into, as writing would spread the damage and hide it until some
// later read fails. False with the first faults found (Permanent), or why it could not be
// checked.
bool checkIntact(QSqlDatabase& db, QString* reason, Failure* failure);

// Brings an empty or older history to kSchemaVersion, one transaction per step.
bool migrate(QSqlDatabase& db, int fromVersion, QString* reason, Failure* failure);

// Opens a kelvor history that is there for a change made beside the station (a command):
// refuses a missing or empty file and one that is not ours, and brings an older schema
// forward. False with the reason, the connection closed.
bool openToChange(QSqlDatabase& db, const QString& path, int busyTimeoutMs, QString* reason);

// The failure class of a SQLite result code.
Failure failureOf(int sqliteCode);

} // namespace kelvor::history
