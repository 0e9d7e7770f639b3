/*
 * Shared helpers for in-process tests. Under root, ReadOnlyFolder drops the capabilities that
 * would otherwise ignore file modes, and raises them again when destroyed. TestStation builds a
 * Station whose clock reads the public now field and whose data go to its own temporary folder.
 * Other helpers find free ports, collect command outcomes, act as a DTU over TCP, and build
 * protocol text with CRLF line endings.
 */
#include "testsupport.h"

#include <QFile>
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
    // Version 3 of the capability ABI uses two data words; the capabilities changed here are
    // numbered below 32 and so live in data[0].
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (syscall(SYS_capget, &header, data) != 0)
        return false;
    const unsigned bits = (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH) | (1u << CAP_FOWNER);
    // Raising is limited to what is permitted; lowering clears only the effective set, so the
    // permitted bits remain and a later call can raise them again.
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
    // Root bypasses the 0555 mode unless these capabilities are dropped, so a test run as root
    // would otherwise not see the folder as read-only.
    if (geteuid() == 0)
        m_droppedCapabilities = setDacOverride(false);
}

ReadOnlyFolder::~ReadOnlyFolder()
{
    // Capabilities are restored before the mode is reset to 0755, whatever mode the folder had
    // before.
    if (m_droppedCapabilities)
        setDacOverride(true);
    ::chmod(QFile::encodeName(m_path).constData(), 0755);
}

QByteArray fileBytes(const QString& path)
{
    QFile file(path);
    // An unreadable file and an empty file both give empty bytes.
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

QString writeScript(const QString& path, const QByteArray& body)
{
    QFile file(path);
    // The #!/bin/sh line is prepended to body; any failure to write, flush or make the file
    // executable returns an empty string instead of the path.
    if (!file.open(QIODevice::WriteOnly) || file.write("#!/bin/sh\n" + body) < 0 || !file.flush())
        return {};
    file.close();
    if (!file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner))
        return {};
    return path;
}

TestStation::TestStation(const std::function<void(StationConfig&)>& adjust)
{
    StationConfig config;
    // Both lambdas read the member now each time they are called, so a test moves the station's
    // time by assigning to now.
    config.clock = [this] { return now; };
    config.nowUtcMs = [this] { return now.toMSecsSinceEpoch(); };
    config.dataDirectory = m_dir.path();
    config.replyTimeoutMs = 300; // the station waits 5000 ms; tests need not
    // adjust runs after the defaults are set, so it can override any of them.
    if (adjust)
        adjust(config);
    m_station = std::make_unique<Station>(std::move(config));
}

quint16 TestStation::openServer()
{
    for (int attempt = 0; attempt < 5; ++attempt) {
        const quint16 port = freePort();
        // A port of 0 means freePort failed; any failure to open counts as a lost race, and 0
        // comes back after five tries.
        if (port && m_station->open(port))
            return port;
        // lost a race for the port: try another
    }
    return 0;
}

quint16 freePort()
{
    // Binding to port 0 lets the system choose a port; the probe closes on return, so another
    // process may take the port before the caller binds it.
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
    // Each outcome is copied into responses; the stored connection is the one detach removes.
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
    // Blocks up to 5 s; a failed connection is not reported here, and send and waitForBytes then
    // have nothing to work with.
    m_socket.waitForConnected(5000);
    QObject::connect(&m_socket, &QTcpSocket::readyRead, [this] {
        const QByteArray bytes = m_socket.readAll();
        // Every byte since connection accumulates in m_received, while onBytes sees only the new
        // chunk.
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
        // For sensor 1 this writes "001, 15, -01001, +00501, -05\r\n": the index padded to three
        // digits and the two values padded to five.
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
    // extra goes verbatim just before END, so it must carry its own CRLF line endings.
    return "KM-INFORMATION\r\nP001 = DATA FILE NAME\r\nU001 = DTU\r\n" + QByteArray::number(code)
        + " = CMD\r\n14/12/2026 = DATE\r\n16:56 = TIME\r\n" + extra + "END\r\n";
}

QString crlf(QString text)
{
    // Every \n is replaced, so text that already has \r\n would come out as \r\r\n.
    return text.replace(u'\n', QStringLiteral("\r\n"));
}

} // namespace kelvor::test
