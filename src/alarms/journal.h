#pragma once

#include "alarmevent.h"

#include <vector>

namespace kelvor::alarms {

// Where every raise, clear and acknowledgement is kept (the history database's alarm journal:
// id, time_ms, event, level, collector, channel, sensor, quantity, value, limit, operator,
// comment). record() is called on the station's thread as each event happens; an
// implementation that writes slowly batches the writes itself and never blocks the caller.
class AlarmJournal {
public:
    virtual ~AlarmJournal() = default;
    // Keeps the event; returns its id in the journal, which names a raised alarm in every
    // view and after a restart (0: the journal gives none).
    virtual quint64 record(const AlarmEvent& event) = 0;
};

// Keeps the events in memory, oldest first, numbered from 1: for tests, and for a station
// without a database.
class MemoryAlarmJournal : public AlarmJournal {
public:
    quint64 record(const AlarmEvent& event) override
    {
        const quint64 id = m_firstId + m_events.size();
        m_events.push_back(event);
        if (event.kind == EventKind::Raise && event.alarmId == 0)
            m_events.back().alarmId = id; // as a raise read back from the history's journal
        return id;
    }
    // Forgets the events; the numbers go on.
    void clear()
    {
        m_firstId += m_events.size();
        m_events.clear();
    }
    const std::vector<AlarmEvent>& events() const { return m_events; }

private:
    std::vector<AlarmEvent> m_events;
    quint64 m_firstId = 1;
};

} // namespace kelvor::alarms
