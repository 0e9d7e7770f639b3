#pragma once

#include "measurement/receivedreport.h"
#include "platform/clock.h"

#include <QAbstractTableModel>
#include <QHash>
#include <QPair>
#include <QString>
#include <QTimer>

#include <array>
#include <optional>
#include <span>
#include <vector>

namespace kelvor {

// What the site knows of a DTU. Online: a connection bears its name and something came from
// it within the quiet limit. Quiet: a connection bears its name but nothing came for longer.
// Offline: no connection bears its name.
enum class DtuState : quint8 { Online, Quiet, Offline };

// "online", "quiet", "offline": the words the table, the log and the metrics use.
QString dtuStateName(DtuState state);

// The station numbers its connections; a number is never used twice in a run, 0 is none.
using ConnectionId = quint64;

// A DTU the history store knew before this run, with its last report (UTC ms, 0 for none).
struct KnownDtu {
    QString name;
    qint64 lastReportMs = 0;
};

// One row of the site: one DTU name, or all connections that have no name yet.
struct SiteRow {
    QString name;
    QString peer;            // address:port of its connection, or of the last one it had
    QString collector;       // of its last report
    QString channel;
    qint64 connectedSinceMs = 0; // UTC ms; meaningful while connected
    qint64 lastReportMs = 0;     // UTC ms, 0: none yet
    qint64 activityMs = 0;       // the later of its last report and its current registration
    ConnectionId connection = 0; // the connection bearing its name, 0: none
    qint32 reportsToday = 0;
    qint32 reportsDay = 0;       // the local day (Julian day) reportsToday counts for
    qint32 reconnectsToday = 0;
    qint32 reconnectsDay = 0;
    qint32 connections = 0;      // 0 or 1; for the unnamed row, how many are unnamed
    qint8 sensorsTotal = -1;     // of the last report, -1: none yet
    qint8 sensorsFailed = 0;
    DtuState state = DtuState::Offline;
    qint8 alarmRank = 0;         // how serious its alarm is, 0: none
    QString alarm;               // the most serious alarm level of its boreholes, empty: none
    bool registered = false;     // a connection bore its name in this run
    bool queued = false;         // has an entry among the quiet deadlines
    bool dirty = false;          // changed since the view was last told
    bool unnamed = false;
};

// The site: one row per DTU name registered in this run (or known from the history store),
// never removed while the station runs, plus one row that counts the connections without a
// name. Fed through its slots by the station's signals; tells of each DTU's change of state.
//
// Cheap at thousands of DTUs: a report updates its row in place and marks it; the view hears
// of marked and new rows in one batch at most every kAnnounceMs. Going quiet costs no timer
// per DTU and no scan: deadlines wait in one min-heap and a single timer wakes for the
// earliest of them or for local midnight, whichever comes first. A report does not touch the
// heap: an entry found early is put back with the row's current deadline.
class SiteModel : public QAbstractTableModel {
    Q_OBJECT
public:
    enum Column : int {
        ColDtu,
        ColState,
        ColPeer,
        ColConnectedSince,
        ColLastReport,
        ColAge,
        ColReportsToday,
        ColCollector,
        ColChannel,
        ColSensors,
        ColReconnects,
        ColumnCount
    };
    // Columns as bits, to say which ones a batch changed.
    static constexpr quint32 columnBit(int column) { return 1u << column; }
    static constexpr quint32 kAllColumns = (1u << ColumnCount) - 1;
    // The row's DtuState as an int, for views that colour it.
    static constexpr int StateRole = Qt::UserRole + 1;

    static constexpr qint64 kDefaultQuietMs = 30 * 60 * 1000;
    static constexpr int kAnnounceMs = 250;
    // The name the station gives a connection before it registers.
    static QString unnamedName() { return kUnnamedDtu.toString(); }

    explicit SiteModel(Clock clock = systemClock(), QObject* parent = nullptr);
    ~SiteModel() override;

    // Nothing for longer than this makes a connected DTU quiet.
    void setQuietLimit(qint64 ms);
    qint64 quietLimit() const { return m_quietMs; }

