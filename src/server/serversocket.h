#pragma once

#include <QObject>
#include <QPointer>
#include <QString>

#include <memory>

class QTcpServer;
class QTcpSocket;
class QTimer;
class CKelvorDlg;

// One class for the listening socket and for every DTU connection. It forwards the
// platform's notifications (a connection waits, bytes can be read, the peer closed) to
// its owner, the main window, and does nothing else with them.
class CServerSocket : public QObject {
    Q_OBJECT
public:
    explicit CServerSocket(CKelvorDlg* owner);
    ~CServerSocket() override;

    CKelvorDlg* m_pOwner;

    // Listening: an IPv4 TCP socket on every local address, reusable at once after a
    // close. False with the reason in error on failure.
    bool Create(int port, QString* error = nullptr);
    bool Listen(int backlog, QString* error = nullptr);
    // Takes the next pending connection, or null when none waits.
    std::unique_ptr<CServerSocket> Accept();

    // Connection: reads at most size bytes of what the DTU sent; returns the count,
    // 0 when nothing waits, -1 on a socket error.
    qint64 Receive(char* buffer, qint64 size);
    // Hands every byte to the network (buffered; written as the peer takes them).
    bool Send(const QByteArray& bytes);
    qint64 bytesWaiting() const;
    // The DTU's address and port, for the log.
    QString peerText() const;

    // No notification arrives after this; a listening port is released.
    void Close();
    bool isListening() const;
    quint16 localPort() const;

    // Bytes a DTU may have buffered in the station before TCP flow control holds it back.
    static constexpr qint64 kReadBufferSize = 64 * 1024;

protected:
    virtual void OnReceive();
    virtual void OnAccept();
    virtual void OnClose();

private:
    void attachConnection(QTcpSocket* socket);
    void readNotification();
    void queueReadNotification();
    void peerClosed();
    void acceptFailed();

    int m_listenFd = -1;               // created and bound, not yet listening
    QTcpServer* m_server = nullptr;    // while listening
    QTcpSocket* m_socket = nullptr;    // a DTU connection
    QTimer* m_acceptRetry = nullptr;   // accepting paused for want of descriptors
    bool m_readQueued = false;
};
