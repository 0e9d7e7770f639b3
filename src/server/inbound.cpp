// Bytes arriving on DTU connections: registrations, and frames cut out of each stream.
#include "app/kelvordlg.h"
#include "protocol/frame.h"
#include "server/serversocket.h"

#include <QTimer>

#include <cstring>

bool CKelvorDlg::mayRead(CServerSocket* socket)
{
    if (!m_readPass.isValid()) {
        // The first read of a pass: the pass ends with the timers of this pass.
        m_readPass.start();
        QTimer::singleShot(0, this, &CKelvorDlg::endReadPass);
        return true;
    }
    if (m_readPass.elapsed() < kReadPassMs)
        return true;
    socket->pauseReading();
    m_pausedReaders.emplace_back(socket);
    return false;
}

void CKelvorDlg::endReadPass()
{
    m_readPass.invalidate();
    for (const QPointer<CServerSocket>& socket : m_pausedReaders) {
        if (socket)
            socket->resumeReading();
    }
    m_pausedReaders.clear();
}

void CKelvorDlg::ReceiveDtu(CServerSocket* socket)
{
    char buffer[kChunkSize];
    const qint64 received = socket->Receive(buffer, kChunkSize);
    if (received < 0)
        return;
    DtuConnection* connection = findConnection(socket);
    if (!connection)
        return;
    // The text ends at the first zero byte; a character cut by the read boundary waits for
    // the rest of its bytes in the connection's decoder.
    const void* zero = std::memchr(buffer, 0, static_cast<size_t>(received));
    const qint64 length = zero ? static_cast<const char*>(zero) - buffer : received;
    // A read that starts a registration or a frame does not finish a character the last
    // read left open: that byte was stray, and must not swallow the marker's first letter.
    if (connection->decoder.pendingBytes() > 0 && kelvor::startsWithMarker(QByteArrayView(buffer, length)))
        DispatchDtuText(*connection, connection->decoder.takePending());
    DispatchDtuText(*connection, connection->decoder.decode(buffer, length, zero != nullptr));
}

// Nothing here closes the connection it serves: a registration removes only other
// connections of the same name, and replies are posted, not shown.
void CKelvorDlg::DispatchDtuText(DtuConnection& connection, const QString& text)
{
    if (std::optional<QString> name = kelvor::registrationName(text)) {
        connection.name = *name;
        showCurrentDtu(connection.name);
        RemoveDuplicateDtu(connection);
        showConnectionTotal();
        logEvent([&] {
            return QStringLiteral("register %1 (connections: %2)").arg(printable(connection.name)).arg(connectionCount());
        });
        return;
    }

    for (const QString& frame : connection.assembler.feed(text)) {
        if (kelvor::frame::contains(frame, kelvor::frame::kReportMark)) {
            showCurrentDtu(connection.name);
            if (OnMeasurementReport(frame)) {
                logEvent([&] {
                    return QStringLiteral("report dtu=%1 collector=%2 channel=%3 rows=%4")
                        .arg(printable(connection.name), printable(m_report.collector), printable(m_report.channel))
                        .arg(std::max(m_report.total, 0));
                });
            } else {
                logEvent([&] { return QStringLiteral("report dtu=%1 not shown").arg(printable(connection.name)); });
            }
        } else {
            m_replyTimer.stop();
            logEvent([&] {
                return QStringLiteral("reply dtu=%1 code=%2")
                    .arg(printable(connection.name))
                    .arg(kelvor::frame::readReplyCode(frame));
            });
            postResponse(kelvor::DtuStatus::ReplyFrame, frame);
        }
    }
}
