#include "stallprobe.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <utility>

namespace kelvor {

StallProbe::StallProbe(std::function<void(const QString&)> log, std::function<void(qint64)> onWorse,
                       std::function<void(qint64)> onStall)
    : m_log(std::move(log))
    , m_onWorse(std::move(onWorse))
    , m_onStall(std::move(onStall))
{
    m_timer.setInterval(kTickMs);
    m_timer.setTimerType(Qt::PreciseTimer);
    QObject::connect(&m_timer, &QTimer::timeout, [this] { tick(); });
    m_timer.start();
    m_looker = std::thread([this] { look(); });
}

StallProbe::~StallProbe()
{
    {
        const std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_all();
    m_looker.join();
    if (m_log)
        m_log(QStringLiteral("ui: worst stall %1 ms").arg(worstMs()));
    std::fflush(stderr);
}

qint64 StallProbe::nowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

qint64 StallProbe::worstMs() const
{
    const std::lock_guard lock(m_mutex);
    return m_worstMs;
}

void StallProbe::noteLocked(qint64 stallMs)
{
    if (stallMs <= m_worstMs)
        return;
    m_worstMs = stallMs;
    if (m_onWorse)
        m_onWorse(stallMs);
}

void StallProbe::tick()
{
    qint64 stall = 0;
    {
        // The tick and the look take the time under one lock, so the look never sees a stall
        // longer than the one the tick that ends it measures.
        const std::lock_guard lock(m_mutex);
        const qint64 now = nowMs();
        const qint64 last = std::exchange(m_lastTickMs, now);
        if (last < 0) // the first tick waited for the window to come up: not a stall
            return;
        stall = std::max<qint64>(0, now - last - kTickMs);
        noteLocked(stall);
    }
    if (stall > 100 && m_log)
        m_log(QStringLiteral("ui: stalled %1 ms").arg(stall));
}

void StallProbe::look()
{
    std::unique_lock lock(m_mutex);
    while (!m_wake.wait_for(lock, std::chrono::milliseconds(kLookMs), [this] { return m_stopping; })) {
        if (m_lastTickMs < 0)
            continue;
        // A tick late by less than a look is the loop at work; the tick itself measures it.
        qint64 stall = nowMs() - m_lastTickMs - kTickMs;
        if (stall < kLookMs)
            stall = 0;
        noteLocked(stall);
        if (m_onStall)
            m_onStall(stall);
    }
}

} // namespace kelvor
