#pragma once

#include <QString>
#include <QTimer>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace kelvor {

// Watches the station's thread: a timer that should tick every 10 ms notes how late it is;
// a late tick is a stall of the event loop (and of the window, when there is one). Logs a
// stall over 100 ms, and the worst of the run when it goes.
//
// A stall is only measured when it ends, so a thread of the probe's own looks at the last
// tick every 50 ms and tells the stall in progress (a tick overdue by 50 ms or more): a loop
// held up for minutes shows while it lasts, not after.
class StallProbe {
public:
    // log (may be null) is called on the station's thread only. onWorse hears every new worst
    // stall (ms), onStall the stall in progress (ms, 0 while the loop runs) on every look;
    // both may be called on the probe's thread, never two at a time, so they must only store
    // (a gauge's Set, an atomic).
    explicit StallProbe(std::function<void(const QString&)> log, std::function<void(qint64)> onWorse = {},
                        std::function<void(qint64)> onStall = {});
    ~StallProbe();
    StallProbe(const StallProbe&) = delete;
    StallProbe& operator=(const StallProbe&) = delete;

    qint64 worstMs() const;

    static constexpr int kTickMs = 10;
    static constexpr int kLookMs = 50;

private:
    void tick();
    void look();
    void noteLocked(qint64 stallMs);
    static qint64 nowMs();

    std::function<void(const QString&)> m_log;
    std::function<void(qint64)> m_onWorse;
    std::function<void(qint64)> m_onStall;
    QTimer m_timer;

    mutable std::mutex m_mutex; // guards what follows, shared with the probe's thread
    std::condition_variable m_wake;
    bool m_stopping = false;
    qint64 m_lastTickMs = -1;
    qint64 m_worstMs = 0;
    std::thread m_looker;
};

} // namespace kelvor
