#pragma once

#include "measurement/receivedreport.h"

#include <QObject>
#include <QSqlDatabase>
#include <QString>
#include <QTimer>

#include <functional>
#include <memory>

namespace kelvor {

// The history's place unless told otherwise: history.sqlite in the data folder (Sensor_data)
// of the given folder, the executable's.
QString defaultHistoryPath(const QString& moduleDirectory);

// Keeps every report in an embedded SQLite database (the history), beside the list and the
// data files. One thread: add() answers at once whether a report is new or a copy of one
// already kept; the reports of one pass of the event loop are written in one transaction
// when the pass ends. When the database cannot be written the reports wait in memory, in
// order, and go in when writing works again; a file that is not a history of ours is never
// written to. While no file could be opened at all (Waiting), copies are recognised only
// among the reports that wait; the file's unique index still keeps each report once.
class HistoryStore : public QObject {
    Q_OBJECT
public:
    enum class OpenStatus {
        Opened,  // ready
        Waiting, // cannot be written now (folder read-only or missing, locked, disk full):
                 // reports wait in memory and opening is tried again every retry interval
        Refused, // not a history of ours, damaged, or from a newer kelvor: left untouched;
                 // the store stays off
    };
    struct OpenResult {
        OpenStatus status = OpenStatus::Refused;
        QString reason; // why it waits or refuses
    };

    enum class Outcome {
        New,       // kept (or waiting to be written); id is its history id
        Duplicate, // the same collector, channel, date, time and readings are kept already
        Off,       // the store is not open: nothing is kept
    };
    struct AddResult {
        Outcome outcome = Outcome::Off;
        qint64 id = 0;
    };

    // Runs inside the transaction of a pass, after the pass's reports are in, so that other
    // tables of the history (the forwarding outbox, the alarm journal) change together with
    // them: it runs its statements (QSqlQuery on db) and never begins or ends a transaction.
    // False (with the reason) rolls the whole pass back: the reports wait and the hook is
    // called again with the next try, so it must keep its rows until passCommitted. While
    // writing fails, hooks run only with the tries.
    using PassHook = std::function<bool(QSqlDatabase& db, QString* error)>;

    static constexpr qsizetype kDefaultQueueLimit = 200000;
    static constexpr int kDefaultRetryMs = 3000;
    static constexpr int kDefaultBusyTimeoutMs = 50;
    static constexpr int kDefaultPassLimit = 1000;

    explicit HistoryStore(QObject* parent = nullptr);
    // Writes what waits, if it can, then closes.
    ~HistoryStore() override;

    OpenResult open(const QString& path);
    // Writes what waits (if it can) and closes. Gives how many reports could not be written:
    // they are lost (and counted among the dropped).
    qint64 close();
    bool isOpen() const;      // Opened or Waiting: add() keeps reports
    bool isWritable() const;  // opened, and the last write worked
    QString path() const { return m_path; }

    // A report from a DTU. Decides at once; emits reportAdded or duplicateReport.
    AddResult add(const ReceivedReport& report);
    // A report read from a data file (marked as imported).
    AddResult addImported(const ReceivedReport& report);

    // Writes everything that waits now, in passes; true when nothing waits any more.
    bool flush();
    // Asks for a pass even without new reports, for a hook that has rows of its own.
    void requestPass();
    void addPassHook(PassHook hook);
    // An id for a line of the alarm journal that a pass hook will write, from this store's
    // block of the journal's ids: no other writer of the file takes it. 0 before the file was
    // ever opened.
    qint64 takeJournalId();
    // The writing connection, for reads and for the hooks; not to be kept beyond close().
    QSqlDatabase database() const { return m_db; }

    qint64 waitingCount() const;
    qint64 droppedCount() const { return m_dropped; }
    qint64 duplicateCount() const { return m_duplicates; }
    // Why writing fails at the moment; empty while it works.
    QString failure() const { return m_failure; }

    // At most this many reports wait in memory; past it the oldest are dropped and counted.
    void setQueueLimit(qsizetype limit) { m_queueLimit = limit; }
    void setRetryInterval(int ms) { m_retryMs = ms; }
    // How long one write waits for a lock held by another process (the import tool).
    void setBusyTimeout(int ms) { m_busyTimeoutMs = ms; }
    // At most this many reports go into one transaction, so that a backlog never stalls the
    // event loop for long.
    void setPassLimit(int reports) { m_passLimit = reports; }

signals:
    // A new report, with its history id (increasing, never given twice: forwarding uses it
    // as its message id).
    void reportAdded(const kelvor::ReceivedReport& report, qint64 id);
    // A copy of a report already kept; counts nowhere but here.
    void duplicateReport(const kelvor::ReceivedReport& report, qint64 duplicates);
    // Writing failed (and will be tried again): the reason, how many reports wait in memory,
    // how many were dropped in all because too many waited.
    void writingFailed(const QString& reason, qint64 waiting, qint64 dropped);
    void writingRecovered();
    // A pass was committed: every report up to this id is in the file.
    void passCommitted(qint64 lastId);

private:
    struct Impl;
    enum class State { Closed, Refused, Waiting, Open };

    AddResult addReport(const ReceivedReport& report, bool imported);
    OpenResult tryOpen();
    // "history <path> cannot be written: <why>", as the status bar and the log say it.
    QString cannotWrite(const QString& why) const;
    bool runPass();
    void failed(const QString& reason);
    void schedulePass();
    qint64 shutDown();

    State m_state = State::Closed;
    QString m_path;
    QSqlDatabase m_db;
    std::unique_ptr<Impl> d;
    QTimer m_passTimer;
    QTimer m_retryTimer;
    QString m_failure;
    qint64 m_dropped = 0;
    qint64 m_duplicates = 0;
    qsizetype m_queueLimit = kDefaultQueueLimit;
    int m_retryMs = kDefaultRetryMs;
    int m_busyTimeoutMs = kDefaultBusyTimeoutMs;
    int m_passLimit = kDefaultPassLimit;
};

} // namespace kelvor
