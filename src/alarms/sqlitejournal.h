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
// on disk: a pass that fails is tried again with it. Its id is given at once, from the store's
// block of the journal's ids.
class SqliteAlarmJournal : public QObject, public AlarmJournal {
    Q_OBJECT
public:
    explicit SqliteAlarmJournal(HistoryStore& store, QObject* parent = nullptr);
    quint64 record(const AlarmEvent& event) override;

private:
    struct Line {
        qint64 id; // 0: the file gives it
        AlarmEvent event;
    };
    bool writeWaiting(QSqlDatabase& db, QString* error);

    HistoryStore& m_store;
    std::vector<Line> m_waiting;
    size_t m_inPass = 0; // of m_waiting, the events the pass under way holds
};

// The journal's events, oldest first, as they were recorded (a raise with its line's id as the
// alarm's): what restores the alarms in force after a restart.
std::vector<AlarmEvent> readJournal(HistoryReader& reader);

} // namespace kelvor::alarms
