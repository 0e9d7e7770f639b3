#include "stallprobe.h"

#include <algorithm>
#include <cstdio>

namespace kelvor {

StallProbe::StallProbe(std::function<void(const QString&)> log, std::function<void(qint64)> onWorse)
    : m_log(std::move(log))
    , m_onWorse(std::move(onWorse))
{
    m_timer.setInterval(kTickMs);
    m_timer.setTimerType(Qt::PreciseTimer);
    QObject::connect(&m_timer, &QTimer::timeout, [this] { tick(); });
    m_clock.start();
    m_timer.start();
}

StallProbe::~StallProbe()
{
    if (m_log)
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
    const qint64 stall = std::max<qint64>(0, now - m_lastMs - kTickMs);
    m_lastMs = now;
    if (stall > m_worstMs) {
        m_worstMs = stall;
        if (m_onWorse)
            m_onWorse(stall);
    }
    if (stall > 100 && m_log)
        m_log(QStringLiteral("ui: stalled %1 ms").arg(stall));
}

} // namespace kelvor
