#include "mqttsink.h"

#include "site/dturegistry.h"

#include "platform/errnotext.h"

#include <QHostAddress>
#include <QHostInfo>
#include <QSocketNotifier>

#include <mosquitto.h>

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace kelvor {

namespace {

// libmosquitto wants one initialisation per process before the first client.
void initialiseLibrary()
{
    static const int once = [] {
        mosquitto_lib_init();
        return 0;
    }();
    Q_UNUSED(once);
}

// What a CONNACK refusal means to the operator (MQTT 3.1.1 return codes).
QString refusalText(int rc)
{
    switch (rc) {
    case 1:
        return QStringLiteral("the broker does not speak MQTT 3.1.1");
    case 2:
        return QStringLiteral("the broker refused the client id");
    case 3:
        return QStringLiteral("the broker is unavailable");
    case 4:
        return QStringLiteral("the broker refused the user name or password");
    case 5:
        return QStringLiteral("the broker refused: not authorised (wrong user name or password?)");
    default:
        return QStringLiteral("the broker refused the connection: %1").arg(QString::fromUtf8(mosquitto_connack_string(rc)));
    }
}

// OpenSSL's lines read "OpenSSL Error[0]: error:0A000086:SSL routines::certificate verify failed":
// the part after the last "::" says what went wrong.
QString tlsReason(const QString& libraryError)
{
    const qsizetype cut = libraryError.lastIndexOf(QLatin1String("::"));
    return cut >= 0 ? libraryError.mid(cut + 2) : libraryError;
}

constexpr int kReadBurst = 4096; // packets read per notification before the loop gets its turn
// A broker that keeps the connection (and answers pings) but acknowledges nothing would hold
// the window shut for good: after this long the connection is dropped and made again.
constexpr qint64 kAcknowledgementTimeoutMs = 60000;
constexpr const char kOnline[] = "online";
constexpr const char kOffline[] = "offline";

} // namespace

MqttSink::MqttSink(MqttConfig config, const DtuRegistry* registry, QObject* parent)
    : Sink(targetName(), parent)
    , m_config(std::move(config))
    , m_topics(m_config.station)
    , m_registry(registry)
{
    initialiseLibrary();
    m_retryTimer.setSingleShot(true);
    connect(&m_retryTimer, &QTimer::timeout, this, &MqttSink::attempt);
    m_housekeepingTimer.setInterval(1000);
    connect(&m_housekeepingTimer, &QTimer::timeout, this, &MqttSink::housekeeping);
    if (m_registry) {
        connect(m_registry, &DtuRegistry::stateChanged, this,
                [this](const QString& dtu, DtuState, DtuState state) { publishDtuState(dtu, state); });
        // A name the site let go leaves no retained state behind on the broker.
        connect(m_registry, &DtuRegistry::dtusDropped, this, [this](const QStringList& names) {
            if (!m_connected)
                return;
            for (const QString& dtu : names)
                publishDirect(m_topics.dtuState(dtu), QByteArray());
            afterIo();
        });
    }
}

MqttSink::~MqttSink()
{
    stop();
}

// ---- what is written ----

int MqttSink::room() const
{
    if (!m_connected || !m_mosq || m_failure)
        return 0;
    return std::max(0, m_config.inflightWindow - int(m_inflight.size()));
}

int MqttSink::write(std::span<const OutboxMessage> batch)
{
    int taken = 0;
    for (const OutboxMessage& message : batch) {
        if (!m_mosq || m_failure || int(m_inflight.size()) >= m_config.inflightWindow)
            break;
        int mid = 0;
        const QByteArray topic = message.topic.toUtf8();
        const int rc = mosquitto_publish(m_mosq, &mid, topic.constData(), int(message.payload.size()),
                                         message.payload.constData(), message.qos, message.retain);
        const int savedErrno = errno;
        if (rc == MOSQ_ERR_SUCCESS) {
            ++taken;
            if (message.qos == 0) {
                if (listener())
                    listener()->acknowledged(*this, message.id); // no acknowledgement will come
            } else {
                if (m_inflight.empty())
                    m_acknowledgementClock.start();
                m_inflight.emplace(mid, message.id);
            }
            continue;
        }
        if (rc == MOSQ_ERR_PAYLOAD_SIZE || rc == MOSQ_ERR_MALFORMED_UTF8 || rc == MOSQ_ERR_INVAL) {
            // No broker will ever take it: give it up rather than hold back everything behind it.
            ++taken;
            if (listener())
                listener()->refused(*this, message, QString::fromUtf8(mosquitto_strerror(rc)));
            continue;
        }
        noteLinkError(rc, savedErrno);
        break;
    }
    afterIo();
    return taken;
}

void MqttSink::publishDtuState(const QString& dtu, DtuState state)
{
    if (m_connected) {
        publishDirect(m_topics.dtuState(dtu), dtuStateName(state).toUtf8());
        afterIo();
    }
}

void MqttSink::publishDirect(const QString& topic, const QByteArray& payload, int* mid)
{
    if (!m_mosq)
        return;
    const QByteArray topicBytes = topic.toUtf8();
    const int rc = mosquitto_publish(m_mosq, mid, topicBytes.constData(), int(payload.size()), payload.constData(), 1, true);
    if (rc != MOSQ_ERR_SUCCESS)
        noteLinkError(rc, errno);
}

// The station's status, then every DTU's state the registry holds, in the order of their names.
void MqttSink::publishOnline()
{
    publishDirect(m_topics.status(), kOnline);
    if (!m_registry)
        return;
    std::vector<const DtuRecord*> dtus;
    for (int row = 0; row < m_registry->size(); ++row) {
        const DtuRecord& dtu = m_registry->at(row);
        if (dtu.registered && !dtu.unnamed) // the DTUs whose state was told in this run
            dtus.push_back(&dtu);
    }
    std::sort(dtus.begin(), dtus.end(), [](const DtuRecord* a, const DtuRecord* b) { return a->name < b->name; });
    for (const DtuRecord* dtu : dtus)
        publishDirect(m_topics.dtuState(dtu->name), dtuStateName(dtu->state).toUtf8());
}

// ---- the link ----

void MqttSink::start()
{
    if (m_phase != Phase::Idle && m_phase != Phase::Stopped)
        return;
    m_backoff.reset();
    m_housekeepingTimer.start();
    attempt();
}

void MqttSink::attempt()
{
    m_phase = Phase::Resolving;
    m_attemptClock.start();
    m_libraryError.clear();
    if (QHostAddress(m_config.host).isNull()) {
        // A name: looked up in Qt's resolver threads, so a slow or dead DNS server never holds
        // up the station's loop (libmosquitto would look it up on the calling thread).
        m_lookupId = QHostInfo::lookupHost(m_config.host, this, &MqttSink::onLookedUp);
        return;
    }
    beginConnect(m_config.host);
}

void MqttSink::onLookedUp(const QHostInfo& info)
{
    if (m_phase != Phase::Resolving || info.lookupId() != m_lookupId)
        return;
    m_lookupId = -1;
    if (info.error() != QHostInfo::NoError || info.addresses().isEmpty()) {
        fail(QStringLiteral("cannot find the broker's host %1: %2").arg(m_config.host, info.errorString()));
        return;
    }
    // Plain MQTT connects to the address found; TLS needs the name to check the certificate
    // against (the resolver has just answered for it).
    beginConnect(m_config.tls ? m_config.host : info.addresses().constFirst().toString());
}

void MqttSink::beginConnect(const QString& target)
{
    m_phase = Phase::Connecting;
    dropClient();
    m_mosq = mosquitto_new(m_config.clientId.toUtf8().constData(), true, this);
    if (!m_mosq) {
        fail(QStringLiteral("cannot create an MQTT client: %1").arg(errnoText(errno)));
        return;
    }
    mosquitto_int_option(m_mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    mosquitto_int_option(m_mosq, MOSQ_OPT_SEND_MAXIMUM, m_config.inflightWindow);
    mosquitto_int_option(m_mosq, MOSQ_OPT_TCP_NODELAY, 1);
    mosquitto_connect_callback_set(m_mosq, &MqttSink::onConnect);
    mosquitto_disconnect_callback_set(m_mosq, &MqttSink::onDisconnect);
    mosquitto_publish_callback_set(m_mosq, &MqttSink::onPublish);
    mosquitto_log_callback_set(m_mosq, &MqttSink::onLog);
    if (!m_config.user.isEmpty()) {
        const QByteArray password = m_config.password.toUtf8();
        mosquitto_username_pw_set(m_mosq, m_config.user.toUtf8().constData(),
                                  password.isEmpty() ? nullptr : password.constData());
    }
    const QByteArray statusTopic = m_topics.status().toUtf8();
    mosquitto_will_set(m_mosq, statusTopic.constData(), int(std::strlen(kOffline)), kOffline, 1, true);
    if (m_config.tls) {
        int rc = MOSQ_ERR_SUCCESS;
        if (m_config.caFile.isEmpty())
            rc = mosquitto_int_option(m_mosq, MOSQ_OPT_TLS_USE_OS_CERTS, 1);
        else
            rc = mosquitto_tls_set(m_mosq, m_config.caFile.toLocal8Bit().constData(), nullptr, nullptr, nullptr, nullptr);
        if (rc == MOSQ_ERR_SUCCESS)
            rc = mosquitto_tls_opts_set(m_mosq, 1 /* SSL_VERIFY_PEER */, nullptr, nullptr);
        if (rc == MOSQ_ERR_SUCCESS)
            rc = mosquitto_tls_insecure_set(m_mosq, false); // the host name is checked too
        if (rc != MOSQ_ERR_SUCCESS) {
            fail(QStringLiteral("TLS set-up failed: %1").arg(QString::fromUtf8(mosquitto_strerror(rc))));
            return;
        }
    }
    errno = 0;
    const int rc = mosquitto_connect_async(m_mosq, target.toUtf8().constData(), m_config.port, m_config.keepAliveSeconds);
    if (rc != MOSQ_ERR_SUCCESS) {
        noteLinkError(rc, errno);
        afterIo();
        return;
    }
    watchSocket();
}

void MqttSink::watchSocket()
{
    const int fd = m_mosq ? mosquitto_socket(m_mosq) : -1;
    if (fd != m_fd) {
        for (QSocketNotifier* notifier : {m_readNotifier, m_writeNotifier}) {
            if (notifier) {
                notifier->setEnabled(false);
                notifier->deleteLater(); // it may be the one whose signal is running
            }
        }
        m_readNotifier = m_writeNotifier = nullptr;
        m_fd = fd;
        if (fd >= 0) {
            m_readNotifier = new QSocketNotifier(fd, QSocketNotifier::Read, this);
            connect(m_readNotifier, &QSocketNotifier::activated, this, &MqttSink::onReadable);
            m_writeNotifier = new QSocketNotifier(fd, QSocketNotifier::Write, this);
            connect(m_writeNotifier, &QSocketNotifier::activated, this, &MqttSink::onWritable);
        }
    }
    if (m_writeNotifier)
        m_writeNotifier->setEnabled(mosquitto_want_write(m_mosq));
}

void MqttSink::dropClient()
{
    if (m_mosq) {
        mosquitto_destroy(m_mosq);
        m_mosq = nullptr;
    }
    watchSocket();
    m_inflight.clear();
    m_statusMid = -1;
    m_justConnected = false;
    if (listener())
        listener()->linkDown(*this);
}

// While connecting, a refused or unreachable connection shows as an error on the socket that
// libmosquitto does not always notice (it would be polled again and again).
bool MqttSink::socketFailed()
{
    if (m_phase != Phase::Connecting || m_fd < 0)
        return false;
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(m_fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error == 0)
        return false;
    fail(QStringLiteral("cannot reach %1: %2").arg(m_config.url(), errnoText(error)));
    return true;
}

void MqttSink::onReadable()
{
    if (!m_mosq || socketFailed())
        return;
    readAvailable();
    afterIo();
}

void MqttSink::onWritable()
{
    if (!m_mosq || socketFailed())
        return;
    errno = 0;
    const int rc = mosquitto_loop_write(m_mosq, 1);
    if (rc != MOSQ_ERR_SUCCESS)
        noteLinkError(rc, errno);
    afterIo();
}

// libmosquitto reads one packet per call and says nothing when the socket is drained but
// leaves errno at EAGAIN: read until then (or a bound, so the loop keeps its turn).
void MqttSink::readAvailable()
{
    for (int i = 0; i < kReadBurst && m_mosq && !m_failure; ++i) {
        errno = 0;
        const int rc = mosquitto_loop_read(m_mosq, 1);
        const int savedErrno = errno;
        if (rc != MOSQ_ERR_SUCCESS) {
            noteLinkError(rc, savedErrno);
            return;
        }
        if (savedErrno == EAGAIN || savedErrno == EWOULDBLOCK)
            return;
    }
}

void MqttSink::noteLinkError(int rc, int savedErrno)
{
    if (m_failure)
        return; // a callback already said what happened, more precisely
    const QString where = m_config.url();
    switch (rc) {
    case MOSQ_ERR_ERRNO:
        m_failure = savedErrno ? QStringLiteral("cannot reach %1: %2").arg(where, errnoText(savedErrno))
                               : QStringLiteral("lost the connection to %1").arg(where);
        break;
    case MOSQ_ERR_EAI:
    case MOSQ_ERR_LOOKUP:
        m_failure = QStringLiteral("cannot find the broker's host %1").arg(m_config.host);
        break;
    case MOSQ_ERR_TLS:
    case MOSQ_ERR_TLS_HANDSHAKE:
        m_failure = QStringLiteral("TLS failure with %1: %2")
                        .arg(where, m_libraryError.isEmpty() ? QStringLiteral("handshake failed") : tlsReason(m_libraryError));
        break;
    case MOSQ_ERR_KEEPALIVE:
        m_failure = QStringLiteral("no answer from %1 within the keep-alive time").arg(where);
        break;
    case MOSQ_ERR_CONN_LOST:
    case MOSQ_ERR_NO_CONN:
        m_failure = QStringLiteral("lost the connection to %1").arg(where);
        break;
    default:
        m_failure = QStringLiteral("%1: %2").arg(where, QString::fromUtf8(mosquitto_strerror(rc)));
        break;
    }
}

void MqttSink::onConnect(mosquitto*, void* self, int rc)
{
    auto* sink = static_cast<MqttSink*>(self);
    if (rc == 0)
        sink->m_justConnected = true;
    else if (!sink->m_failure)
        sink->m_failure = refusalText(rc);
}

void MqttSink::onDisconnect(mosquitto*, void* self, int rc)
{
    auto* sink = static_cast<MqttSink*>(self);
    if (rc != 0 && !sink->m_failure)
        sink->m_failure = QStringLiteral("lost the connection to %1").arg(sink->m_config.url());
}

void MqttSink::onPublish(mosquitto*, void* self, int mid)
{
    auto* sink = static_cast<MqttSink*>(self);
    if (mid == sink->m_statusMid)
        sink->m_statusAcknowledged = true;
    const auto it = sink->m_inflight.find(mid);
    if (it == sink->m_inflight.end())
        return; // a retained status or state
    const qint64 id = it->second;
    sink->m_inflight.erase(it);
    sink->m_acknowledgementClock.start();
    if (sink->listener())
        sink->listener()->acknowledged(*sink, id);
}

void MqttSink::onLog(mosquitto*, void* self, int level, const char* text)
{
    if (level & (MOSQ_LOG_ERR | MOSQ_LOG_WARNING))
        static_cast<MqttSink*>(self)->m_libraryError = QString::fromUtf8(text);
}

// After every call into libmosquitto: act on what its callbacks noted.
void MqttSink::afterIo()
{
    if (m_failure) {
        const QString error = *m_failure;
        m_failure.reset();
        fail(error);
        return;
    }
    if (m_justConnected) {
        m_justConnected = false;
        m_phase = Phase::Connected;
        m_backoff.reset();
        setError({});
        setConnected(true);
        publishOnline();
        if (listener())
            listener()->linkUp(*this); // what waits is written, oldest first
        if (m_failure) {
            afterIo();
            return;
        }
    }
    watchSocket();
}

void MqttSink::fail(const QString& error)
{
    if (m_lookupId >= 0) {
        QHostInfo::abortHostLookup(m_lookupId);
        m_lookupId = -1;
    }
    dropClient();
    setConnected(false);
    setError(error);
    if (m_phase == Phase::Stopped)
        return;
    m_phase = Phase::Waiting;
    m_retryTimer.start(m_backoff.next());
}

void MqttSink::housekeeping()
{
    if ((m_phase == Phase::Resolving || m_phase == Phase::Connecting)
        && m_attemptClock.elapsed() > m_config.connectTimeoutMs) {
        fail(QStringLiteral("no answer from %1 within %2 s").arg(m_config.url()).arg(m_config.connectTimeoutMs / 1000.0));
        return;
    }
    if (!m_mosq || m_phase == Phase::Resolving)
        return;
    if (socketFailed())
        return;
    if (m_phase == Phase::Connected && !m_inflight.empty()
        && m_acknowledgementClock.elapsed() > std::max<qint64>(kAcknowledgementTimeoutMs, 2000LL * m_config.keepAliveSeconds)) {
        fail(QStringLiteral("%1 acknowledged nothing for %2 s").arg(m_config.url()).arg(m_acknowledgementClock.elapsed() / 1000));
        return;
    }
    // Keep-alive pings, and anything TLS holds decrypted that no socket event would announce.
    const int rc = mosquitto_loop_misc(m_mosq);
    if (rc != MOSQ_ERR_SUCCESS && rc != MOSQ_ERR_NO_CONN)
        noteLinkError(rc, errno);
    else if (m_phase == Phase::Connected)
        readAvailable();
    afterIo();
}

void MqttSink::stop(int timeoutMs)
{
    if (m_phase == Phase::Stopped)
        return;
    const bool wasConnected = m_connected;
    m_phase = Phase::Stopped;
    m_retryTimer.stop();
    m_housekeepingTimer.stop();
    if (wasConnected && m_mosq) {
        m_statusAcknowledged = false;
        publishDirect(m_topics.status(), kOffline, &m_statusMid);
        if (waitForStatusAcknowledgement(timeoutMs)) {
            mosquitto_disconnect(m_mosq);
            mosquitto_loop_write(m_mosq, 1);
        }
    }
    m_failure.reset();
    dropClient();
    setConnected(false);
}

// At a stop the event loop may already be winding down: wait on the socket directly, for the
// "offline" (and the acknowledgements of what is still in flight) up to the deadline.
bool MqttSink::waitForStatusAcknowledgement(int timeoutMs)
{
    QElapsedTimer clock;
    clock.start();
    while (!m_statusAcknowledged && !m_failure && m_mosq) {
        const qint64 left = timeoutMs - clock.elapsed();
        if (left <= 0)
            return false;
        pollfd watched{mosquitto_socket(m_mosq), short(POLLIN | (mosquitto_want_write(m_mosq) ? POLLOUT : 0)), 0};
        if (::poll(&watched, 1, int(std::min<qint64>(left, 100))) < 0 && errno != EINTR)
            return false;
        if (watched.revents & POLLOUT) {
            errno = 0;
            if (const int rc = mosquitto_loop_write(m_mosq, 1); rc != MOSQ_ERR_SUCCESS)
                noteLinkError(rc, errno);
        }
        if (watched.revents & (POLLIN | POLLERR | POLLHUP))
            readAvailable();
    }
    return m_statusAcknowledged && !m_failure;
}

// ---- what the station sees ----

QString MqttSink::linkText() const
{
    QString text = QStringLiteral("MQTT %1: ").arg(m_config.url());
    if (m_connected)
        text += QStringLiteral("connected");
    else if (m_phase == Phase::Idle || m_phase == Phase::Stopped)
        text += QStringLiteral("stopped");
    else if (m_lastError.isEmpty())
        text += QStringLiteral("connecting");
    else
        text += QStringLiteral("not connected (%1), retrying").arg(m_lastError);
    return text;
}

void MqttSink::setConnected(bool connected)
{
    if (connected == m_connected)
        return;
    m_connected = connected;
    emit connectedChanged(connected);
}

void MqttSink::setError(const QString& error)
{
    if (error == m_lastError)
        return;
    m_lastError = error;
    emit errorChanged(error);
}

} // namespace kelvor
