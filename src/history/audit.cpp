#include "audit.h"

#include "historystore.h"
#include "sqlite.h"

#include <QPointer>
#include <QSqlError>
#include <QSqlQuery>
#include <QThread>

namespace kelvor {

using history::notNullText;

bool writeAuditEntry(QSqlDatabase& db, const AuditEntry& entry, QString* error)
{
    QSqlQuery insert(db);
    insert.prepare(QStringLiteral("INSERT INTO audit (time_ms, user, address, action, detail) VALUES (?, ?, ?, ?, ?)"));
    insert.addBindValue(entry.timeMs);
    insert.addBindValue(notNullText(entry.user));
    insert.addBindValue(notNullText(entry.address));
    insert.addBindValue(notNullText(entry.action));
    insert.addBindValue(notNullText(entry.detail));
    if (insert.exec())
        return true;
    if (error)
        *error = QStringLiteral("audit: ") + insert.lastError().text();
    return false;
}

AuditTrail::AuditTrail(HistoryStore& store, QObject* parent)
    : QObject(parent)
    , m_store(store)
{
    m_store.addPassHook([self = QPointer<AuditTrail>(this)](QSqlDatabase& db, QString* error) {
        return !self || self->writeWaiting(db, error);
    });
    connect(&m_store, &HistoryStore::passCommitted, this, &AuditTrail::committed);
}

void AuditTrail::record(const AuditEntry& entry)
{
    {
        const std::lock_guard lock(m_mutex);
        if (m_waiting.size() >= kWaitingLimit) {
            // Never the entries the pass under way holds: it removes them when it is on disk.
            const auto first = m_waiting.begin() + static_cast<std::ptrdiff_t>(m_inPass);
            if (first != m_waiting.end()) {
                m_waiting.erase(first);
                ++m_dropped;
            }
        }
        m_waiting.push_back(entry);
    }
    // A login comes without a report: ask the store's thread for a pass of its own.
    if (QThread::currentThread() == m_store.thread()) {
        m_store.requestPass();
        return;
    }
    QMetaObject::invokeMethod(&m_store, [store = QPointer<HistoryStore>(&m_store)] {
        if (store)
            store->requestPass();
    }, Qt::QueuedConnection);
}

size_t AuditTrail::waitingCount() const
{
    const std::lock_guard lock(m_mutex);
    return m_waiting.size();
}

qint64 AuditTrail::droppedCount() const
{
    const std::lock_guard lock(m_mutex);
    return m_dropped;
}

bool AuditTrail::writeWaiting(QSqlDatabase& db, QString* error)
{
    // Copied out, so that the workers are not held while the statements run.
    // Marked as the pass's at once: from then on no drop touches them.
    std::vector<AuditEntry> entries;
    {
        const std::lock_guard lock(m_mutex);
        entries = m_waiting;
        m_inPass = entries.size();
    }
    for (const AuditEntry& entry : entries) {
        if (!writeAuditEntry(db, entry, error))
            return false;
    }
    return true;
}

void AuditTrail::committed()
{
    const std::lock_guard lock(m_mutex);
    m_waiting.erase(m_waiting.begin(), m_waiting.begin() + static_cast<std::ptrdiff_t>(m_inPass));
    m_inPass = 0;
}

} // namespace kelvor
