#pragma once

#include "measurement/receivedreport.h"
#include "server/frameassembler.h"
#include "platform/wirecodec.h"
#include "server/readyset.h"

#include <QByteArray>
#include <QObject>
#include <QString>

class QSocketNotifier;

namespace kelvor {

// One accepted DTU connection: its socket, the name it registered ("NO NAME" until then),
// and the text on its way to becoming frames.
//
// It sits on the operating system's socket directly: a read takes at most what it is asked
// for from the kernel, so what a DTU sends beyond that waits in the kernel and TCP flow
// control holds the DTU back; nothing piles up in the station. Its readiness is kept in the
// server's ReadySet, level triggered: while bytes wait, it is named again.
class DtuConnection : public QObject {
    Q_OBJECT
public:
    // Takes ownership of a connected, non-blocking descriptor, watched in `ready`.
    DtuConnection(int fd, quint64 id, QString peer, ReadySet& ready);
    ~DtuConnection() override;
    DtuConnection(const DtuConnection&) = delete;
    DtuConnection& operator=(const DtuConnection&) = delete;

    // Unique in one run of the station, increasing in the order of acceptance.
    quint64 id() const { return m_id; }
    const QString& name() const { return m_name; }
    void setName(const QString& name) { m_name = name; }
    // The DTU's address and port as accepted, e.g. "10.1.2.3:40112".
    const QString& peer() const { return m_peer; }

    // Reads at most size bytes of what the DTU sent; returns the count, 0 when nothing waits
    // or the peer has closed, -1 on a socket error. peerGone() tells the last two apart.
    qint64 receive(char* buffer, qint64 size);
    bool peerGone() const { return m_peerGone; }
    // How many received bytes wait in the kernel to be read now.
    qint64 bytesWaiting() const;
    // Why the peer is gone: "closed by the DTU", or the socket's error.
    const QString& goneReason() const { return m_goneReason; }

    // Hands every byte to the network: what the kernel does not take at once is written as
    // the peer takes it. False when the connection cannot send any more.
    bool send(const QByteArray& bytes);

    // Holding back the read notifications for a moment, and letting them come again.
    void pauseReading();
    void resumeReading();
    bool isPaused() const { return m_paused; }
    bool isOpen() const { return m_fd >= 0; }

    // Lets the kernel notice a peer that vanished without a word: keepalive probes after
    // idleSeconds of silence, 3 probes 10 s apart, and unacknowledged data given up after
    // the same time. 0 leaves the system's settings.
    void setKeepAlive(int idleSeconds);

    // No notification arrives after this. Safe to call from inside a notification.
    void close();

    FrameAssembler& assembler() { return m_assembler; }
    WireDecoder& decoder() { return m_decoder; }

private:
    void writable();

    int m_fd;
    quint64 m_id;
    QString m_name = kUnnamedDtu.toString();
    QString m_peer;
    bool m_peerGone = false;
    bool m_paused = false;
    QString m_goneReason;
    ReadySet& m_ready;
    QSocketNotifier* m_writeNotifier = nullptr;
    QByteArray m_outgoing; // bytes the kernel has not taken yet
    FrameAssembler m_assembler;
    WireDecoder m_decoder;
};

} // namespace kelvor
