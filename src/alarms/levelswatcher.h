#pragma once

#include "levels.h"

#include <QByteArray>
#include <QFileSystemWatcher>
#include <QObject>
#include <QThread>
#include <QTimer>

#include <memory>

namespace kelvor::alarms {

// Reads and parses alarms.json on a thread of its own, so that a large file never holds up
// the thread that owns the station. It shares nothing with the watcher: the path goes in with
// a request, the result comes back whole with a queued signal.
class LevelsReader : public QObject {
    Q_OBJECT
public slots:
    void read(quint64 request, const QString& path);
signals:
    void done(quint64 request, const kelvor::alarms::LevelsRead& result);
};

// Keeps the levels of alarms.json in force and reads the file again when it changes on disk
// (written in place, replaced by a rename, created or removed). A file that is refused
// leaves the levels in force as they were; a missing file holds no levels.
class LevelsWatcher : public QObject {
    Q_OBJECT
public:
    // Changes are read this long after the last one, so a file written in several steps is
    // read once, whole.
    static constexpr int kSettleMs = 200;

    explicit LevelsWatcher(QString path, QObject* parent = nullptr);
    // Waits for a read in progress (bounded by the file's size limit) before it goes.
    ~LevelsWatcher() override;

    const QString& path() const { return m_path; }
    const LevelsFile& levels() const { return m_levels; }

    // Reads the file now, on this thread, and puts it in force: for the start, when the
    // levels must be there before the first report. True when its levels are in force (also
    // when it did not change); false, with refused() told, when it was refused. A reload still
    // on the reader's thread is dropped.
    bool load();

public slots:
    // Reads the file on the reader's thread and returns at once; levelsChanged() or refused()
    // follow when it has been read, nothing when it did not change. A reload asked while one
    // is being read supersedes it: the older one's result is never put in force.
    void reload();

signals:
    void levelsChanged(const kelvor::alarms::LevelsFile& levels);
    // "/…/alarms.json line 4: …": why the file was refused; the levels in force stay.
    void refused(const QString& reason);

private:
    void watch();
    void startReading();
    void onRead(quint64 request, kelvor::alarms::LevelsRead result);
    bool apply(LevelsRead result);

    QString m_path;
    LevelsFile m_levels;
    bool m_read = false;
    std::optional<QByteArray> m_lastText; // what was last read; nothing: the file was missing
    bool m_lastRefused = false;
    QFileSystemWatcher m_watcher;
    QTimer m_settle;

    QThread m_thread;
    std::unique_ptr<LevelsReader> m_reader; // lives on m_thread
    quint64 m_request = 0;                  // the newest read asked for; older results are dropped
    bool m_reading = false;                 // a read is on the reader's thread
    bool m_readAgain = false;               // and a newer one waits for it to end
};

} // namespace kelvor::alarms
