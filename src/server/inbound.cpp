// Bytes arriving on DTU connections: registrations, and frames cut out of each stream.
#include "app/kelvordlg.h"
#include "protocol/frame.h"
#include "server/serversocket.h"

#include <cstring>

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
    DispatchDtuText(socket, connection->decoder->decode(buffer, length, zero != nullptr));
}

void CKelvorDlg::DispatchDtuText(CServerSocket* socket, const QString& text)
{
    DtuConnection* connection = findConnection(socket);
    if (!connection)
        return;

    if (std::optional<QString> name = kelvor::registrationName(text)) {
        connection->name = *name;
        showCurrentDtu(connection->name);
        RemoveDuplicateDtu(*connection);
        showConnectionTotal();
        return;
    }

    for (const QString& frame : connection->assembler.feed(text)) {
        if (frame.contains(kelvor::frame::kReportMark)) {
            showCurrentDtu(connection->name);
            OnMeasurementReport(frame);
        } else {
            m_replyTimer.stop();
            postResponse(kelvor::DtuStatus::ReplyFrame, frame);
        }
    }
}
