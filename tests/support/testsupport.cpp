#include "testsupport.h"

#include "platform/controls.h"

#include <QLineEdit>
#include <QTcpServer>

namespace kelvor::test {

void DesktopRecorder::install(DesktopServices& services)
{
    services.messageHook = [this](const QString& text, MessageIcon icon) {
        messages.push_back({text, icon});
    };
    services.fileDialogHook = [this](const FileDialogRequest& request) -> std::optional<QString> {
        fileRequests.push_back(request);
        if (fileAnswers.empty())
            return std::nullopt;
        const bool cancel = !fileAnswers.front().has_value();
        const QString path = cancel ? QString() : *fileAnswers.front();
        fileAnswers.pop_front();
        if (cancel)
            return std::nullopt;
        return path;
    };
}

QStringList DesktopRecorder::texts() const
{
    QStringList result;
    for (const ShownMessage& m : messages)
        result.append(m.text);
    return result;
}

StationFixture::StationFixture()
{
    StationContext context;
    desktop.install(context.desktop);
    context.clock = [this] { return now; };
    context.moduleDirectory = m_dir.path();
    m_dlg = std::make_unique<CKelvorDlg>(std::move(context));
}

StationFixture::~StationFixture() = default;

void StationFixture::setPortText(const QString& text)
{
    control<QLineEdit>(m_dlg.get(), CKelvorDlg::IDC_PORT)->setText(text);
}

quint16 StationFixture::openServer()
{
    for (int attempt = 0; attempt < 5; ++attempt) {
        const quint16 port = freePort();
        setPortText(QString::number(port));
        const size_t before = desktop.messages.size();
        m_dlg->OnOpenCloseServer();
        if (m_dlg->isServerOpen())
            return port;
        desktop.messages.resize(before); // lost a race for the port: try another
    }
    return 0;
}

quint16 freePort()
{
    QTcpServer probe;
    if (!probe.listen(QHostAddress::AnyIPv4, 0))
        return 0;
    return probe.serverPort();
}

} // namespace kelvor::test
