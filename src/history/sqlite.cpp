/*
 * Gives the history code direct access to the SQLite connection under a Qt SQL connection,
 * skipping a QVariant per value. sqliteHandle() takes the handle out of the driver, sqliteError()
 * turns the connection's last error into text, and readFileHead() reads a file's first bytes
 * through SQLite's own file layer. A Statement holds one prepared statement: bind values, call
 * step() until it stops returning SQLITE_ROW, read columns while a row is current, and call
 * reset() before the next run. The statement is finalised when the Statement is destroyed or
 * assigned over. exec() runs one-off statements such as BEGIN and COMMIT.
 */
#include "sqlite.h"

#include <QFile>
#include <QSqlDriver>
#include <QStringEncoder>
#include <QVariant>

#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <utility>

namespace kelvor::history {

// Null when there is no driver or its handle is not a "sqlite3*", as with another SQL driver, so
// callers must check the result before use.
sqlite3* sqliteHandle(const QSqlDatabase& db)
{
    const QVariant handle = db.driver() ? db.driver()->handle() : QVariant();
    if (!handle.isValid() || std::strcmp(handle.typeName(), "sqlite3*") != 0)
        return nullptr;
    return *static_cast<sqlite3* const*>(handle.constData());
}

QString sqliteError(sqlite3* db)
{
    if (!db)
        return QStringLiteral("no database");
    QString text = QString::fromUtf8(sqlite3_errmsg(db));
    // "disk I/O error" alone does not tell a full disk from a vanished folder.
    const int code = sqlite3_errcode(db) & 0xFF;
    const int system = sqlite3_system_errno(db);
    if (system != 0 && (code == SQLITE_IOERR || code == SQLITE_FULL || code == SQLITE_CANTOPEN))
        text += QStringLiteral(" (%1)").arg(QString::fromLocal8Bit(std::strerror(system)));
    return text;
}

std::optional<QByteArray> readFileHead(const QString& path, qsizetype size, QString* error)
{
    sqlite3_vfs* vfs = sqlite3_vfs_find(nullptr);
    // The VFS takes the name as SQLite hands it over for a database: with room for parameters.
    sqlite3_filename name = sqlite3_create_filename(QFile::encodeName(path).constData(), "", "", 0, nullptr);
    // Sized by the VFS's szOsFile, the file object it fills in. It is freed on every return, by
    // fail() or at the end.
    auto* file = static_cast<sqlite3_file*>(sqlite3_malloc(vfs ? vfs->szOsFile : 0));
    auto fail = [&](const QString& reason) {
        if (error)
            *error = reason;
        sqlite3_free(file);
        sqlite3_free_filename(name);
        return std::nullopt;
    };
    if (!vfs || !name || !file)
        return fail(QStringLiteral("out of memory"));
    // Zeroed so that pMethods stays null when xOpen fails before setting it, which the close below
    // checks.
    std::memset(file, 0, size_t(vfs->szOsFile));
    int flags = 0;
    if (vfs->xOpen(vfs, name, file, SQLITE_OPEN_READONLY | SQLITE_OPEN_MAIN_DB, &flags) != SQLITE_OK) {
        const int system = vfs->xGetLastError ? vfs->xGetLastError(vfs, 0, nullptr) : 0;
        if (file->pMethods)
            file->pMethods->xClose(file);
        return fail(system ? QString::fromLocal8Bit(std::strerror(system)) : QStringLiteral("it cannot be opened"));
    }
    sqlite3_int64 length = 0;
    QByteArray head;
    int rc = file->pMethods->xFileSize(file, &length);
    if (rc == SQLITE_OK) {
        // The head is capped at the file's length. Asked for 100 bytes of a 16-byte file, it reads
        // 16. An empty file skips the read and gives an empty head.
        head.resize(qsizetype(std::min<sqlite3_int64>(length, size)));
        if (!head.isEmpty())
            rc = file->pMethods->xRead(file, head.data(), int(head.size()), 0);
    }
    file->pMethods->xClose(file);
    // rc carries the failure of either the size query or the read. The file is already closed on
    // both paths.
    if (rc != SQLITE_OK)
        return fail(QStringLiteral("it cannot be read (SQLite error %1)").arg(rc));
    sqlite3_free(file);
    sqlite3_free_filename(name);
    return head;
}

Statement::Statement(sqlite3* db, const char* sql)
{
    // A failed prepare leaves m_stmt null, which prepared() reports and step() turns into
    // SQLITE_MISUSE.
    if (db && sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &m_stmt, nullptr) != SQLITE_OK)
        m_stmt = nullptr;
}

