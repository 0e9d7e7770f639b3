#include "testsupport.h"

#include "ui/controls.h"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAbstractSpinBox>
#include <QAccessible>
#include <QComboBox>
#include <QFile>
#include <QLabel>
#include <QMenu>
#include <QLineEdit>
#include <QTcpServer>
#include <QTest>

#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace kelvor::test {

namespace {

// Raises or lowers the capabilities that let root write where file modes forbid it.
bool setDacOverride(bool enabled)
{
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (syscall(SYS_capget, &header, data) != 0)
        return false;
    const unsigned bits = (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH) | (1u << CAP_FOWNER);
    if (enabled)
        data[0].effective |= bits & data[0].permitted;
    else
        data[0].effective &= ~bits;
    return syscall(SYS_capset, &header, data) == 0;
}

} // namespace

ReadOnlyFolder::ReadOnlyFolder(const QString& path)
    : m_path(path)
{
    ::chmod(QFile::encodeName(path).constData(), 0555);
    if (geteuid() == 0)
        m_droppedCapabilities = setDacOverride(false);
}

ReadOnlyFolder::~ReadOnlyFolder()
{
    if (m_droppedCapabilities)
        setDacOverride(true);
    ::chmod(QFile::encodeName(m_path).constData(), 0755);
}

QByteArray fileBytes(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

void DesktopRecorder::install(DesktopServices& services)
{
    services.messageHook = [this](const QString& text, MessageIcon icon) {
        messages.push_back({text, icon});
    };
    services.fileDialogHook = [this](const FileDialogRequest& request) -> std::optional<QString> {
        fileRequests.push_back(request);
        if (whileFileDialogOpen)
            whileFileDialogOpen();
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

StationFixture::StationFixture(const std::function<void(StationConfig&)>& adjust)
{
    StationConfig config;
    config.clock = [this] { return now; };
    config.nowUtcMs = [this] { return now.toMSecsSinceEpoch(); };
    config.dataDirectory = m_dir.path();
    config.replyTimeoutMs = 300; // the station waits 5000 ms; tests need not
    if (adjust)
        adjust(config);
    m_station = std::make_unique<Station>(std::move(config));
    DesktopServices services;
    desktop.install(services);
    m_dlg = std::make_unique<CKelvorDlg>(*m_station, std::move(services));
}

StationFixture::~StationFixture()
{
    m_dlg.reset(); // the window goes before the station it shows
}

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
        if (m_station->isOpen())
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

std::vector<int> ResponseSink::statuses() const
{
    std::vector<int> result;
    for (const DtuRequest& r : responses)
        result.push_back(r.status);
    return result;
}

void ResponseSink::attach(Station& station)
{
    m_connection = QObject::connect(&station, &Station::commandOutcome,
                                    [this](const DtuRequest& response) { responses.push_back(response); });
}

void ResponseSink::detach()
{
    QObject::disconnect(m_connection);
}

DtuClient::DtuClient(quint16 port)
{
    m_socket.connectToHost(QHostAddress::LocalHost, port);
    m_socket.waitForConnected(5000);
    QObject::connect(&m_socket, &QTcpSocket::readyRead, [this] {
        const QByteArray bytes = m_socket.readAll();
        m_received += bytes;
        if (onBytes)
            onBytes(bytes);
    });
}

void DtuClient::send(const QByteArray& bytes)
{
    m_socket.write(bytes);
    m_socket.flush();
}

QByteArray DtuClient::waitForBytes(qsizetype size, int timeoutMs)
{
    (void)QTest::qWaitFor([&] { return m_received.size() >= size; }, timeoutMs);
    return m_received;
}

void postRequest(Station& station, const QString& dtuName, const QString& text)
{
    DtuRequest request;
    request.text = text;
    request.dtuName = dtuName;
    station.sendCommand(request);
}

QByteArray sampleReport(const QByteArray& collector, const QByteArray& channel, int sensors)
{
    QByteArray text = "KM-INFORMATION\r\n" + channel + " = DATA FILE NAME\r\n" + collector
        + " = DTU\r\n000 = CMD\r\n17/12/01 = DATE\r\n11:24 = TIME\r\n"
        + QByteArray::number(sensors) + " = TOTAL\r\n";
    for (int i = 1; i <= sensors; ++i) {
        text += QStringLiteral("%1, 15, -%2, +%3, -05\r\n")
                    .arg(i, 3, 10, QLatin1Char('0'))
                    .arg(1000 + i, 5, 10, QLatin1Char('0'))
                    .arg(500 + i, 5, 10, QLatin1Char('0'))
                    .toLatin1();
    }
    return text + "END\r\n";
}

QByteArray replyFrame(int code, const QByteArray& extra)
{
    return "KM-INFORMATION\r\nP001 = DATA FILE NAME\r\nU001 = DTU\r\n" + QByteArray::number(code)
        + " = CMD\r\n14/12/2026 = DATE\r\n16:56 = TIME\r\n" + extra + "END\r\n";
}

QString crlf(QString text)
{
    return text.replace(u'\n', QStringLiteral("\r\n"));
}

QString shownText(const QString& text)
{
    QString shown;
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text[i] == u'&' && i + 1 < text.size())
            ++i;
        shown += text[i];
    }
    return shown;
}

namespace {

QChar mnemonicOf(const QString& text)
{
    for (qsizetype i = 0; i + 1 < text.size(); ++i) {
        if (text[i] == u'&') {
            if (text[i + 1] != u'&')
                return text[i + 1].toLower();
            ++i;
        }
    }
    return {};
}

void checkMnemonics(const QList<QAction*>& actions, const QString& where, QStringList& problems)
{
    QMap<QChar, QString> taken;
    for (const QAction* action : actions) {
        if (action->isSeparator())
            continue;
        const QChar key = mnemonicOf(action->text());
        if (key.isNull())
            problems << where + ": \"" + action->text() + "\" has no mnemonic";
        else if (taken.contains(key))
            problems << where + ": \"" + action->text() + "\" and \"" + taken[key] + "\" share one";
        else
            taken[key] = action->text();
        if (action->menu())
            checkMnemonics(action->menu()->actions(), action->text(), problems);
    }
}

// Parts of a composite control (a spin box's line edit, a list's scroll bars) are reached
// through the control.
bool isPartOfAControl(const QWidget* widget)
{
    for (const QWidget* p = widget->parentWidget(); p; p = p->parentWidget()) {
        if (qobject_cast<const QAbstractSpinBox*>(p) || qobject_cast<const QComboBox*>(p)
            || qobject_cast<const QAbstractScrollArea*>(p))
            return true;
        if (p->isWindow())
            break;
    }
    return false;
}

} // namespace

QString mnemonicProblems(const QMenuBar* bar)
{
    QStringList problems;
    checkMnemonics(bar->actions(), QStringLiteral("menu bar"), problems);
    return problems.join(u'\n');
}

QStringList keyboardProblems(const QWidget* window)
{
    QStringList problems;
    for (QWidget* w : window->findChildren<QWidget*>()) {
        if (w->window() != window || !w->isVisibleTo(window) || isPartOfAControl(w))
            continue;
        const bool control = qobject_cast<QAbstractButton*>(w) || qobject_cast<QLineEdit*>(w)
            || qobject_cast<QAbstractItemView*>(w) || qobject_cast<QComboBox*>(w)
            || qobject_cast<QAbstractSpinBox*>(w);
        if (!control)
            continue;
        const QString what = QString::fromLatin1(w->metaObject()->className()) + u' '
            + (w->objectName().isEmpty() ? QStringLiteral("(unnamed object)") : w->objectName());
        if (!(w->focusPolicy() & Qt::TabFocus))
            problems << what + " cannot be reached with Tab";
        QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(w);
        if (!accessible || accessible->text(QAccessible::Name).trimmed().isEmpty())
            problems << what + " has no name for a screen reader";
    }
    return problems;
}

QStringList unsaidCaptions(const QWidget* window)
{
    QStringList problems;
    for (QWidget* w : window->findChildren<QWidget*>()) {
        if (w->window() != window || !w->isVisibleTo(window))
            continue;
        const auto* label = qobject_cast<QLabel*>(w);
        if (!label)
            continue;
        const QString caption = (label->buddy() ? shownText(label->text()) : label->text()).simplified();
        QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(w);
        if (caption.isEmpty() || !accessible)
            continue;
        const QString name = accessible->text(QAccessible::Name).simplified();
        if (!name.contains(caption))
            problems << QString::fromLatin1(w->metaObject()->className()) + u' ' + w->objectName() + u' '
                    + QStringLiteral("shows \"") + caption + QStringLiteral("\" but is said as \"") + name + u'"';
    }
    return problems;
}

} // namespace kelvor::test
