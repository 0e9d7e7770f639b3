#include "notifieroutbox.h"

#include "alarmjson.h"

#include "history/historystore.h"
#include "history/sqliteoutbox.h"

#include <QDateTime>
#include <QPointer>

#include <algorithm>
#include <limits>

namespace kelvor::alarms {

SqliteNotifierOutbox::SqliteNotifierOutbox(HistoryStore& store, QObject* parent)
    : QObject(parent)
    , m_store(store)
{
    // The store may outlive this outbox (and write what waits when it closes): the hook then
    // has nothing to add.
    m_store.addPassHook([self = QPointer<SqliteNotifierOutbox>(this)](QSqlDatabase&, QString* error) {
        return !self || self->writePass(error);
    });
    connect(&m_store, &HistoryStore::passCommitted, this, &SqliteNotifierOutbox::passCommitted);
}

SqliteNotifierOutbox::~SqliteNotifierOutbox() = default;

std::optional<SqliteNotifierOutbox::Earlier> SqliteNotifierOutbox::open(QString* error)
{
    QString reason;
    if (!error)
        error = &reason;
    if (m_outbox)
        return Earlier{};
    if (!m_store.isWritable()) {
        *error = QStringLiteral("the history cannot be written now");
        return std::nullopt;
    }
    std::unique_ptr<SqliteOutbox> outbox = SqliteOutbox::open(m_store.database(), error);
    std::vector<OutboxMessage> rows;
    if (!outbox || !outbox->read(target(), 0, std::numeric_limits<int>::max(), &rows, error))
        return std::nullopt;
    Earlier earlier;
    for (const OutboxMessage& row : rows) {
        std::optional<AlarmEvent> event = alarmEventFromJson(row.payload);
        if (!event) {
            ++earlier.unreadable;
            continue;
        }
        const quint64 ticket = m_nextTicket++;
        m_rows.emplace(ticket, row.id);
        earlier.events.push_back({ticket, std::move(*event)});
    }
    m_outbox = std::move(outbox);
    if (!m_unsaved.empty() || !m_removed.empty())
        m_store.requestPass();
    return earlier;
}

quint64 SqliteNotifierOutbox::keep(const AlarmEvent& event)
{
    const quint64 ticket = m_nextTicket++;
    m_unsaved.push_back({ticket, event, QDateTime::currentMSecsSinceEpoch()});
    m_store.requestPass(); // an acknowledgement or a silence alarm may come without a report
    return ticket;
}

void SqliteNotifierOutbox::forget(quint64 ticket)
{
    const auto unsaved = std::find_if(m_unsaved.begin(), m_unsaved.end(), [ticket](const Unsaved& u) { return u.ticket == ticket; });
    if (unsaved != m_unsaved.end()) {
        m_unsaved.erase(unsaved); // done before it was written: nothing to remove
        return;
    }
    const auto row = m_rows.find(ticket);
    if (row == m_rows.end())
        return;
    m_removed.push_back(row->second);
    m_rows.erase(row);
    m_store.requestPass();
}

bool SqliteNotifierOutbox::writePass(QString* error)
{
    if (!m_outbox)
        return true; // not opened yet: what is kept waits in memory
    if (m_inPass && !m_outbox->resync(error))
        return false; // the pass before was rolled back, and its rows with it
    m_inPass = true;
    m_passRows.clear();
    m_passRemoved = 0;
    if (!m_unsaved.empty()) {
        // Ids are given here, in the order kept: above every row the table holds, whatever
        // the clock says, so the events run after a restart in the order they happened.
        std::vector<OutboxMessage> rows;
        rows.reserve(m_unsaved.size());
        const QString target = SqliteNotifierOutbox::target();
        qint64 id = m_outbox->lastId();
        for (const Unsaved& u : m_unsaved) {
            id = nextOutboxId(id);
            rows.push_back({id, QStringLiteral(""), alarmEventJson(u.event, true), 1, false, u.createdMs, target});
            m_passRows.emplace_back(u.ticket, id);
        }
        if (!m_outbox->append(rows, error))
            return false;
    }
    if (!m_removed.empty()) {
        std::vector<IdRange> ranges;
        ranges.reserve(m_removed.size());
        for (const qint64 id : m_removed)
            ranges.push_back({id, id}); // rows of events still waiting may lie between them
        if (!m_outbox->remove(target(), ranges, error))
            return false;
        m_passRemoved = m_removed.size();
    }
    return true;
}

void SqliteNotifierOutbox::passCommitted()
{
    if (!m_inPass)
        return;
    m_inPass = false;
    // The hook and the commit follow each other without a return to the event loop: what the
    // pass wrote is at the front, in order.
    for (const auto& [ticket, id] : m_passRows) {
        const auto written = std::find_if(m_unsaved.begin(), m_unsaved.end(), [t = ticket](const Unsaved& u) { return u.ticket == t; });
        if (written != m_unsaved.end())
            m_unsaved.erase(written);
        m_rows.emplace(ticket, id);
    }
    m_passRows.clear();
    m_removed.erase(m_removed.begin(), m_removed.begin() + std::ptrdiff_t(m_passRemoved));
    m_passRemoved = 0;
}

} // namespace kelvor::alarms
