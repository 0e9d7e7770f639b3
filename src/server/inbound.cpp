// Bytes arriving on DTU connections.
#include "app/kelvordlg.h"
#include "server/serversocket.h"

void CKelvorDlg::ReceiveDtu(CServerSocket* socket)
{
    char buffer[kChunkSize];
    const qint64 received = socket->Receive(buffer, kChunkSize);
    if (received < 0)
        return;
    DispatchDtuText(socket, QString::fromLatin1(buffer, received));
}

void CKelvorDlg::DispatchDtuText(CServerSocket* socket, const QString& text)
{
    Q_UNUSED(socket);
    Q_UNUSED(text);
}
