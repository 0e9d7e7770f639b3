#pragma once

#include "platform/clock.h"
#include "station/stationtypes.h"

#include <QHash>
#include <QObject>
#include <QPair>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <array>
#include <optional>
#include <span>
#include <vector>

namespace kelvor {

// What a DTU's record holds, one bit each, so that a batch of changes says what it touched.
enum class DtuField : int {
    Name,
    State,
    Peer,
    ConnectedSince,
    LastReport,
    Age,
    ReportsToday,
    Collector,
    Channel,
    Sensors,
    Reconnects,
    Count
};

// One DTU name, or all connections that have no name yet.
struct DtuRecord {
    QString name;
    QString peer;            // address:port of its connection, or of the last one it had
    QString collector;       // of its last report
    QString channel;
    qint64 connectedSinceMs = 0; // UTC ms; meaningful while connected
    qint64 lastReportMs = 0;     // UTC ms, 0: none yet
    qint64 activityMs = 0;       // what keeps it online: its last report, or its registration until it reported
    // When it went offline in this run (UTC ms), for the alarms; 0: not offline, offline since
    // before this run (known from the history only), or it carried a report since.
    qint64 offlineSinceMs = 0;
    ConnectionId connection = 0; // the connection bearing its name, 0: none
    qint32 reportsToday = 0;
    qint32 reportsDay = 0;       // the local day (Julian day) reportsToday counts for
    qint32 reconnectsToday = 0;
    qint32 reconnectsDay = 0;
    qint32 connections = 0;      // 0 or 1; for the unnamed record, how many are unnamed
    qint8 sensorsTotal = -1;     // of the last report, -1: none yet
    qint8 sensorsFailed = 0;
    DtuState state = DtuState::Offline;
    qint8 alarmRank = 0;         // how serious its alarm is, 0: none
    QString alarm;               // the most serious alarm level of its boreholes, empty: none
    bool registered = false;     // a connection bore its name in this run
    bool reported = false;       // it sent a report in this run: from then on only reports keep it online
    bool queued = false;         // has an entry among the deadlines (going quiet, or being forgotten)
    bool dirty = false;          // changed since listeners were last told
    bool unnamed = false;

    // Today's counts (the day is the registry's today()).
    qint32 reportsOn(qint32 day) const { return reportsDay == day ? reportsToday : 0; }
    qint32 reconnectsOn(qint32 day) const { return reconnectsDay == day ? reconnectsToday : 0; }
};

// The one owner of every DTU's state: one record per DTU name registered in this run (or known
// from the history store), plus one record that counts the connections without a name. Fed by
// the station's signals through its slots; tells of each DTU's change of state at once, and of
// everything else in batches. The site table, the forwarder, the metrics, the alarms and the
// web view read it; none keeps a copy.
//
// Names come from the network, so records do not live for ever. A DTU that never reported is
// forgotten once it has been gone for the quiet limit: a name that only registered and left
// tells nothing worth keeping. And the table holds at most dtuLimit() DTUs: past it, the pass
// drops those that never reported first (gone before connected, the longest gone first), then
// those gone longest since their last report. A DTU that holds a connection and has reported
// is never dropped: its record is paired with a connection, and the descriptors the station
// may open bound those.
// Records go in the batch pass, in one sweep: listeners hear recordsRemoving(), then
// recordsRemoved(), then dtusDropped() with the names and why.
//
// Cheap at thousands of DTUs: a report updates its record in place and marks it; listeners
// hear of marked and new records in one batch at most every kAnnounceMs. Going quiet, and being
// forgotten, cost no timer per DTU and no scan: deadlines wait in one min-heap and a single
// timer wakes for the earliest of them or for local midnight, whichever comes first. A report
// does not touch the heap: an entry found early is put back with the record's current deadline.
class DtuRegistry : public QObject {
    Q_OBJECT
public:
    static constexpr quint32 fieldBit(DtuField field) { return 1u << static_cast<int>(field); }
    static constexpr quint32 kAllFields = (1u << static_cast<int>(DtuField::Count)) - 1;
    static constexpr int kAnnounceMs = 250;
    // How many DTUs the table holds at most, unless setDtuLimit() says otherwise.
    static constexpr int kDefaultDtuLimit = 20000;
    // Why a pass let DTUs go.
    enum class DropReason {
        Unreported, // never reported, and gone for the quiet limit
        Limit,      // the table was over its limit
    };
    Q_ENUM(DropReason)
    // The name the station gives a connection before it registers.
    static QString unnamedName() { return kUnnamedDtu.toString(); }

    explicit DtuRegistry(Clock clock = systemClock(), QObject* parent = nullptr);
    ~DtuRegistry() override;

    // Nothing for longer than this makes a connected DTU quiet.
    void setQuietLimit(qint64 ms);
    qint64 quietLimit() const { return m_quietMs; }
    // How many DTUs (named records) the table holds at most after each pass; at least 1.
    void setDtuLimit(int dtus);
    int dtuLimit() const { return m_dtuLimit; }

    // The DTUs the history store knew, as offline records; a name already present keeps its
    // record and takes the later last report. Past the limit, those that reported last stay.
    // Call at start, before the station opens.
    void addKnownDtus(std::span<const KnownDtu> dtus);

