/*
 * Wraps an epoll set so the Qt event loop watches one descriptor, whatever the number of
 * connections: the epoll descriptor's notifier emits readable(), and ready() then collects,
 * without waiting, the owner pointers of the descriptors that can be read.
 */
#include "readyset.h"

#include <QSocketNotifier>

#include <cerrno>
#include <unistd.h>

namespace kelvor {

ReadySet::ReadySet()
    : m_epoll(::epoll_create1(EPOLL_CLOEXEC))
{
    // If epoll_create1 failed there is no notifier, so readable() never fires and add() always
    // returns false.
    if (m_epoll >= 0) {
        m_notifier = new QSocketNotifier(m_epoll, QSocketNotifier::Read, this);
        connect(m_notifier, &QSocketNotifier::activated, this, &ReadySet::readable);
    }
}

ReadySet::~ReadySet()
{
    if (m_epoll >= 0)
        ::close(m_epoll);
}

bool ReadySet::add(int fd, void* owner)
{
    epoll_event event{};
    event.events = EPOLLIN | EPOLLRDHUP;
    event.data.ptr = owner;
    return m_epoll >= 0 && ::epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &event) == 0;
}

void ReadySet::setReading(int fd, void* owner, bool reading)
{
    epoll_event event{};
    // An empty mask keeps fd registered but silent; owner is passed again because a MOD replaces
    // the whole event, data included.
    event.events = reading ? EPOLLIN | EPOLLRDHUP : 0;
    event.data.ptr = owner;
    ::epoll_ctl(m_epoll, EPOLL_CTL_MOD, fd, &event);
}

void ReadySet::remove(int fd)
{
    ::epoll_ctl(m_epoll, EPOLL_CTL_DEL, fd, nullptr);
}

int ReadySet::ready(void** owners, int max)
{
    epoll_event events[256];
    int n;
    do
        n = ::epoll_wait(m_epoll, events, std::min(max, 256), 0);
    while (n < 0 && errno == EINTR);
    for (int i = 0; i < n; ++i)
        owners[i] = events[i].data.ptr;
    return std::max(n, 0);
}

} // namespace kelvor
