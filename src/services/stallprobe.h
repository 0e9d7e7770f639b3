#pragma once

#include <QElapsedTimer>
#include <QString>
#include <QTimer>

#include <functional>

namespace kelvor {

// Watches the station's thread: a timer that should tick every 10 ms notes how late it is;
// a late tick is a stall of the event loop (and of the window, when there is one). Logs a
// stall over 100 ms, and the worst of the run when it goes.
class StallProbe {
public:
    // log may be null; onWorse hears every new worst stall (ms).
    explicit StallProbe(std::function<void(const QString&)> log, std::function<void(qint64)> onWorse = {});
    ~StallProbe();
    StallProbe(const StallProbe&) = delete;
    StallProbe& operator=(const StallProbe&) = delete;

    qint64 worstMs() const { return m_worstMs; }

private:
    void tick();
    static constexpr int kTickMs = 10;
    std::function<void(const QString&)> m_log;
    std::function<void(qint64)> m_onWorse;
    QTimer m_timer;
    QElapsedTimer m_clock;
    qint64 m_lastMs = -1;
    qint64 m_worstMs = 0;
};

} // namespace kelvor
