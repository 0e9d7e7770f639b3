#pragma once

#include <algorithm>

namespace kelvor {

// How long to wait before the next attempt: the first wait, doubling up to the longest. By
// default 1 s doubling to 60 s, as the broker's link has it: a broker that is down for an hour
// is tried about once a minute, not hammered; reset() once a connection was accepted.
class Backoff {
public:
    static constexpr int kFirstMs = 1000;
    static constexpr int kLongestMs = 60000;

    Backoff() = default;
    Backoff(int firstMs, int longestMs)
        : m_firstMs(std::max(1, firstMs))
        , m_longestMs(std::max(m_firstMs, longestMs))
        , m_nextMs(m_firstMs)
    {
    }

    // The wait before the next attempt; each call doubles the following one.
    int next()
    {
        const int wait = m_nextMs;
        m_nextMs = m_nextMs > m_longestMs / 2 ? m_longestMs : m_nextMs * 2;
        return wait;
    }
    void reset() { m_nextMs = m_firstMs; }

private:
    int m_firstMs = kFirstMs;
    int m_longestMs = kLongestMs;
    int m_nextMs = kFirstMs;
};

} // namespace kelvor
