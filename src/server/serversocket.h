#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

#include <memory>

class QSocketNotifier;
class QTimer;
class CKelvorDlg;

// One class for the listening socket and for every DTU connection. It forwards the
// notifications (a connection waits, bytes can be read, the peer closed) to its owner, the
// main window, and does nothing else with them.
//
// Both kinds sit on the operating system's sockets directly: a read takes at most what it is
// asked for from the kernel, so what a DTU has sent beyond that waits in the kernel and TCP
// flow control holds the DTU back; nothing piles up in the station. Notifications are level
// triggered: while bytes wait, the socket is reported readable again.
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
    // Takes the next pending connection, or null when none waits (or it cannot be taken now).
    std::unique_ptr<CServerSocket> Accept();

    // Connection: reads at most size bytes of what the DTU sent; returns the count, 0 when
    // nothing waits or the peer has closed, -1 on a socket error.
    qint64 Receive(char* buffer, qint64 size);
    // Hands every byte to the network: what the kernel does not take at once is written as
    // the peer takes it.
    bool Send(const QByteArray& bytes);

    // No notification arrives after this; a listening port is released.
    void Close();
    bool isListening() const;
    quint16 localPort() const;
    // The DTU's address and port, for the log.
    QString peerText() const;
    // Holding back a connection's notifications for a moment, and letting them come again.
    void pauseReading();
    void resumeReading();

protected:
    virtual void OnReceive();
    virtual void OnAccept();
    virtual void OnClose();

private:
    void attachConnection(int fd);
    void readable();
    void writable();

    int m_fd = -1;
    bool m_listening = false;
    bool m_peerGone = false;             // the last read met the end of the stream or an error
    QSocketNotifier* m_readNotifier = nullptr;
    QSocketNotifier* m_writeNotifier = nullptr;
    QTimer* m_acceptRetry = nullptr;     // accepting paused for want of descriptors
    QByteArray m_outgoing;               // bytes the kernel has not taken yet
};