Statement::~Statement()
{
    sqlite3_finalize(m_stmt);
}

Statement::Statement(Statement&& other) noexcept
    : m_stmt(std::exchange(other.m_stmt, nullptr))
    , m_text(std::move(other.m_text))
{
}

Statement& Statement::operator=(Statement&& other) noexcept
{
    if (this != &other) {
        // The statement held so far is finalised before the other's is taken. Finalising a null
        // statement does nothing.
        sqlite3_finalize(m_stmt);
        m_stmt = std::exchange(other.m_stmt, nullptr);
        m_text = std::move(other.m_text);
    }
    return *this;
}

void Statement::bind(int position, qint64 value)
{
    sqlite3_bind_int64(m_stmt, position, value);
}

void Statement::bind(int position, const QString& text)
{
    // Grows so the buffer can be indexed by position. Buffers stay between runs and are reused.
    if (m_text.size() <= size_t(position))
        m_text.resize(size_t(position) + 1);
    QByteArray& utf8 = m_text[size_t(position)];
    QStringEncoder encoder(QStringEncoder::Utf8);
    // requiredSpace() is an upper bound, so the length is taken from the encoder's end pointer and
    // no terminator is needed. For "é", one UTF-16 unit, 3 bytes are reserved and 2 are bound.
    utf8.resize(encoder.requiredSpace(text.size()));
    char* end = encoder.appendToBuffer(utf8.data(), text);
    // The buffer stays as it is until the next bind at this position.
    sqlite3_bind_text(m_stmt, position, utf8.constData(), static_cast<int>(end - utf8.constData()), SQLITE_STATIC);
}

void Statement::bindBlob(int position, QByteArrayView bytes)
{
    // SQLITE_STATIC: SQLite keeps the caller's pointer, so the bytes must stay valid until the
    // statement is reset or rebound.
    sqlite3_bind_blob(m_stmt, position, bytes.data(), static_cast<int>(bytes.size()), SQLITE_STATIC);
}

void Statement::bindNull(int position)
{
    sqlite3_bind_null(m_stmt, position);
}

int Statement::step()
{
    return m_stmt ? sqlite3_step(m_stmt) : SQLITE_MISUSE;
}

void Statement::reset()
{
    if (m_stmt) {
        // Clearing the bindings sets every parameter to NULL, so a position left unbound in the
        // next run does not reuse the last run's value.
        sqlite3_reset(m_stmt);
        sqlite3_clear_bindings(m_stmt);
    }
}

qint64 Statement::integer(int column) const
{
    return sqlite3_column_int64(m_stmt, column);
}

double Statement::real(int column) const
{
    return sqlite3_column_double(m_stmt, column);
}

bool Statement::isNull(int column) const
{
    return sqlite3_column_type(m_stmt, column) == SQLITE_NULL;
}

QString Statement::text(int column) const
{
    // Stored as UTF-8: reading it as such spares SQLite a converted copy.
    const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(m_stmt, column));
    // A NULL column gives a null pointer and so a null QString.
    return data ? QString::fromUtf8(data, sqlite3_column_bytes(m_stmt, column)) : QString();
}

QByteArrayView Statement::blob(int column) const
{
    // The view points into SQLite's memory. It is valid only until the next step, reset or
    // finalize.
    const auto* data = static_cast<const char*>(sqlite3_column_blob(m_stmt, column));
    return QByteArrayView(data, sqlite3_column_bytes(m_stmt, column));
}

bool Statement::exec(sqlite3* db, const char* sql, QString* error)
{
    char* message = nullptr;
    // The message is allocated by SQLite and freed either way. Without one, or without a
    // connection, the text comes from sqliteError().
    const int rc = db ? sqlite3_exec(db, sql, nullptr, nullptr, &message) : SQLITE_MISUSE;
    if (rc != SQLITE_OK && error)
        *error = message ? QString::fromUtf8(message) : sqliteError(db);
    sqlite3_free(message);
    return rc == SQLITE_OK;
}

} // namespace kelvor::history
