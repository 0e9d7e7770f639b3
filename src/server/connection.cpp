/*
 * Wraps one accepted socket descriptor with non-blocking reads, queued writes and readiness
 * tracking. The connection joins the ReadySet given at construction at once and leaves it in
 * close(). Writes go straight to the kernel and fall back to a write notifier, created on first
 * need, only when the kernel pushes back. The destructor also calls close(), and afterwards the
 * calls that touch the socket return early.
 */
#include "connection.h"

#include "platform/errnotext.h"

#include <QSocketNotifier>

#include <cerrno>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kelvor {

DtuConnection::DtuConnection(int fd, quint64 id, QString peer, ReadySet& ready)
    : m_fd(fd)
    , m_id(id)
    , m_peer(std::move(peer))
    , m_ready(ready)
{
    m_ready.add(m_fd, this);
}

DtuConnection::~DtuConnection()
{
    close();
}

qint64 DtuConnection::receive(char* buffer, qint64 size)
{
    if (m_fd < 0)
        return -1;
    // On EINTR the read is retried. On EAGAIN it returns 0 with peerGone() still false, which is
    // how a caller tells "nothing yet" from a closed peer.
    for (;;) {
        const ssize_t n = ::read(m_fd, buffer, static_cast<size_t>(size));
        if (n > 0)
            return n;
        if (n == 0) {
            m_peerGone = true;
            m_goneReason = QStringLiteral("closed by the DTU");
            return 0;
        }
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return 0;
        m_peerGone = true;
        m_goneReason = errnoText(errno);
        return -1;
    }
}

qint64 DtuConnection::bytesWaiting() const
{
    int count = 0;
    // A failed ioctl is reported as nothing waiting.
    if (m_fd < 0 || ::ioctl(m_fd, FIONREAD, &count) != 0)
        return 0;
    return count;
}

bool DtuConnection::send(const QByteArray& bytes)
{
    if (m_fd < 0 || m_peerGone)
        return false;
    // New bytes are queued behind any still waiting, so they reach the kernel in the order they
    // were sent.
    m_outgoing += bytes;
    writable();
    return true;
}

void DtuConnection::writable()
{
    while (!m_outgoing.isEmpty()) {
        // MSG_NOSIGNAL keeps a write to a departed peer from raising SIGPIPE; the failure comes
        // back as -1 instead.
        const ssize_t n = ::send(m_fd, m_outgoing.constData(), static_cast<size_t>(m_outgoing.size()), MSG_NOSIGNAL);
        if (n > 0) {
            m_outgoing.remove(0, n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // A DTU that stops reading holds only its own bytes here; nothing else waits.
            if (!m_writeNotifier) {
                m_writeNotifier = new QSocketNotifier(m_fd, QSocketNotifier::Write, this);
                connect(m_writeNotifier, &QSocketNotifier::activated, this, &DtuConnection::writable);
            }
            m_writeNotifier->setEnabled(true);
            return;
        }
        m_outgoing.clear(); // the connection failed: the reply timer will tell
        break;
    }
    // Reached only with nothing left to write, so the notifier stops firing for a socket with
    // nothing queued.
    if (m_writeNotifier)
        m_writeNotifier->setEnabled(false);
}

void DtuConnection::pauseReading()
{
    // The ReadySet is told only when the state changes; on a closed descriptor only the flag
    // moves.
    if (m_fd >= 0 && !m_paused)
        m_ready.setReading(m_fd, this, false);
    m_paused = true;
}

void DtuConnection::resumeReading()
{
    if (m_fd >= 0 && m_paused)
        m_ready.setReading(m_fd, this, true);
    m_paused = false;
}

void DtuConnection::setKeepAlive(int idleSeconds)
{
    if (m_fd < 0 || idleSeconds <= 0)
        return;
    const int on = 1;
    const int interval = 10;
    const int probes = 3;
    // With an idle time of 60 s, this gives (60 + 3 × 10) × 1000 = 90000 ms.
    const unsigned userTimeoutMs = static_cast<unsigned>(idleSeconds + probes * interval) * 1000u;
    ::setsockopt(m_fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    ::setsockopt(m_fd, IPPROTO_TCP, TCP_KEEPIDLE, &idleSeconds, sizeof idleSeconds);
    ::setsockopt(m_fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    ::setsockopt(m_fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
    ::setsockopt(m_fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &userTimeoutMs, sizeof userTimeoutMs);
}

void DtuConnection::close()
{
    // No notification may arrive for a closed descriptor. The connection may be closed from
    // inside its own notification, so the write notifier is deleted later.
    if (m_writeNotifier) {
        m_writeNotifier->setEnabled(false);
        m_writeNotifier->disconnect(this);
        m_writeNotifier->deleteLater();
        m_writeNotifier = nullptr;
    }
    if (m_fd >= 0) {
        // The descriptor leaves the ReadySet before it is closed, so the set stops watching the
        // number before it is closed.
        m_ready.remove(m_fd);
        ::close(m_fd);
        // Setting -1 makes a later close, such as the destructor's after an explicit one, skip
        // this block.
        m_fd = -1;
    }
    m_outgoing.clear();
}

} // namespace kelvor
