#pragma once

#include "protocol/dturequest.h"
#include "server/readyset.h"

#include <QElapsedTimer>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <sys/socket.h>

#include <functional>
#include <list>
#include <memory>
#include <vector>

namespace kelvor {

class DtuConnection;
class DtuListener;

// The TCP server for the DTUs: the listening socket, the registry of connections (in the
// order of acceptance; a registration cuts off older connections of the same name once what
// they had sent is read), reading their streams in passes, cutting registrations and frames
// out of them, and relaying commands to a named DTU with one reply timer.
class DtuServer : public QObject {
    Q_OBJECT
public:
    struct Settings {
        int replyTimeoutMs = 5000;  // how long a command waits for its reply
        int keepAliveSeconds = 0;   // idle time before keepalive probes; 0: the system's
        // One pass of the event loop reads for at most this long; connections beyond it wait
        // for the next pass, so a flood from a thousand DTUs cannot keep the window from
        // repainting and the timers from running.
        int readPassMs = 20;
        std::function<void(const QString& line)> log; // one line per event; null: no log
    };
    explicit DtuServer(Settings settings, QObject* parent = nullptr);
    ~DtuServer() override;

    // DTUs come back together after an outage or a restart of the station: the kernel holds
    // as many finished handshakes as it allows (net.core.somaxconn), not a handful, so none
    // is dropped while the station is busy.
    static constexpr int kListenBacklog = SOMAXCONN;
    static constexpr int kChunkSize = 2048;
    static constexpr int kChunksPerTurn = 8;

    // Opens the listening socket on the port: false with what the operator is told
    // ("Create socket error！" for a port that cannot be bound or lies outside 1-65535,
    // "Listen fail！") in failure, and the system's reason in detail.
    bool open(int port, QString* failure = nullptr, QString* detail = nullptr);
    // Closes the listening socket and every connection.
    void close();
    bool isOpen() const { return m_listener != nullptr; }
    quint16 listeningPort() const;
    void setKeepAliveSeconds(int seconds) { m_settings.keepAliveSeconds = seconds; }

    int connectionCount() const { return static_cast<int>(m_connections.size()); }
    QStringList connectionNames() const;
    // The first connection, in the order of acceptance, that bears the name.
    DtuConnection* findConnectionByName(const QString& name) const;

    // Writes a command to the first connection bearing request.dtuName and starts the reply
    // timer; only a frame from that connection is taken as the reply. A closed server or an unknown DTU is answered at once with status 1002 or 1003
    // through commandOutcome. True when the command was written.
    bool sendCommand(const DtuRequest& request);
    bool isWaitingForReply() const { return m_replyTimer.isActive(); }

signals:
    void openChanged(bool open);
    void connectionOpened(quint64 id, const QString& peer);
    // A connection took a name. Older connections bearing it are closed right after.
    void dtuRegistered(quint64 id, const QString& name);
    // A completed frame holding "000 = CMD" arrived on the connection.
    void reportFrameReceived(quint64 id, const QString& dtuName, const QString& frame);
    void connectionClosed(quint64 id, const QString& name, const QString& reason);
    // A reply frame (status 801) or a status (1001, 1002, 1003) for the command sent last.
    void commandOutcome(const kelvor::DtuRequest& response);
    // Bytes that never became a frame or a registration, counted on the wire.
    void textDropped(qint64 bytes);

private:
    void acceptPending();
    void onReady();
    void onReadable(DtuConnection* connection);
    bool mayRead(DtuConnection* connection);
    void endReadPass();
    void read(DtuConnection* connection);
    // Reads one chunk and hands on what it holds; the bytes read.
    qint64 receive(DtuConnection& connection);
    void dispatchText(DtuConnection& connection, const QString& text);
    // Cuts frames out of the connection's stream and hands them on.
    void assemble(DtuConnection& connection, QStringView text);
    void registerName(DtuConnection& connection, const QString& name);
    // Reads and handles what a connection about to be cut off had sent.
    void readLastWords(DtuConnection& connection);
    void handleReply(DtuConnection& connection, const QString& frame);
    void onReplyTimeout();
    void destroyConnection(DtuConnection* connection, const QString& reason);
    void respond(int status, const QString& text = QString());
    template <typename MakeLine>
    void logEvent(MakeLine&& makeLine) const
    {
        if (m_settings.log)
            m_settings.log(makeLine());
    }

    using ConnectionList = std::list<std::unique_ptr<DtuConnection>>;

    Settings m_settings;
    ReadySet m_ready; // outlives the connections it watches
    std::unique_ptr<DtuListener> m_listener;
    ConnectionList m_connections;
    QHash<const DtuConnection*, ConnectionList::iterator> m_positions; // for removal only
    QMultiHash<QString, DtuConnection*> m_byName; // connections by the name they registered
    quint64 m_nextId = 1;
    DtuConnection* m_superseded = nullptr; // the connection whose last words are being read

    QElapsedTimer m_readPass; // running while a pass of reads is under way
    // Connections that could not read in the last pass, in the order they were held back:
    // they read first in the next one, so none starves behind those the system names first.
    std::vector<QPointer<DtuConnection>> m_waiting;

    QTimer m_replyTimer;
    // The connection the command went to: only it can answer. Another connection of the
    // same name (a second "NO NAME", or the DTU registered again) is not the one commanded.
    quint64 m_awaitedConnection = 0;
    QString m_awaitedDtu; // its name, for the log
};

} // namespace kelvor
