// Commands from the settings dialog to a DTU, and the one reply timer.
#include "app/kelvordlg.h"
#include "platform/postedevents.h"
#include "platform/wirecodec.h"
#include "server/serversocket.h"

using kelvor::DtuRequest;
namespace DtuStatus = kelvor::DtuStatus;

// Requests from the settings dialog come as posted WM_DTU_REQUEST events; takeRequest moves
// ownership of the request out of the event into OnDtuRequest, and every other event goes on to
// QDialog.
bool CKelvorDlg::event(QEvent* event)
{
    if (event->type() == kelvor::WM_DTU_REQUEST) {
        OnDtuRequest(static_cast<kelvor::DtuRequestEvent*>(event)->takeRequest());
        return true;
    }
    return QDialog::event(event);
}

// Each refusal (no request, server closed, no such DTU) returns false, and all but the null
// request post a status back at once; a command that was sent returns true and gets its answer
// later.
bool CKelvorDlg::OnDtuRequest(std::unique_ptr<DtuRequest> request)
{
    if (!request)
        return false;
    if (!m_bServerOpen) {
        logEvent([&] { return QStringLiteral("command %1: server closed").arg(printable(request->commandCode)); });
        postResponse(DtuStatus::ServerClosed);
        return false;
    }
    // The text is encoded before the DTU is looked up, so the bytes are ready whichever branch
    // follows.
    const QByteArray bytes = kelvor::encodeForWire(request->text);
    DtuConnection* connection = findConnectionByName(request->dtuName);
    if (!connection) {
        logEvent([&] { return QStringLiteral("command %1: no DTU %2").arg(printable(request->commandCode), printable(request->dtuName)); });
        postResponse(DtuStatus::DtuNotConnected);
        return false;
    }
    // A command that cannot be written ends, after the reply interval, as a time-out.
    connection->socket->Send(bytes);
    m_replyTimer.start(m_ctx.replyTimeoutMs);
    logEvent([&] { return QStringLiteral("command %1 to %2").arg(printable(request->commandCode), printable(request->dtuName)); });
    return true;
}

void CKelvorDlg::OnTimer(int timerId)
{
    if (timerId == kReplyTimer) {
        m_replyTimer.stop();
        logEvent([&] { return QStringLiteral("reply timed out"); });
        postResponse(DtuStatus::TimedOut);
    }
}

// Without a receiver the status is dropped; the answer reuses DtuRequest, carrying only status and
// text.
void CKelvorDlg::postResponse(int status, const QString& text)
{
    if (!m_pResponseReceiver)
        return;
    auto response = std::make_unique<DtuRequest>();
    response->status = status;
    response->text = text;
    kelvor::postDtuMessage(m_pResponseReceiver, kelvor::WM_DTU_RESPONSE, std::move(response));
}
