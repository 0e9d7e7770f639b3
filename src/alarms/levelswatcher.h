#pragma once

#include "levels.h"

#include <QByteArray>
#include <QFileSystemWatcher>
#include <QObject>
#include <QTimer>

namespace kelvor::alarms {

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

    const QString& path() const { return m_path; }
    const LevelsFile& levels() const { return m_levels; }

public slots:
    // Reads the file now. True when its levels are in force (also when it did not change);
    // false, with refused() told, when it was refused.
    bool reload();

signals:
    void levelsChanged(const kelvor::alarms::LevelsFile& levels);
    // "alarms.json line 4: …": why the file was refused; the levels in force stay.
    void refused(const QString& reason);

private:
    void watch();

    QString m_path;
    LevelsFile m_levels;
    bool m_read = false;
    std::optional<QByteArray> m_lastText; // what was last read; nothing: the file was missing
    bool m_lastRefused = false;
    QFileSystemWatcher m_watcher;
    QTimer m_settle;
};

} // namespace kelvor::alarms
