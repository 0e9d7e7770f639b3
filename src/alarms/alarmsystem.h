#pragma once

#include "alarmlistmodel.h"
#include "basebook.h"
#include "engine.h"
#include "levelswatcher.h"
#include "notifier.h"
#include "options.h"

#include <QObject>

#include <memory>

namespace kelvor::alarms {

class AlarmJournal;

// A station's alarms put together: alarms.json watched and put in force, the bases (alarms.json's
// and those stored in the history), the engine, the notification program (when --alarm-command
// names one) and the list's model. What the station still connects: its reports, registrations
// and DTU states to engine(), the journal, the history to bases(), and warning() to where the
// operator reads it.
class AlarmSystem : public QObject {
    Q_OBJECT
public:
    struct Settings {
        AlarmOptions options;                         // --alarms, --alarm-command
        Clock clock = systemClock();
        qint64 quietLimitMs = kDefaultQuietMs; // the site view's (--quiet-after)
        int commandTimeoutMs = 30'000;
        std::function<void(const QString& line)> log; // events, failures, refusals; null: none
        const DtuRegistry* registry = nullptr;        // the DTUs' states (not owned); null: none offline
    };

    // The journal (may be null) is not owned and must outlive the system.
    AlarmSystem(const analysis::ReadingSource& source, Settings settings, AlarmJournal* journal,
                QObject* parent = nullptr);
    ~AlarmSystem() override;

    // Reads alarms.json and puts its levels in force. False, with warning() told, when it is
    // refused: the station runs on without levels until the file is mended.
    bool start();

    AlarmEngine& engine() { return *m_engine; }
    BaseBook& bases() { return *m_bases; }
    LevelsWatcher& watcher() { return *m_watcher; }
    // The alarm list's rows, one per borehole, as the window and the web view show them.
    const AlarmGroups& groups() const { return m_engine->groups(); }
    AlarmListModel& listModel() { return *m_model; }
    AlarmNotifier* notifier() { return m_notifier.get(); } // null without --alarm-command

signals:
    // Something the operator should read: alarms.json refused (with its line), a borehole that
    // cannot be judged.
    void warning(const QString& text);

private:
    std::unique_ptr<AlarmNotifier> m_notifier;
    std::unique_ptr<BaseBook> m_bases;
    std::unique_ptr<AlarmEngine> m_engine;
    std::unique_ptr<LevelsWatcher> m_watcher;
    std::unique_ptr<AlarmListModel> m_model;
    std::function<void(const QString&)> m_log;
};

} // namespace kelvor::alarms
