#pragma once

#include "alarms/notifier.h"

#include <QObject>
#include <QSqlDatabase>

#include <deque>
#include <memory>
#include <unordered_map>
#include <vector>

namespace kelvor {
class HistoryStore;
class SqliteOutbox;
}

namespace kelvor::alarms {

// The alarm program's events in the history's outbox (their target is "alarm-command", their
// payload the event's alarm JSON), so that the events not yet notified when the station stops
// are run after the next start. An event is written with the history's next pass, in the same
// transaction as that pass's reports and journal lines, and removed in a later pass once its
// program ran: a restart runs again at most what was running or had just run. Until a pass is
// on disk, what it wrote and removed is kept in memory and goes in with the next try.
class SqliteNotifierOutbox : public QObject, public NotifierOutbox {
    Q_OBJECT
public:
    static QString target() { return QStringLiteral("alarm-command"); }

    // The store must outlive this outbox or be closed first.
    explicit SqliteNotifierOutbox(HistoryStore& store, QObject* parent = nullptr);
    ~SqliteNotifierOutbox() override;

    // What an earlier run left for the program.
    struct Earlier {
        std::vector<KeptEvent> events; // oldest first, with their tickets
        qsizetype unreadable = 0;      // rows of a later kelvor: they stay where they are
    };
    // Opens the outbox in the history, which must be writable now, and reads what an earlier
    // run left. Events kept before go in with the next pass. Nothing, with the reason, when
    // the table cannot be read; it may be tried again later.
    std::optional<Earlier> open(QString* error);
    bool isOpen() const { return m_outbox != nullptr; }

    quint64 keep(const AlarmEvent& event) override;
    void forget(quint64 ticket) override;
    qsizetype unsaved() const override { return qsizetype(m_unsaved.size()); }

private:
    struct Unsaved {
        quint64 ticket;
        AlarmEvent event;
        qint64 createdMs;
    };
    // The pass hook: adds the kept events and removes the forgotten ones in the pass's
    // transaction.
    bool writePass(QString* error);
    void passCommitted();

    HistoryStore& m_store;
    std::unique_ptr<SqliteOutbox> m_outbox;
    quint64 m_nextTicket = 1;
    std::deque<Unsaved> m_unsaved;              // kept, not yet in the file, oldest first
    std::unordered_map<quint64, qint64> m_rows; // ticket → id of its row in the file
    std::vector<qint64> m_removed;              // rows whose events are done, still in the file
    // What the pass under way wrote: its rows (ticket, id), and how many of m_removed it took.
    bool m_inPass = false;
    std::vector<std::pair<quint64, qint64>> m_passRows;
    size_t m_passRemoved = 0;
};

} // namespace kelvor::alarms
