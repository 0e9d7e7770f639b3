/*
 * Owns the non-blocking IPv4 listening socket the DTUs connect to. listen closes any earlier
 * socket, then creates, binds to every local address and listens, watching the descriptor with a
 * QSocketNotifier whose activation reaches pending. accept takes one waiting connection per call;
 * when descriptors or memory run out it disables the notifier and a single-shot timer re-enables
 * it.
 */
#include "listener.h"

#include "platform/errnotext.h"

#include <QSocketNotifier>
#include <QTimer>

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kelvor {

namespace {

// Accepting resumes after this pause when the process ran out of file descriptors, so a
// connection that cannot be taken does not pin the CPU.
constexpr int kAcceptRetryMs = 250;

} // namespace

DtuListener::DtuListener() = default;

DtuListener::~DtuListener()
{
    close();
}

bool DtuListener::listen(int port, int backlog, QString* error, Step* failedStep)
{
    close();
    // Both socket and bind failures report Step::Create; the half-made descriptor is closed so
    // nothing leaks.
    auto fail = [&](Step step, int code, int fd) {
        if (error)
            *error = errnoText(code);
        if (failedStep)
            *failedStep = step;
        if (fd >= 0)
            ::close(fd);
        return false;
    };
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return fail(Step::Create, errno, -1);
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        return fail(Step::Create, errno, fd);
    if (::listen(fd, backlog) != 0)
        return fail(Step::Listen, errno, fd);
    m_fd = fd;
    m_notifier = new QSocketNotifier(m_fd, QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &DtuListener::pending);
    m_retry = new QTimer(this);
    m_retry->setSingleShot(true);
    // m_notifier is checked because close may have cleared it before the timer fires.
    connect(m_retry, &QTimer::timeout, this, [this] {
        if (m_notifier)
            m_notifier->setEnabled(true);
    });
    return true;
}

int DtuListener::accept(QString* peer)
{
    if (m_fd < 0)
        return -1;
    for (;;) {
        sockaddr_in address{};
        socklen_t length = sizeof address;
        // Accepted sockets are non-blocking and close-on-exec like the listener, so reading them
        // never stalls the event loop.
        const int fd = ::accept4(m_fd, reinterpret_cast<sockaddr*>(&address), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0) {
            if (peer) {
                char text[INET_ADDRSTRLEN] = {};
                ::inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
                *peer = QString::fromLatin1(text) + u':' + QString::number(ntohs(address.sin_port));
            }
            return fd;
        }
        switch (errno) {
        case EINTR:
        case ECONNABORTED: // gone before we took it: try the next one
            continue;
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM:
            // Out of descriptors or memory: the connection stays in the backlog. Wait before
            // trying again instead of being told about it again at once.
            m_notifier->setEnabled(false);
            m_retry->start(kAcceptRetryMs);
            return -1;
        // Anything else, EAGAIN included, ends this call without pausing the notifier.
        default: // EAGAIN: none waits
            return -1;
        }
    }
}

quint16 DtuListener::localPort() const
{
    if (m_fd < 0)
        return 0;
    sockaddr_in address{};
    socklen_t length = sizeof address;
    // The port is asked of the system, so a listen on port 0 reports the port actually chosen.
    if (::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return 0;
    return ntohs(address.sin_port);
}

void DtuListener::close()
{
    if (m_notifier) {
        // Disabled and disconnected before deleteLater, so a close run from within a notification
        // is not followed by another.
        m_notifier->setEnabled(false);
        m_notifier->disconnect(this);
        m_notifier->deleteLater();
        m_notifier = nullptr;
    }
    if (m_retry) {
        m_retry->stop();
        m_retry->deleteLater();
        m_retry = nullptr;
    }
    // The descriptor is closed only after its notifier stopped watching it.
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
}

} // namespace kelvor
