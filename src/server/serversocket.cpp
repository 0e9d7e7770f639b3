#include "serversocket.h"

#include "app/kelvordlg.h"

#include <QPointer>
#include <QSocketNotifier>
#include <QTimer>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

QString errnoText(int code)
{
    return QString::fromLocal8Bit(std::strerror(code));
}

// Accepting resumes after this pause when the process ran out of file descriptors, so a
// connection that cannot be taken does not pin the CPU.
constexpr int kAcceptRetryMs = 250;

} // namespace

CServerSocket::CServerSocket(CKelvorDlg* owner)
    : m_pOwner(owner)
{
}

CServerSocket::~CServerSocket()
{
    Close();
}

bool CServerSocket::Create(int port, QString* error)
{
    Close();
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        if (error)
            *error = errnoText(errno);
        return false;
    }
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        if (error)
            *error = errnoText(errno);
        ::close(fd);
        return false;
    }
    m_fd = fd;
    return true;
}

bool CServerSocket::Listen(int backlog, QString* error)
{
    if (m_fd < 0)
        return false;
    if (::listen(m_fd, backlog) != 0) {
        if (error)
            *error = errnoText(errno);
        return false;
    }
    m_listening = true;
    m_readNotifier = new QSocketNotifier(m_fd, QSocketNotifier::Read, this);
    connect(m_readNotifier, &QSocketNotifier::activated, this, &CServerSocket::OnAccept);
    m_acceptRetry = new QTimer(this);
    m_acceptRetry->setSingleShot(true);
    connect(m_acceptRetry, &QTimer::timeout, this, [this] {
        if (m_readNotifier)
            m_readNotifier->setEnabled(true);
    });
    return true;
}

std::unique_ptr<CServerSocket> CServerSocket::Accept()
{
    if (!m_listening)
        return nullptr;
    for (;;) {
        const int fd = ::accept4(m_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0) {
            auto connection = std::make_unique<CServerSocket>(m_pOwner);
            connection->attachConnection(fd);
            return connection;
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
            m_readNotifier->setEnabled(false);
            m_acceptRetry->start(kAcceptRetryMs);
            return nullptr;
        default: // EAGAIN: none waits
            return nullptr;
        }
    }
}

void CServerSocket::attachConnection(int fd)
{
    m_fd = fd;
    m_readNotifier = new QSocketNotifier(m_fd, QSocketNotifier::Read, this);
    connect(m_readNotifier, &QSocketNotifier::activated, this, &CServerSocket::readable);
}

void CServerSocket::pauseReading()
{
    if (m_readNotifier && !m_listening)
        m_readNotifier->setEnabled(false);
}

void CServerSocket::resumeReading()
{
    if (m_readNotifier && !m_listening)
        m_readNotifier->setEnabled(true);
}

void CServerSocket::readable()
{
    if (!m_pOwner->mayRead(this))
        return; // paused: the main window lets it read in its next pass
    QPointer<CServerSocket> self(this);
    OnReceive();
    // A read that met the end of the stream, or an error, means the peer is gone: what it
    // sent before has all been read by then.
    if (self && m_fd >= 0 && m_peerGone)
        OnClose();
}

qint64 CServerSocket::Receive(char* buffer, qint64 size)
{
    if (m_fd < 0 || m_listening)
        return -1;
    for (;;) {
        const ssize_t n = ::read(m_fd, buffer, static_cast<size_t>(size));
        if (n > 0)
            return n;
        if (n == 0) {
            m_peerGone = true;
            return 0;
        }
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return 0;
        m_peerGone = true;
        return -1;
    }
}

bool CServerSocket::Send(const QByteArray& bytes)
{
    if (m_fd < 0 || m_listening || m_peerGone)
        return false;
    m_outgoing += bytes;
    writable();
    return true;
}

void CServerSocket::writable()
{
    while (!m_outgoing.isEmpty()) {
        const ssize_t n = ::send(m_fd, m_outgoing.constData(), static_cast<size_t>(m_outgoing.size()), MSG_NOSIGNAL);
        if (n > 0) {
            m_outgoing.remove(0, n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!m_writeNotifier) {
                m_writeNotifier = new QSocketNotifier(m_fd, QSocketNotifier::Write, this);
                connect(m_writeNotifier, &QSocketNotifier::activated, this, &CServerSocket::writable);
            }
            m_writeNotifier->setEnabled(true);
            return;
        }
        m_outgoing.clear(); // the connection failed: the reply timer will tell
        break;
    }
    if (m_writeNotifier)
        m_writeNotifier->setEnabled(false);
}

void CServerSocket::Close()
{
    // The notifiers go first: no notification may arrive for a closed descriptor. The
    // socket may be closed from inside its own notification, so they are deleted later.
    for (QSocketNotifier* notifier : {m_readNotifier, m_writeNotifier}) {
        if (notifier) {
            notifier->setEnabled(false);
            notifier->disconnect(this);
            notifier->deleteLater();
        }
    }
    m_readNotifier = nullptr;
    m_writeNotifier = nullptr;
    if (m_acceptRetry)
        m_acceptRetry->stop();
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
    m_listening = false;
    m_outgoing.clear();
}

bool CServerSocket::isListening() const
{
    return m_listening;
}

quint16 CServerSocket::localPort() const
{
    if (m_fd < 0)
        return 0;
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return 0;
    return ntohs(address.sin_port);
}

QString CServerSocket::peerText() const
{
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (m_fd < 0 || ::getpeername(m_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return {};
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
    return QString::fromLatin1(text) + u':' + QString::number(ntohs(address.sin_port));
}

void CServerSocket::OnReceive()
{
    m_pOwner->ReceiveDtu(this);
}

void CServerSocket::OnAccept()
{
    m_pOwner->AcceptDtu();
}

void CServerSocket::OnClose()
{
    m_pOwner->CloseDtu(this);
}
