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
    virtual void record(const AlarmEvent& event) = 0;
};

// Keeps the events in memory, oldest first: for tests, and for a station without a database.
class MemoryAlarmJournal : public AlarmJournal {
public:
    void record(const AlarmEvent& event) override { m_events.push_back(event); }
    const std::vector<AlarmEvent>& events() const { return m_events; }
    void clear() { m_events.clear(); }

private:
    std::vector<AlarmEvent> m_events;
};

} // namespace kelvor::alarms
