/*
 * Measures how late the event loop runs a precise repeating timer: each tick compares the elapsed
 * clock with the previous tick, keeps the worst lateness seen, and logs any over 100 ms; the
 * destructor logs that worst value.
 */
#include "stallprobe.h"

#include <algorithm>
#include <cstdio>

namespace kelvor {

StallProbe::StallProbe(std::function<void(const QString&)> log)
    : m_log(std::move(log))
{
    m_timer.setInterval(kTickMs);
    m_timer.setTimerType(Qt::PreciseTimer);
    QObject::connect(&m_timer, &QTimer::timeout, [this] { tick(); });
    m_clock.start();
    m_timer.start();
}

StallProbe::~StallProbe()
{
    m_log(QStringLiteral("ui: worst stall %1 ms").arg(m_worstMs));
    std::fflush(stderr);
}

void StallProbe::tick()
{
    const qint64 now = m_clock.elapsed();
    if (m_lastMs < 0) { // the first tick waited for the window to come up: not a stall
        m_lastMs = now;
        return;
    }
    // Lateness beyond one interval, never negative: a gap of kTickMs + 250 ms gives a stall of
    // 250, an early tick gives 0.
    const qint64 stall = std::max<qint64>(0, now - m_lastMs - kTickMs);
    m_lastMs = now;
    m_worstMs = std::max(m_worstMs, stall);
    if (stall > 100)
        m_log(QStringLiteral("ui: stalled %1 ms").arg(stall));
}

} // namespace kelvor