    // The DTUs the history store knew, as offline rows; a name already present keeps its row
    // and takes the later last report. Call at start, before the station opens.
    void addKnownDtus(std::span<const KnownDtu> dtus);

    // Every row, including those the view has not been told about yet.
    int size() const { return static_cast<int>(m_rows.size()); }
    const SiteRow& at(int row) const { return m_rows[static_cast<size_t>(row)]; }
    int rowOf(const QString& name) const { return m_rowByName.value(name, -1); }
    // The most serious alarm in force of the boreholes a DTU carries ("alarm", "no-data"…,
    // ranked: higher is more serious; an empty level: none). Shown beside its state, and
    // sorted first among DTUs of the same state.
    void setAlarm(const QString& dtu, const QString& level, int rank);
    // The text the table shows in a cell.
    QString text(int row, int column) const;
    // Named DTUs in a state (the unnamed row is not a DTU), and connections held.
    int count(DtuState state) const { return m_stateCounts[static_cast<size_t>(state)]; }
    int connectionCount() const { return static_cast<int>(m_connections.size()); }

    // The order of the site table: by the column's value, then by name. On the state column
    // offline comes first, then quiet, then online; an unnamed row without connections sorts
    // with the online rows, as nothing there needs a look.
    bool rowLess(int left, int right, int column) const;

    // Tells views that the age cells of these rows have moved on; a view calls it for the
    // rows it shows, so a tick never repaints the whole table.
    void refreshAges(std::span<const int> rows);

    // When the single timer is due next (UTC ms), for tests; 0 when nothing waits.
    qint64 nextWakeMs() const { return m_wakeMs; }

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

public slots:
    // The station's signals, in the order they happen to a connection; they connect straight
    // to Station's signals of the same names. Times come from the clock.
    void connectionOpened(kelvor::ConnectionId id, const QString& peer);
    // A name that a newer connection registers is taken over by it: the row stays, and the
    // older connection's close (which the station sends after) leaves it alone.
    void dtuRegistered(kelvor::ConnectionId id, const QString& name);
    void reportReceived(kelvor::ConnectionId id, const kelvor::ReceivedReport& report);
    void connectionClosed(kelvor::ConnectionId id, const QString& name, const QString& reason);

    // Brings states up to the clock: rows due to go quiet, and a new day. The timer calls it.
    void tick();
    // Tells the view about new and changed rows now.
    void announceChanges();

signals:
    // A named DTU changed state. A DTU seen for the first time in this run comes from offline.
    void stateChanged(const QString& dtu, kelvor::DtuState oldState, kelvor::DtuState newState);
    // A batch of changes went to the view: the columns whose values changed in it, as
    // columnBit()s (every column when rows were added). A sorted view re-sorts once on it
    // when its sort column is among them, rather than once per changed row.
    void batchAnnounced(quint32 columns);

private:
    // A connection's row: -1 while it bears no name, kSuperseded once another connection
    // took its name over (or it was closed).
    static constexpr int kSuperseded = -2;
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

    qint64 nowMs() const;
    int rowFor(const QString& name);
    int unnamedRow();
    void setState(int row, DtuState state);
    void evaluate(int row, qint64 now);
    void queueDeadline(int row, qint64 now);
    void markDirty(int row, quint32 columns);
    void detach(ConnectionId id, Connection& connection);
    void rollDay(qint64 now);
    qint32 dayOf(qint64 ms);
    void armTimer(qint64 now);

    Clock m_clock;
    qint64 m_quietMs = kDefaultQuietMs;
    std::vector<SiteRow> m_rows;
    QHash<QString, int> m_rowByName;
    QHash<QString, QPair<QString, int>> m_alarms; // by DTU, also of DTUs without a row yet
    QHash<ConnectionId, Connection> m_connections;
    std::vector<Deadline> m_deadlines; // a min-heap on atMs
    std::vector<int> m_dirty;
    quint32 m_dirtyColumns = 0;
    int m_announced = 0;               // rows the view knows
    int m_unnamed = -1;                // the unnamed row, once a connection went without a name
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
