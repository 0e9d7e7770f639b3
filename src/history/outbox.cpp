#include "outbox.h"

#include <QDateTime>

#include <algorithm>
#include <atomic>

namespace kelvor {

qint64 nextOutboxId(qint64 above)
{
    // Taken on the station's thread, but a test or a tool may run two stations: the sequence
    // stays one without a lock.
    static std::atomic<qint64> last{0};
    const qint64 floor = std::max(above, QDateTime::currentMSecsSinceEpoch() * 1000 - 1);
    qint64 seen = last.load(std::memory_order_relaxed);
    qint64 next = 0;
    do {
        next = std::max(seen, floor) + 1;
    } while (!last.compare_exchange_weak(seen, next, std::memory_order_relaxed));
    return next;
}

} // namespace kelvor
