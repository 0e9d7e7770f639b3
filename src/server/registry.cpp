// The server side of the main window: opening and closing the listening socket, accepting
// DTU connections and keeping the registry of them.
#include "app/kelvordlg.h"
#include "server/serversocket.h"

#include <QLineEdit>
#include <QPushButton>

using kelvor::MessageIcon;

void CKelvorDlg::OnOpenCloseServer()
{
    if (m_bServerOpen) {
        m_pListenSocket.reset();
        m_bServerOpen = false;
        m_btnOpenClose->setText(QStringLiteral("Open"));
        while (!m_connections.empty())
            destroyConnection(m_connections.begin());
        showConnectionTotal();
        m_editCurrentDtu->clear();
        return;
    }

    m_pListenSocket = std::make_unique<CServerSocket>(this);
    UpdateData(true); // on failure the prompt was shown and the previous port stands
    // Ports outside 1 to 65535 are refused like a port that cannot be bound; port 0 would
    // listen on a port nobody can know.
    const bool portValid = m_nPort >= 1 && m_nPort <= 65535;
    if (!portValid || !m_pListenSocket->Create(m_nPort)) {
        m_pListenSocket.reset();
        showMessage(QStringLiteral("Create socket error！"), MessageIcon::Warning);
        return;
    }
    if (!m_pListenSocket->Listen(kListenBacklog)) {
        m_pListenSocket.reset();
        showMessage(QStringLiteral("Listen fail！"), MessageIcon::Warning);
        return;
    }
    m_bServerOpen = true;
    m_btnOpenClose->setText(QStringLiteral("Close"));
    showConnectionTotal();
    showCurrentDtu(m_connections.empty() ? QString() : m_connections.front().name);
}

quint16 CKelvorDlg::listeningPort() const
{
    return m_pListenSocket ? m_pListenSocket->localPort() : 0;
}

void CKelvorDlg::AcceptDtu()
{
    if (!m_pListenSocket)
        return;
    // A failed accept yields no socket and so no record: nothing is counted for it.
    while (std::unique_ptr<CServerSocket> socket = m_pListenSocket->Accept()) {
        const CServerSocket* key = socket.get();
        logEvent([&] { return QStringLiteral("accept %1 (connections: %2)").arg(socket->peerText()).arg(connectionCount() + 1); });
        DtuConnection& connection = m_connections.emplace_back();
        connection.socket = std::move(socket);
        m_connectionBySocket.insert(key, std::prev(m_connections.end()));
    }
}

void CKelvorDlg::CloseDtu(CServerSocket* socket)
{
    const auto found = m_connectionBySocket.constFind(socket);
    if (found == m_connectionBySocket.constEnd())
        return;
    const QString name = found.value()->name;
    destroyConnection(found.value());
    showConnectionTotal();
    logEvent([&] { return QStringLiteral("close %1 (connections: %2)").arg(printable(name)).arg(connectionCount()); });
}

bool CKelvorDlg::RemoveDuplicateDtu(DtuConnection& connection)
{
    for (auto it = m_connections.begin(); it != m_connections.end();) {
        if (it->socket != connection.socket && it->name == connection.name) {
            logEvent([&] { return QStringLiteral("close %1: registered again on a newer connection").arg(printable(it->name)); });
            const auto next = std::next(it);
            destroyConnection(it);
            it = next;
        } else {
            ++it;
        }
    }
    return true;
}

DtuConnection* CKelvorDlg::findConnection(const CServerSocket* socket)
{
    const auto found = m_connectionBySocket.constFind(socket);
    return found == m_connectionBySocket.constEnd() ? nullptr : &*found.value();
}

DtuConnection* CKelvorDlg::findConnectionByName(const QString& name)
{
    for (DtuConnection& connection : m_connections) {
        if (connection.name == name)
            return &connection;
    }
    return nullptr;
}

QStringList CKelvorDlg::connectionNames() const
{
    QStringList names;
    names.reserve(static_cast<qsizetype>(m_connections.size()));
    for (const DtuConnection& connection : m_connections)
        names.append(connection.name);
    return names;
}

void CKelvorDlg::destroyConnection(std::list<DtuConnection>::iterator it)
{
    // The socket may be the one whose notification is running: close it now, free it later.
    std::unique_ptr<CServerSocket> socket = std::move(it->socket);
    m_connectionBySocket.remove(socket.get());
    m_connections.erase(it);
    socket->Close();
    socket.release()->deleteLater();
}

// The fields are set only when their text changes: a report that repaints them for nothing
// costs more than decoding it.
void CKelvorDlg::showConnectionTotal()
{
    const QString text = QString::number(connectionCount());
    if (m_editConnectionTotal->text() != text)
        m_editConnectionTotal->setText(text);
}

void CKelvorDlg::showCurrentDtu(const QString& name)
{
    if (m_editCurrentDtu->text() != name)
        m_editCurrentDtu->setText(name);
}
