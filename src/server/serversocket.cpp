#include "serversocket.h"

#include "app/kelvordlg.h"

#include <QTcpServer>
#include <QTcpSocket>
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
    m_listenFd = fd;
    return true;
}

bool CServerSocket::Listen(int backlog, QString* error)
{
    if (m_listenFd < 0)
        return false;
    if (::listen(m_listenFd, backlog) != 0) {
        if (error)
            *error = errnoText(errno);
        return false;
    }
    m_server = new QTcpServer(this);
    if (!m_server->setSocketDescriptor(m_listenFd)) {
        if (error)
            *error = m_server->errorString();
        delete m_server;
        m_server = nullptr;
        return false;
    }
    m_listenFd = -1; // the server owns it now
    connect(m_server, &QTcpServer::newConnection, this, &CServerSocket::OnAccept);
    connect(m_server, &QTcpServer::acceptError, this, &CServerSocket::acceptFailed);
    return true;
}

void CServerSocket::acceptFailed()
{
    if (!m_server)
        return;
    // Out of descriptors (or another resource): the connection stays in the backlog.
    // Wait before trying again instead of retrying at once.
    m_server->pauseAccepting();
    if (!m_acceptRetry) {
        m_acceptRetry = new QTimer(this);
        m_acceptRetry->setSingleShot(true);
        connect(m_acceptRetry, &QTimer::timeout, this, [this] {
            if (m_server)
                m_server->resumeAccepting();
        });
    }
    m_acceptRetry->start(kAcceptRetryMs);
}

std::unique_ptr<CServerSocket> CServerSocket::Accept()
{
    if (!m_server || !m_server->hasPendingConnections())
        return nullptr;
    QTcpSocket* socket = m_server->nextPendingConnection();
    if (!socket)
        return nullptr;
    auto connection = std::make_unique<CServerSocket>(m_pOwner);
    connection->attachConnection(socket);
    return connection;
}

void CServerSocket::attachConnection(QTcpSocket* socket)
{
    m_socket = socket;
    socket->setParent(this);
    socket->setReadBufferSize(kReadBufferSize);
    connect(socket, &QTcpSocket::readyRead, this, &CServerSocket::readNotification);
    connect(socket, &QTcpSocket::disconnected, this, &CServerSocket::peerClosed);
}

void CServerSocket::readNotification()
{
    m_readQueued = false;
    if (!m_socket)
        return;
    QPointer<CServerSocket> self(this);
    OnReceive();
    // Level-triggered like the platform's sockets: while bytes remain, notify again.
    if (self && m_socket && m_socket->bytesAvailable() > 0)
        queueReadNotification();
}

void CServerSocket::queueReadNotification()
{
    if (m_readQueued)
        return;
    m_readQueued = true;
    QMetaObject::invokeMethod(this, &CServerSocket::readNotification, Qt::QueuedConnection);
}

void CServerSocket::peerClosed()
{
    if (!m_socket)
        return;
    // What the DTU sent before it closed is read first: no reading is lost with the socket.
    QPointer<CServerSocket> self(this);
    while (self && m_socket && m_socket->bytesAvailable() > 0)
        OnReceive();
    if (self && m_socket)
        OnClose();
}

qint64 CServerSocket::Receive(char* buffer, qint64 size)
{
    if (!m_socket)
        return -1;
    return m_socket->read(buffer, size);
}

bool CServerSocket::Send(const QByteArray& bytes)
{
    if (!m_socket || m_socket->state() != QAbstractSocket::ConnectedState)
        return false;
    return m_socket->write(bytes) == bytes.size();
}

qint64 CServerSocket::bytesWaiting() const
{
    return m_socket ? m_socket->bytesAvailable() : 0;
}

QString CServerSocket::peerText() const
{
    if (!m_socket)
        return {};
    return m_socket->peerAddress().toString() + u':' + QString::number(m_socket->peerPort());
}

void CServerSocket::Close()
{
    if (m_listenFd >= 0) {
        ::close(m_listenFd);
        m_listenFd = -1;
    }
    if (m_acceptRetry)
        m_acceptRetry->stop();
    if (m_server) {
        m_server->disconnect(this);
        m_server->close();
        m_server->deleteLater();
        m_server = nullptr;
    }
    if (m_socket) {
        // The socket may be closed from inside its own notification: it is deleted later.
        m_socket->disconnect(this);
        m_socket->close();
        m_socket->deleteLater(); // or with this object, whichever comes first
        m_socket = nullptr;
    }
    m_readQueued = false;
}

bool CServerSocket::isListening() const
{
    return m_server && m_server->isListening();
}

quint16 CServerSocket::localPort() const
{
    return m_server ? m_server->serverPort() : (m_socket ? m_socket->localPort() : 0);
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
