/*
 * Runs a real mosquitto process and a libmosquitto subscriber for tests. MqttBroker writes a
 * config into its temporary folder, optionally creating a password file with mosquitto_passwd,
 * starts the broker and polls the port until it accepts connections. TestCertificates chains
 * openssl runs to make two CAs and a broker certificate signed by the first one. MqttSubscriber
 * connects asynchronously on libmosquitto's own thread; its static callbacks reach the object
 * through the userdata pointer, store messages under a mutex and count subscription
 * acknowledgements in an atomic. Its wait methods poll with QTest::qWait so the test thread's
 * event loop keeps running meanwhile.
 */
#include "mqttbroker.h"

#include "support/stationprocess.h"
#include "support/testsupport.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QStandardPaths>
#include <QThread>
#include <QtTest>

#include <mosquitto.h>

#include <unistd.h>

namespace kelvor::test {

namespace {

// Searches PATH first, then the sbin folders, which are often missing from a normal user's PATH.
QString findTool(const QString& name)
{
    const QString found = QStandardPaths::findExecutable(name);
    if (!found.isEmpty())
        return found;
    return QStandardPaths::findExecutable(name, {QStringLiteral("/usr/sbin"), QStringLiteral("/usr/local/sbin")});
}

bool runTool(const QString& tool, const QStringList& arguments, QString* error)
{
    QProcess process;
    process.start(findTool(tool), arguments);
    // A tool fails here if it does not finish within 30 s, crashes, or exits non-zero; its
    // standard error becomes the error text.
    if (!process.waitForFinished(30000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        *error = QStringLiteral("%1 failed: %2").arg(tool, QString::fromLocal8Bit(process.readAllStandardError()));
        return false;
    }
    return true;
}

} // namespace

MqttBroker::MqttBroker(Options options)
    : m_options(std::move(options))
{
}

MqttBroker::~MqttBroker()
{
    kill();
}

bool MqttBroker::start(quint16 port)
{
    // The port is recorded even when starting fails, so port() reflects the last attempt; freePort
    // may lose a race with another process before the broker binds.
    m_port = port ? port : freePort();
    QByteArray config = "listener " + QByteArray::number(m_port) + " 127.0.0.1\n"
                        "persistence false\n"
                        "max_queued_messages 0\n" // a slow test subscriber must not lose messages
                        "log_dest file " + QFile::encodeName(m_dir.filePath("broker.log")) + "\n";
    // Run as root, the broker would switch to the user "mosquitto", who cannot read this folder.
    if (::geteuid() == 0)
        config += "user root\n";
    if (m_options.user.isEmpty()) {
        config += "allow_anonymous true\n";
    } else {
        const QString passwords = m_dir.filePath("passwords");
        QString error;
        // The old file is removed so the -c option creates a fresh file holding only this user; -b
        // takes the password from the command line.
        QFile::remove(passwords);
        if (!runTool(QStringLiteral("mosquitto_passwd"), {"-b", "-c", passwords, m_options.user, m_options.password}, &error)) {
            qWarning("%s", qPrintable(error));
            return false;
        }
        config += "allow_anonymous false\npassword_file " + QFile::encodeName(passwords) + "\n";
    }
    if (!m_options.certFile.isEmpty())
        config += "certfile " + QFile::encodeName(m_options.certFile) + "\nkeyfile " + QFile::encodeName(m_options.keyFile) + "\n";
    QFile file(m_dir.filePath("mosquitto.conf"));
    if (!file.open(QIODevice::WriteOnly) || file.write(config) != config.size())
        return false;
    file.close();

    m_process.setProcessChannelMode(QProcess::MergedChannels);
    m_process.setStandardOutputFile(m_dir.filePath("broker.out"));
    m_process.start(findTool(QStringLiteral("mosquitto")), {QStringLiteral("-c"), file.fileName()});
    if (!m_process.waitForStarted(5000))
        return false;
    // Polls every 20 ms for up to 10 s. A broker that exited meanwhile ends the wait at once, and
    // its merged output is printed to explain why.
    const QDeadlineTimer deadline(10000);
    while (!deadline.hasExpired()) {
        if (m_process.state() != QProcess::Running) {
            qWarning("mosquitto did not start: %s", fileBytes(m_dir.filePath("broker.out")).constData());
            return false;
        }
        if (acceptsConnections(m_port))
            return true;
        QThread::msleep(20);
    }
    return false;
}

void MqttBroker::kill()
{
    // Returning early when nothing runs lets the destructor call this on a broker that was never
    // started or has already been killed.
    if (m_process.state() == QProcess::NotRunning)
        return;
    m_process.kill();
    m_process.waitForFinished(5000);
}

QByteArray MqttBroker::log() const
{
    QFile file(m_dir.filePath("broker.log"));
    // Returns empty bytes when the broker has not written its log yet.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool TestCertificates::make(const QString& folder, QString* error)
{
    // The public paths are set before any step runs, so they are filled in even when a later step
    // fails.
    caFile = folder + "/ca.crt";
    otherCaFile = folder + "/other-ca.crt";
    certFile = folder + "/broker.crt";
    keyFile = folder + "/broker.key";
    const QString caKey = folder + "/ca.key";
    const QString request = folder + "/broker.csr";
    const QString extensions = folder + "/broker.ext";
    QFile ext(extensions);
    // The extension file gives the broker certificate a DNS name of localhost, which hostname
    // checks against "localhost" need.
    if (!ext.open(QIODevice::WriteOnly) || ext.write("subjectAltName=DNS:localhost\n") <= 0)
        return false;
    ext.close();
    const QString days = QStringLiteral("3650");
    // The steps run in order and && stops at the first failure, leaving that tool's message in
    // error: a self-signed CA, a second unrelated CA, the broker's key and signing request, and
    // the request signed by the first CA. -nodes leaves the keys without a passphrase.
    return runTool("openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", caKey, "-out", caFile, "-days",
                               days, "-subj", "/CN=kelvor test CA"},
                   error)
        && runTool("openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", folder + "/other-ca.key", "-out",
                               otherCaFile, "-days", days, "-subj", "/CN=another CA"},
                   error)
        && runTool("openssl", {"req", "-newkey", "rsa:2048", "-nodes", "-keyout", keyFile, "-out", request, "-subj", "/CN=localhost"},
                   error)
        && runTool("openssl", {"x509", "-req", "-in", request, "-CA", caFile, "-CAkey", caKey, "-CAcreateserial", "-out",
                               certFile, "-days", days, "-extfile", extensions},
                   error);
}

MqttSubscriber::MqttSubscriber(quint16 port, const QString& filter, int qos)
    : m_filter(filter.toUtf8())
    , m_qos(qos)
{
    mosquitto_lib_init();
    // The atomic serial plus the process id gives each subscriber a distinct client id, even when
    // several are created in one test.
    static std::atomic<int> serial{0};
    const QByteArray id = "test-subscriber-" + QByteArray::number(QCoreApplication::applicationPid()) + "-"
                        + QByteArray::number(++serial);
    // Clean session is true and this object is passed as userdata, so the static callbacks below
    // can reach its members.
    m_mosq = mosquitto_new(id.constData(), true, this);
    mosquitto_connect_callback_set(m_mosq, &MqttSubscriber::onConnect);
    mosquitto_subscribe_callback_set(m_mosq, &MqttSubscriber::onSubscribe);
    mosquitto_message_callback_set(m_mosq, &MqttSubscriber::onMessage);
    // A fixed one-second reconnect delay, with no exponential backoff.
    mosquitto_reconnect_delay_set(m_mosq, 1, 1, false);
    // The connection is made asynchronously on the loop thread, so the constructor returns before
    // any subscription exists; tests call waitSubscribed before relying on messages.
    mosquitto_connect_async(m_mosq, "127.0.0.1", port, 30);
    mosquitto_loop_start(m_mosq);
}

MqttSubscriber::~MqttSubscriber()
{
    mosquitto_disconnect(m_mosq);
    // The network thread is stopped and joined before destroy, so no callback can run against a
    // destroyed object.
    mosquitto_loop_stop(m_mosq, false);
    mosquitto_destroy(m_mosq);
}

// Runs on libmosquitto's thread. Because the session is clean, subscriptions are lost on each
// reconnection, so this subscribes again on every accepted connection (rc 0).
void MqttSubscriber::onConnect(mosquitto* mosq, void* self, int rc)
{
    auto* subscriber = static_cast<MqttSubscriber*>(self);
    if (rc == 0)
        mosquitto_subscribe(mosq, nullptr, subscriber->m_filter.constData(), subscriber->m_qos);
}

void MqttSubscriber::onSubscribe(mosquitto*, void* self, int, int, const int*)
{
    ++static_cast<MqttSubscriber*>(self)->m_subscriptions;
}

// Topic and payload are copied out of the library's message before the lock is taken, and the lock
// is held only for the append.
void MqttSubscriber::onMessage(mosquitto*, void* self, const mosquitto_message* message)
{
    auto* subscriber = static_cast<MqttSubscriber*>(self);
    ReceivedMessage received{QString::fromUtf8(message->topic),
                             QByteArray(static_cast<const char*>(message->payload), message->payloadlen), message->retain};
    const std::lock_guard lock(subscriber->m_mutex);
    subscriber->m_messages.push_back(std::move(received));
}

bool MqttSubscriber::waitSubscribed(int count, int timeoutMs) const
{
    const QDeadlineTimer deadline(timeoutMs);
    // QTest::qWait processes events between checks, so Qt objects on this thread keep working
    // while the test waits.
    while (m_subscriptions.load() < count) {
        if (deadline.hasExpired())
            return false;
        QTest::qWait(5);
    }
    return true;
}

std::vector<ReceivedMessage> MqttSubscriber::messages() const
{
    const std::lock_guard lock(m_mutex);
    // Returns a copy taken under the lock, so the caller can use it while new messages keep
    // arriving.
    return m_messages;
}

size_t MqttSubscriber::count() const
{
    const std::lock_guard lock(m_mutex);
    return m_messages.size();
}

std::vector<ReceivedMessage> MqttSubscriber::messagesOn(const QString& topic) const
{
    std::vector<ReceivedMessage> result;
    const std::lock_guard lock(m_mutex);
    for (const ReceivedMessage& m : m_messages) {
        // The topic must match exactly; MQTT wildcards are not interpreted here.
        if (m.topic == topic)
            result.push_back(m);
    }
    return result;
}

std::vector<ReceivedMessage> MqttSubscriber::waitFor(const QString& topic, size_t count, int timeoutMs) const
{
    const QDeadlineTimer deadline(timeoutMs);
    for (;;) {
        std::vector<ReceivedMessage> found = messagesOn(topic);
        // On timeout, whatever was found so far is returned, so callers compare its size with
        // count themselves.
        if (found.size() >= count || deadline.hasExpired())
            return found;
        QTest::qWait(2);
    }
}

} // namespace kelvor::test
