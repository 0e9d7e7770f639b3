#pragma once

#include "alarms/journal.h"

#include <QObject>
#include <QSqlDatabase>

#include <vector>

namespace kelvor {
class HistoryReader;
class HistoryStore;
}

namespace kelvor::alarms {

// The alarm journal in the history database. An event is written with the history's next
// pass, in the same transaction as that pass's reports, and kept in memory until the pass is
// on disk: a pass that fails is tried again with it.
class SqliteAlarmJournal : public QObject, public AlarmJournal {
    Q_OBJECT
public:
    explicit SqliteAlarmJournal(HistoryStore& store, QObject* parent = nullptr);
    void record(const AlarmEvent& event) override;

private:
    bool writeWaiting(QSqlDatabase& db, QString* error);

    HistoryStore& m_store;
    std::vector<AlarmEvent> m_waiting;
    size_t m_inPass = 0; // of m_waiting, the events the pass under way holds
};

// The journal's events, oldest first, as they were recorded: what restores the alarms in
// force after a restart.
std::vector<AlarmEvent> readJournal(HistoryReader& reader);

} // namespace kelvor::alarms
