#pragma once

#include <QLatin1StringView>
#include <QObject>
#include <QSqlDatabase>
#include <QString>

#include <mutex>
#include <vector>

namespace kelvor {

class HistoryStore;

// One action of a person, as the audit keeps it: when, who (a web user, or the operating
// system's user for a command), from which address (empty at the station itself), what, and
// the detail that tells it apart. Never a password or a session id.
struct AuditEntry {
    qint64 timeMs = 0;
    QString user;
    QString address;
    QString action;
    QString detail;
};

// The audit's actions, by the names it stores.
namespace audit {
inline constexpr QLatin1StringView kLogin{"login"};
inline constexpr QLatin1StringView kLoginFailed{"login-failed"};
inline constexpr QLatin1StringView kLogout{"logout"};
inline constexpr QLatin1StringView kAck{"ack"};
inline constexpr QLatin1StringView kUserAdd{"user-add"};
inline constexpr QLatin1StringView kUserRemove{"user-remove"};
inline constexpr QLatin1StringView kUserRole{"user-role"};
inline constexpr QLatin1StringView kPasswd{"passwd"};
inline constexpr QLatin1StringView kBaseSet{"base-set"};
inline constexpr QLatin1StringView kBaseClear{"base-clear"};
inline constexpr QLatin1StringView kLevelsChanged{"levels-changed"};
} // namespace audit

// Appends the entry on an open connection, inside the caller's transaction. False with the
// reason.
bool writeAuditEntry(QSqlDatabase& db, const AuditEntry& entry, QString* error);

// The audit of the running station: entries recorded from any thread (the web server's
// workers, the event loop) go into the history with its next pass, in the same transaction
// as the pass's reports and journal lines, and wait in memory until that pass is on disk. The
// store's thread writes them; record() only queues and asks that thread for a pass. An entry
// from another thread asks through the store's event loop: let it run once after the last
// such entry (stop the workers first) before the store closes.
class AuditTrail : public QObject {
    Q_OBJECT
public:
    // At most this many entries wait while the history cannot be written; past it the oldest
    // are dropped and counted.
    static constexpr size_t kWaitingLimit = 100000;

    explicit AuditTrail(HistoryStore& store, QObject* parent = nullptr);
    // Thread-safe.
    void record(const AuditEntry& entry);
    size_t waitingCount() const;
    qint64 droppedCount() const;

private:
    bool writeWaiting(QSqlDatabase& db, QString* error);
    void committed();

    HistoryStore& m_store;
    mutable std::mutex m_mutex;
    std::vector<AuditEntry> m_waiting;
    size_t m_inPass = 0; // of m_waiting, the entries the pass under way holds
    qint64 m_dropped = 0;
};

} // namespace kelvor
