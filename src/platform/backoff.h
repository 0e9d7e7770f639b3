#pragma once

#include <algorithm>

namespace kelvor {

// How long to wait before the next attempt to reach the broker: 1 s, doubling to 60 s, back to
// 1 s once a connection was accepted. A broker that is down for an hour is tried about once a
// minute, not hammered.
class Backoff {
public:
    static constexpr int kFirstMs = 1000;
    static constexpr int kLongestMs = 60000;

    // The wait before the next attempt; each call doubles the following one.
    int next()
    {
        const int wait = m_nextMs;
        m_nextMs = std::min(kLongestMs, m_nextMs * 2);
        return wait;
    }
    void reset() { m_nextMs = kFirstMs; }

private:
    int m_nextMs = kFirstMs;
};

} // namespace kelvor
