#include "dtuserver.h"

#include "platform/printable.h"
#include "platform/wirecodec.h"
#include "protocol/frame.h"
#include "server/connection.h"
#include "server/frameassembler.h"
#include "server/listener.h"

#include <cstring>

namespace kelvor {


DtuServer::DtuServer(Settings settings, QObject* parent)
    : QObject(parent)
    , m_settings(std::move(settings))
{
    connect(&m_ready, &ReadySet::readable, this, &DtuServer::onReady);
    m_replyTimer.setSingleShot(true);
    m_replyTimer.setTimerType(Qt::PreciseTimer); // a coarse timer may fire 5 % early: a reply at 4.8 s is no time-out
    connect(&m_replyTimer, &QTimer::timeout, this, &DtuServer::onReplyTimeout);
}

DtuServer::~DtuServer()
{
    // Connections first: no notification may reach a half-destroyed server.
    m_positions.clear();
    m_connections.clear();
    m_listener.reset();
}

bool DtuServer::open(int port, QString* failure, QString* detail)
{
    if (m_listener)
        return true;
    auto listener = std::make_unique<DtuListener>();
    DtuListener::Step step = DtuListener::Step::Create;
    QString reason = QStringLiteral("port outside 1-65535");
    // Port 0 would listen on a port nobody can know.
    const bool portValid = port >= 1 && port <= 65535;
    if (!portValid || !listener->listen(port, kListenBacklog, &reason, &step)) {
        if (failure)
            *failure = step == DtuListener::Step::Listen ? QStringLiteral("Listen fail！")
                                                         : QStringLiteral("Create socket error！");
        if (detail)
            *detail = reason;
        return false;
    }
    connect(listener.get(), &DtuListener::pending, this, &DtuServer::acceptPending);
    m_listener = std::move(listener);
    emit openChanged(true);
    return true;
}

void DtuServer::close()
{
    if (!m_listener)
        return;
    m_listener.reset();
    while (!m_connections.empty())
        destroyConnection(m_connections.front().get(), QStringLiteral("server closed"));
    emit openChanged(false);
}

quint16 DtuServer::listeningPort() const
{
    return m_listener ? m_listener->localPort() : 0;
}

QStringList DtuServer::connectionNames() const
{
    QStringList names;
    names.reserve(static_cast<qsizetype>(m_connections.size()));
    for (const auto& connection : m_connections)
        names.append(connection->name());
    return names;
}

DtuConnection* DtuServer::findConnectionByName(const QString& name) const
{
    if (name != kUnnamedDtu) {
        // Registered names are indexed; the first in the order of acceptance has the lowest id.
        DtuConnection* first = nullptr;
        for (auto it = m_byName.constFind(name); it != m_byName.constEnd() && it.key() == name; ++it) {
            if (!first || it.value()->id() < first->id())
                first = it.value();
        }
        return first;
    }
    for (const auto& connection : m_connections) {
        if (connection->name() == name)
            return connection.get();
    }
    return nullptr;
}

void DtuServer::acceptPending()
{
    // A failed accept yields no descriptor and so no record: nothing is counted for it.
    QString peer;
    for (int fd; m_listener && (fd = m_listener->accept(&peer)) >= 0;) {
        auto connection = std::make_unique<DtuConnection>(fd, m_nextId++, peer, m_ready);
        connection->setKeepAlive(m_settings.keepAliveSeconds);
        DtuConnection* raw = connection.get();
        m_connections.push_back(std::move(connection));
        m_positions.insert(raw, std::prev(m_connections.end()));
        logEvent([&] {
            return QStringLiteral("accept %1 (connections: %2)").arg(peer, QString::number(connectionCount()));
        });
        emit connectionOpened(raw->id(), peer);
    }
}

void DtuServer::onReady()
{
    // Connections closed while these are handled stay objects until the event loop runs
    // again: they are skipped, never read.
    void* ready[256];
    const int count = m_ready.ready(ready, int(std::size(ready)));
    for (int i = 0; i < count; ++i) {
        auto* connection = static_cast<DtuConnection*>(ready[i]);
        if (connection->isOpen() && !connection->isPaused())
            onReadable(connection);
    }
}

void DtuServer::onReadable(DtuConnection* connection)
{
    if (mayRead(connection))
        read(connection);
}

void DtuServer::read(DtuConnection* connection)
{
    QPointer<DtuConnection> alive(connection);
    // Each read takes at most one chunk; a connection whose chunk came full has more waiting
    // and reads on, a few chunks a turn, while the pass has time: one wake-up of the event
    // loop then serves several reports of a busy DTU.
    for (int chunk = 0; chunk < kChunksPerTurn; ++chunk) {
        const qint64 received = receive(*connection);
        if (!alive || connection->peerGone() || received < kChunkSize
            || m_readPass.elapsed() >= m_settings.readPassMs)
            break;
    }
    // A read that met the end of the stream, or an error, means the peer is gone: what it
    // sent before has all been read by then.
    if (alive && connection->peerGone())
        destroyConnection(connection, connection->goneReason());
}

bool DtuServer::mayRead(DtuConnection* connection)
{
    if (!m_readPass.isValid()) {
        // The first read of a pass: the pass ends with the timers of this pass.
        m_readPass.start();
        QTimer::singleShot(0, this, &DtuServer::endReadPass);
        return true;
    }
    if (m_readPass.elapsed() < m_settings.readPassMs)
        return true;
    connection->pauseReading();
    m_waiting.emplace_back(connection);
    return false;
}

void DtuServer::endReadPass()
{
    m_readPass.invalidate();
    if (m_waiting.empty())
        return;
    // The connections held back go first in the new pass, in the order they were held back;
    // those it cannot reach wait again, ahead of any held back later.
    std::vector<QPointer<DtuConnection>> waiting;
    waiting.swap(m_waiting);
    for (size_t i = 0; i < waiting.size(); ++i) {
        DtuConnection* connection = waiting[i];
        if (!connection)
            continue;
        if (!mayRead(connection)) {
            m_waiting.insert(m_waiting.end(), waiting.begin() + static_cast<std::ptrdiff_t>(i) + 1, waiting.end());
            break;
        }
        connection->resumeReading();
        read(connection);
    }
}

qint64 DtuServer::receive(DtuConnection& connection)
{
    char buffer[kChunkSize];
    const qint64 received = connection.receive(buffer, kChunkSize);
    if (received <= 0)
        return received;
    // The text ends at the first zero byte; a character cut by the read boundary waits for
    // the rest of its bytes in the connection's decoder.
    const void* zero = std::memchr(buffer, 0, static_cast<size_t>(received));
    const qint64 length = zero ? static_cast<const char*>(zero) - buffer : received;
    WireDecoder& decoder = connection.decoder();
    // A read that starts a registration or a frame does not finish a character the last
    // read left open: that byte was stray, and must not swallow the marker's first letter.
    if (decoder.pendingBytes() > 0 && startsWithMarker(QByteArrayView(buffer, length)))
        dispatchText(connection, decoder.takePending());
    dispatchText(connection, decoder.decode(buffer, length, zero != nullptr));
    return received;
}

// Nothing here closes the connection it serves: a registration closes only other
// connections of the same name.
void DtuServer::dispatchText(DtuConnection& connection, const QString& text)
{
    const std::optional<Registration> registration = findRegistration(text);
    if (!registration) {
        assemble(connection, text);
        return;
    }
    // A registration and reports share a read when the DTU sends them without a pause, or
    // when the station comes to its connection late: what came before the registration is
    // the stream under the old name, what follows it under the new one.
    const QStringView whole(text);
    assemble(connection, whole.first(registration->start));
    // A connection on its way out for its name is read for its frames only: it takes no
    // other name, and cuts off no other connection.
    if (&connection != m_superseded)
        registerName(connection, registration->name);
    connection.assembler().registrationTaken();
    assemble(connection, whole.sliced(registration->end));
}

void DtuServer::assemble(DtuConnection& connection, QStringView text)
{
    FrameAssembler& assembler = connection.assembler();
    for (const QString& frame : assembler.feed(text)) {
        if (frame::contains(frame, frame::kReportMark))
            emit reportFrameReceived(connection.id(), connection.name(), frame);
        else
            handleReply(connection, frame);
    }
    if (const qint64 dropped = assembler.takeDropped())
        emit textDropped(dropped);
}

void DtuServer::readLastWords(DtuConnection& connection)
{
    // Only what waits now: a peer that keeps sending cannot hold the station here.
    qint64 left = connection.bytesWaiting();
    m_superseded = &connection;
    while (left > 0 && connection.isOpen() && !connection.peerGone()) {
        const qint64 received = receive(connection);
        if (received <= 0)
            break;
        left -= received;
    }
    m_superseded = nullptr;
}

void DtuServer::registerName(DtuConnection& connection, const QString& name)
{
    // The newest registration wins: older connections of the name are cut off. What they
    // sent before is read first and taken as theirs, under the name they bore. Registered
    // names are found through the index; only "NO NAME" (which every new connection bears)
    // needs a look at every connection.
    std::vector<DtuConnection*> older;
    if (name == kUnnamedDtu) {
        for (const auto& other : m_connections) {
            if (other.get() != &connection && other->name() == name)
                older.push_back(other.get());
        }
    } else {
        for (DtuConnection* other : m_byName.values(name)) {
            if (other != &connection)
                older.push_back(other);
        }
    }
    for (DtuConnection* other : older)
        readLastWords(*other);

    m_byName.remove(connection.name(), &connection);
    connection.setName(name);
    emit dtuRegistered(connection.id(), name);
    const QString replaced = QStringLiteral("registered again on a newer connection");
    for (DtuConnection* other : older)
        destroyConnection(other, replaced);
    m_byName.insert(name, &connection);
    logEvent([&] {
        return QStringLiteral("register %1 (connections: %2)").arg(printable(name), QString::number(connectionCount()));
    });
}

void DtuServer::handleReply(DtuConnection& connection, const QString& frame)
{
    // While a command waits, only the connection it went to can answer it: a frame from
    // another collector, or from another connection bearing the same name, must not fill the
    // dialog or say "Read OK".
    if (m_replyTimer.isActive() && connection.id() != m_awaitedConnection) {
        logEvent([&] {
            const QString to = connection.name() == m_awaitedDtu
                ? QStringLiteral("another connection of ") + printable(m_awaitedDtu)
                : printable(m_awaitedDtu);
            return QStringLiteral("reply dtu=%1 code=%2 ignored: the command went to %3")
                .arg(printable(connection.name()), QString::number(frame::readReplyCode(frame)), to);
        });
        return;
    }
    m_replyTimer.stop();
    logEvent([&] {
        return QStringLiteral("reply dtu=%1 code=%2").arg(printable(connection.name()), QString::number(frame::readReplyCode(frame)));
    });
    respond(DtuStatus::ReplyFrame, frame);
}

bool DtuServer::sendCommand(const DtuRequest& request)
{
    if (!m_listener) {
        logEvent([&] { return QStringLiteral("command %1: server closed").arg(printable(request.commandCode)); });
        respond(DtuStatus::ServerClosed);
        return false;
    }
    DtuConnection* connection = findConnectionByName(request.dtuName);
    if (!connection) {
        logEvent([&] {
            return QStringLiteral("command %1: no DTU %2").arg(printable(request.commandCode), printable(request.dtuName));
        });
        respond(DtuStatus::DtuNotConnected);
        return false;
    }
    // A command that cannot be written ends, after the reply interval, as a time-out.
    connection->send(encodeForWire(request.text));
    m_awaitedConnection = connection->id();
    m_awaitedDtu = request.dtuName;
    m_replyTimer.start(m_settings.replyTimeoutMs);
    logEvent([&] { return QStringLiteral("command %1 to %2").arg(printable(request.commandCode), printable(request.dtuName)); });
    return true;
}

void DtuServer::onReplyTimeout()
{
    logEvent([] { return QStringLiteral("reply timed out"); });
    respond(DtuStatus::TimedOut);
}

void DtuServer::respond(int status, const QString& text)
{
    DtuRequest response;
    response.status = status;
    response.text = text;
    emit commandOutcome(response);
}

void DtuServer::destroyConnection(DtuConnection* connection, const QString& reason)
{
    const auto found = m_positions.constFind(connection);
    if (found == m_positions.constEnd())
        return;
    // The connection may be the one whose notification is running: close it now, free it later.
    std::unique_ptr<DtuConnection> owned = std::move(*found.value());
    m_connections.erase(found.value());
    m_positions.erase(found);
    m_byName.remove(owned->name(), owned.get());
    owned->close();
    // What waited for a frame's end, and the bytes of a character cut by the close.
    if (const qint64 dropped = wireByteCount(owned->assembler().pending()) + owned->assembler().takeDropped()
            + owned->decoder().pendingBytes())
        emit textDropped(dropped);
    const QString name = owned->name();
    const quint64 id = owned->id();
    owned.release()->deleteLater();
    logEvent([&] {
        return QStringLiteral("close %1: %2 (connections: %3)").arg(printable(name), reason, QString::number(connectionCount()));
    });
    emit connectionClosed(id, name, reason);
}

} // namespace kelvor
