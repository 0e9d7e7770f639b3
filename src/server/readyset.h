#pragma once

#include <QObject>

#include <vector>

#include <sys/epoll.h>

class QSocketNotifier;

namespace kelvor {

// The connections that wait to be read, kept by the kernel (epoll): the event loop watches
// one descriptor however many DTUs are connected, instead of polling every connection on
// every pass (which grows with the connections and, at ten thousand, takes most of the time).
// Level triggered: a connection with bytes left is named again the next time.
class ReadySet : public QObject {
    Q_OBJECT
public:
    ReadySet();
    ~ReadySet() override;

    // Watches fd for reading; `owner` is what ready() names for it.
    bool add(int fd, void* owner);
    // Stops or starts watching fd for reading (it stays in the set).
    void setReading(int fd, void* owner, bool reading);
    void remove(int fd);

    // The owners of descriptors that can be read (or whose peer is gone) now, at most `max`.
    int ready(void** owners, int max);

signals:
    // Some descriptor of the set can be read.
    void readable();

private:
    int m_epoll = -1;
    QSocketNotifier* m_notifier = nullptr;
};

} // namespace kelvor