    // Every record, including those listeners have not been told about yet.
    int size() const { return static_cast<int>(m_rows.size()); }
    const DtuRecord& at(int row) const { return m_rows[static_cast<size_t>(row)]; }
    int rowOf(const QString& name) const { return m_rowByName.value(name, -1); }
    // The records listeners have been told about: the first announced() of them.
    int announced() const { return m_announced; }
    // A named DTU's state; nothing for a name the site has never seen.
    std::optional<DtuState> stateOf(const QString& name) const;
    // Since when a named DTU has been offline (its record's offlineSinceMs); nothing when it is
    // not, or went offline before this run, or carried a report since.
    std::optional<qint64> offlineSince(const QString& name) const;
    // The most serious alarm in force of the boreholes a DTU carries ("alarm", "no-data"…,
    // ranked: higher is more serious; an empty level: none). Kept also for DTUs not seen yet.
    void setAlarm(const QString& dtu, const QString& level, int rank);
    // Named DTUs in a state (the unnamed record is not a DTU), and connections held.
    int count(DtuState state) const { return m_stateCounts[static_cast<size_t>(state)]; }
    int connectionCount() const { return static_cast<int>(m_connections.size()); }

    // The local day that "today" means (Julian day) and the registry's clock, UTC ms.
    qint32 today() const { return m_today; }
    qint64 nowMs() const;
    // When the single timer is due next (UTC ms), for tests; 0 when nothing waits.
    qint64 nextWakeMs() const { return m_wakeMs; }

public slots:
    // The station's signals, in the order they happen to a connection; they connect straight
    // to Station's signals of the same names. Times come from the clock.
    void connectionOpened(kelvor::ConnectionId id, const QString& peer);
    // A name that a newer connection registers is taken over by it: the record stays, and the
    // older connection's close (which the station sends after) leaves it alone.
    void dtuRegistered(kelvor::ConnectionId id, const QString& name);
    void reportReceived(kelvor::ConnectionId id, const kelvor::ReceivedReport& report);
    void connectionClosed(kelvor::ConnectionId id, const QString& name, const QString& reason);

    // Brings states up to the clock: records due to go quiet or to be forgotten (they go at the
    // next pass), and a new day. The timer calls it.
    void tick();
    // Lets go of the records due to go, then tells listeners about new and changed records now.
    void announceChanges();

signals:
    // A named DTU changed state. A DTU seen for the first time in this run comes from offline.
    void stateChanged(const QString& dtu, kelvor::DtuState oldState, kelvor::DtuState newState);
    // A batch: records [before, after) are new; changedRows (ascending, all below before) changed
    // in the fields given as fieldBit()s (every field when records were added).
    void changesAnnounced(int before, int after, const std::vector<int>& changedRows, quint32 fields);
    // A new local day began: the counts of today read 0 for the first `announced` records.
    void dayChanged(int announced);
    // Records listeners know are about to go: rows ascending, all below announced(). They can
    // still be read; once recordsRemoved() comes they are gone and the rows after each of them
    // have moved down, and announced() counts only those left.
    void recordsRemoving(const std::vector<int>& rows);
    void recordsRemoved();
    // The DTUs one pass let go and why (after recordsRemoved(), also for records listeners had
    // not been told about yet).
    void dtusDropped(const QStringList& names, kelvor::DtuRegistry::DropReason reason);

private:
    // A connection's record: -1 while it bears no name, kSuperseded once another connection
    // took its name over (or it was closed), kDropped when its name's record was let go while
    // it was connected (a report on it makes the record again).
    static constexpr int kSuperseded = -2;
    static constexpr int kDropped = -3;
    struct Connection {
        int row = -1;
        QString peer;
        qint64 openedMs = 0;
    };
    struct Deadline {
        qint64 atMs;
        int row;
        bool operator>(const Deadline& other) const { return atMs > other.atMs; }
    };

    int rowFor(const QString& name);
    int unnamedRow();
    void setState(int row, DtuState state);
    void evaluate(int row, qint64 now);
    void queueDeadline(int row, qint64 now);
    void markDirty(int row, quint32 fields);
    void scheduleAnnounce();
    bool forgettable(const DtuRecord& row, qint64 now) const;
    void dropPass(qint64 now);
    // Marks up to `excess` records to go for the limit; how many it marked.
    int chooseOverLimit(std::vector<char>& going, int excess) const;
    void removeRows(const std::vector<char>& going);
    void detach(ConnectionId id, Connection& connection);
    void rollDay(qint64 now);
    qint32 dayOf(qint64 ms);
    void armTimer(qint64 now);

    Clock m_clock;
    qint64 m_quietMs = kDefaultQuietMs;
    int m_dtuLimit = kDefaultDtuLimit;
    std::vector<DtuRecord> m_rows;
    QHash<QString, int> m_rowByName;
    QHash<QString, QPair<QString, int>> m_alarms; // by DTU, also of DTUs without a record yet
    QHash<ConnectionId, Connection> m_connections;
    std::vector<Deadline> m_deadlines; // a min-heap on atMs
    std::vector<int> m_dirty;
    std::vector<int> m_forgettable;    // found due to be forgotten since the last pass
    quint32 m_dirtyFields = 0;
    int m_announced = 0;               // records listeners know
    int m_unnamed = -1;                // the unnamed record, once a connection went without a name
    std::array<int, 3> m_stateCounts{};
    // The local day that "today" means, and where it ends (UTC ms).
    qint32 m_today = 0;
    qint64 m_dayStartMs = 0;
    qint64 m_dayEndMs = 0;
    QTimer m_wake;
    qint64 m_wakeMs = 0;
    QTimer m_announce;
};

// Reads the minutes of --quiet-after: a whole number from 1 to 10080 (a week). The limit in
// milliseconds, or nothing with the reason in error.
std::optional<qint64> parseQuietAfter(const QString& text, QString* error = nullptr);

} // namespace kelvor
