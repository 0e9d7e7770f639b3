#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QString>
#include <QVariant>

#include <optional>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace kelvor::history {

// The SQLite connection under a Qt SQL connection: the statements of the flood path and of
// the long reads go to it directly, without a QVariant per value.
sqlite3* sqliteHandle(const QSqlDatabase& db);

// The connection's last error as text.
QString sqliteError(sqlite3* db);

// A text for a NOT NULL column through Qt SQL: an empty text is bound as such, never as NULL.
inline QVariant notNullText(const QString& value)
{
    return value.isNull() ? QVariant(QStringLiteral("")) : QVariant(value);
}

// Runs a prepared Qt SQL query; false with the database's reason when it fails.
inline bool execQuery(QSqlQuery& query, QString* error)
{
    if (query.exec())
        return true;
    if (error)
        *error = query.lastError().text();
    return false;
}

// The first `size` bytes of a file (fewer when it is shorter), read through SQLite's own file
// layer, or nothing with the reason. A database must never be opened and closed past SQLite in
// a process that has it open: closing any descriptor of a file drops every POSIX lock the
// process holds on it (fcntl(2)), among them the shared lock by which other processes know the
// file is in use; the last of them to close would then take the write-ahead log away, and
// what this process commits after would go to a log that nobody else reads. SQLite keeps such
// a descriptor open until its own locks are gone.
std::optional<QByteArray> readFileHead(const QString& path, qsizetype size, QString* error = nullptr);

// A prepared statement, finalised when it goes.
class Statement {
public:
    Statement() = default;
    Statement(sqlite3* db, const char* sql);
    ~Statement();
    Statement(Statement&& other) noexcept;
    Statement& operator=(Statement&& other) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    bool prepared() const { return m_stmt != nullptr; }

    // Binding: positions count from 1. Text and blobs are copied only when SQLite needs to.
    void bind(int position, qint64 value);
    void bind(int position, const QString& text);
    void bindBlob(int position, QByteArrayView bytes);
    void bindNull(int position);

    // SQLITE_ROW, SQLITE_DONE or an error code.
    int step();
    // Makes the statement ready for the next run and lets go of the bound values and of the
    // read snapshot, which would otherwise keep the write-ahead log from being checkpointed.
    void reset();

    qint64 integer(int column) const;
    double real(int column) const;
    bool isNull(int column) const;
    QString text(int column) const;
    QByteArrayView blob(int column) const;

    // Runs a statement without results, such as BEGIN or COMMIT; false with the reason.
    static bool exec(sqlite3* db, const char* sql, QString* error = nullptr);

private:
    sqlite3_stmt* m_stmt = nullptr;
    // UTF-8 of the bound texts, one buffer per position, kept to be reused: SQLite would
    // otherwise allocate a converted copy of every UTF-16 text it is given.
    std::vector<QByteArray> m_text;
};

} // namespace kelvor::history
