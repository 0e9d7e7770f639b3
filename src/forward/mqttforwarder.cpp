#include "mqttforwarder.h"

#include "measurement/reportjson.h"

#include "platform/errnotext.h"

#include <QDateTime>
#include <QHostAddress>
#include <QHostInfo>
#include <QSocketNotifier>

#include <mosquitto.h>

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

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

MqttForwarder::MqttForwarder(MqttConfig config, std::unique_ptr<Outbox> outbox, QObject* parent)
    : QObject(parent)
    , m_config(std::move(config))
    , m_topics(m_config.station)
    , m_outbox(std::move(outbox))
{
    initialiseLibrary();
    m_lastId = m_outbox->lastId();
    m_retryTimer.setSingleShot(true);
    connect(&m_retryTimer, &QTimer::timeout, this, &MqttForwarder::attempt);
    m_housekeepingTimer.setInterval(1000);
    connect(&m_housekeepingTimer, &QTimer::timeout, this, &MqttForwarder::housekeeping);
    m_flushTimer.setSingleShot(true);
    m_flushTimer.setInterval(0);
    connect(&m_flushTimer, &QTimer::timeout, this, &MqttForwarder::flush);
}

MqttForwarder::~MqttForwarder()
{
    stop();
}

// ---- what is handed over ----

// Ids rise by one, and never stay below the clock's milliseconds × 1000: an outbox emptied by
// delivery, or an in-memory one after a restart, still continues above every id published
// before, so consumers that drop repeated ids never drop a new report. (The ids stay below
// 2^53, exact as JSON numbers, for another two centuries.)
qint64 MqttForwarder::nextId()
{
    m_lastId = std::max(m_lastId + 1, QDateTime::currentMSecsSinceEpoch() * 1000);
    return m_lastId;
}

void MqttForwarder::queue(OutboxMessage message)
{
    if (m_requestPass && m_pending.empty())
        m_requestPass();
    m_pending.push_back(std::move(message));
    // While the outbox cannot store (a history that cannot be written), what waits in memory is
    // bounded like the in-memory outbox; the oldest go, a tenth at a time.
    constexpr qint64 kLimit = MemoryOutbox::kDefaultCapacity;
    if (const qint64 excess = qint64(m_pending.size()) - kLimit; excess > kLimit / 10) {
        m_pending.erase(m_pending.begin(), m_pending.begin() + excess);
        m_pendingDropped += excess;
    }
    scheduleFlush();
}

void MqttForwarder::forwardReport(const ReceivedReport& received, qint64 messageId)
{
    const qint64 id = nextId();
    queue({id, m_topics.report(received.report.collector, received.report.channel),
           reportJson(messageId ? messageId : id, received), 1, false, QDateTime::currentMSecsSinceEpoch()});
}

void MqttForwarder::forwardJson(const QString& topic, const QByteArray& json)
{
    queue({nextId(), topic, json, 1, false, QDateTime::currentMSecsSinceEpoch()});
}

void MqttForwarder::setDtuState(const QString& dtu, DtuState state)
{
    m_dtuStates[dtu] = state;
    if (m_connected) {
        publishDirect(m_topics.dtuState(dtu), dtuStateName(state).toUtf8());
        afterIo();
    }
}

// ---- once per pass: store, forget, send ----

void MqttForwarder::scheduleFlush()
{
    if (!m_flushTimer.isActive())
        m_flushTimer.start();
}

void MqttForwarder::flush()
{
    m_flushTimer.stop();
    forgetAcknowledged();
    // When everything stored has been sent, what this pass stores is sent from memory rather
    // than read back from the outbox.
    const bool caughtUp = sentAllStored();
    const std::vector<OutboxMessage> stored = m_requestPass ? std::vector<OutboxMessage>() : storePending();
    if (m_connected) {
        if (caughtUp && !stored.empty())
            send(stored);
        else
            refill();
    }
    afterIo();
    emitCounts();
}

void MqttForwarder::storeInPasses(std::function<void()> requestPass)
{
    m_requestPass = std::move(requestPass);
    if (m_requestPass && !m_pending.empty())
        m_requestPass();
}

bool MqttForwarder::storeInPass(QString* error)
{
    if (!m_uncommitted.empty()) {
        // The pass these went into was rolled back: they go in again, first.
        if (!m_outbox->resync(error))
            return false;
        m_uncommitted.insert(m_uncommitted.end(), std::make_move_iterator(m_pending.begin()),
                             std::make_move_iterator(m_pending.end()));
        m_pending.swap(m_uncommitted);
        m_uncommitted.clear();
    }
    if (m_pending.empty())
        return true;
    // Were all rows before these sent already, these can be sent from memory once committed.
    m_sentBeforePass = sentAllStored();
    QString reason;
    if (!m_outbox->append(m_pending, error ? error : &reason)) {
        setStoreError(error ? *error : reason);
        return false;
    }
    m_uncommitted.swap(m_pending);
    m_pending.clear();
    return true;
}

void MqttForwarder::passCommitted()
{
    if (m_uncommitted.empty())
        return;
    std::vector<OutboxMessage> stored;
    stored.swap(m_uncommitted);
    setStoreError({});
    if (m_connected) {
        if (m_sentBeforePass && m_cursor < stored.front().id)
            send(stored);
        else
            refill();
        afterIo();
    }
    emitCounts();
}

bool MqttForwarder::moveOutbox(std::unique_ptr<Outbox> outbox, std::function<void()> requestPass)
{
    if (m_requestPass)
        return false; // stores in passes already
    forgetAcknowledged();
    if (!m_acknowledged.empty())
        return false;
    std::vector<OutboxMessage> held;
    QString error;
    if (!m_outbox->read(0, std::numeric_limits<int>::max(), &held, &error)) {
        setStoreError(error);
        return false;
    }
    held.insert(held.end(), std::make_move_iterator(m_pending.begin()), std::make_move_iterator(m_pending.end()));
    m_pending.clear();
    // The new outbox may hold older messages of an earlier run: sending starts again from its
    // first message, which also keeps every borehole's messages in order.
    m_sent.clear();
    m_sentBase = 0;
    m_rangeContinues = false;
    m_inflight.clear();
    m_cursor = 0;
    m_outbox = std::move(outbox);
    m_lastId = std::max(m_lastId, m_outbox->lastId());
    if (!held.empty() && held.front().id <= m_outbox->lastId()) {
        for (OutboxMessage& message : held) // a clock set back: ids must rise past the outbox's
            message.id = nextId();
    }
    m_pending = std::move(held);
    storeInPasses(std::move(requestPass));
    scheduleFlush();
    return true;
}

std::vector<OutboxMessage> MqttForwarder::storePending()
{
    std::vector<OutboxMessage> stored;
    if (m_pending.empty())
        return stored;
    QString error;
    if (m_outbox->append(m_pending, &error)) {
        stored.swap(m_pending);
        setStoreError({});
        return stored;
    }
    setStoreError(error); // kept for the next try: the housekeeping timer retries
    return stored;
}

void MqttForwarder::forgetAcknowledged()
{
    if (m_acknowledged.empty())
        return;
    QString error;
    if (m_outbox->remove(m_acknowledged, &error)) {
        m_acknowledged.clear();
        m_rangeContinues = false;
    } else {
        setStoreError(error);
    }
}

void MqttForwarder::refill()
{
    const int room = m_config.inflightWindow - int(m_inflight.size());
    if (room <= 0 || !m_mosq)
        return;
    m_batch.clear();
    QString error;
    if (!m_outbox->read(m_cursor, room, &m_batch, &error)) {
        setStoreError(error);
        return;
    }
    send(m_batch);
}

// Publishes messages that follow m_cursor in the outbox, as many as the window has room for;
// the rest are read from the outbox when acknowledgements make room.
void MqttForwarder::send(const std::vector<OutboxMessage>& messages)
{
    for (const OutboxMessage& message : messages) {
        if (!m_mosq || m_failure || int(m_inflight.size()) >= m_config.inflightWindow)
            return;
        int mid = 0;
        const QByteArray topic = message.topic.toUtf8();
        const int rc = mosquitto_publish(m_mosq, &mid, topic.constData(), int(message.payload.size()),
                                         message.payload.constData(), message.qos, message.retain);
        const int savedErrno = errno;
        if (rc == MOSQ_ERR_SUCCESS) {
            m_cursor = message.id;
            const qint64 sequence = m_sentBase + qint64(m_sent.size());
            m_sent.push_back({message.id, false});
            if (message.qos == 0) {
                acknowledge(sequence); // no acknowledgement will come
            } else {
                if (m_inflight.empty())
                    m_acknowledgementClock.start();
                m_inflight.emplace(mid, sequence);
            }
            continue;
        }
        if (rc == MOSQ_ERR_PAYLOAD_SIZE || rc == MOSQ_ERR_MALFORMED_UTF8 || rc == MOSQ_ERR_INVAL) {
            // No broker will ever take it: give it up rather than hold back everything behind it.
            m_cursor = message.id;
            m_sent.push_back({message.id, false});
            acknowledge(m_sentBase + qint64(m_sent.size()) - 1);
            ++m_pendingDropped;
            setStoreError(QStringLiteral("outbox: message %1 on %2 given up: %3")
                              .arg(message.id)
                              .arg(message.topic, QString::fromUtf8(mosquitto_strerror(rc))));
            continue;
        }
        noteLinkError(rc, savedErrno);
        return;
    }
}

// Marks a sent message acknowledged; the acknowledged run at the front of the sent messages
// joins the ranges to forget (consecutive messages sent are consecutive in the outbox).
void MqttForwarder::acknowledge(qint64 sequence)
{
    m_sent[size_t(sequence - m_sentBase)].acknowledged = true;
    while (!m_sent.empty() && m_sent.front().acknowledged) {
        const qint64 id = m_sent.front().id;
        if (m_rangeContinues && !m_acknowledged.empty())
            m_acknowledged.back().last = id;
        else
            m_acknowledged.push_back({id, id});
        m_rangeContinues = true;
        m_sent.pop_front();
        ++m_sentBase;
    }
}

void MqttForwarder::publishDirect(const QString& topic, const QByteArray& payload, int* mid)
{
    if (!m_mosq)
        return;
    const QByteArray topicBytes = topic.toUtf8();
    const int rc = mosquitto_publish(m_mosq, mid, topicBytes.constData(), int(payload.size()), payload.constData(), 1, true);
    if (rc != MOSQ_ERR_SUCCESS)
        noteLinkError(rc, errno);
}

void MqttForwarder::publishOnline()
{
    publishDirect(m_topics.status(), kOnline);
    for (const auto& [dtu, state] : m_dtuStates)
        publishDirect(m_topics.dtuState(dtu), dtuStateName(state).toUtf8());
}

// ---- the link ----

void MqttForwarder::start()
{
    if (m_phase != Phase::Idle && m_phase != Phase::Stopped)
        return;
    m_backoff.reset();
    m_housekeepingTimer.start();
    attempt();
}

void MqttForwarder::attempt()
{
    m_phase = Phase::Resolving;
    m_attemptClock.start();
    m_libraryError.clear();
    if (QHostAddress(m_config.host).isNull()) {
        // A name: looked up in Qt's resolver threads, so a slow or dead DNS server never holds
        // up the station's loop (libmosquitto would look it up on the calling thread).
        m_lookupId = QHostInfo::lookupHost(m_config.host, this, &MqttForwarder::onLookedUp);
        return;
    }
    beginConnect(m_config.host);
}

void MqttForwarder::onLookedUp(const QHostInfo& info)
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

void MqttForwarder::beginConnect(const QString& target)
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
    mosquitto_connect_callback_set(m_mosq, &MqttForwarder::onConnect);
    mosquitto_disconnect_callback_set(m_mosq, &MqttForwarder::onDisconnect);
    mosquitto_publish_callback_set(m_mosq, &MqttForwarder::onPublish);
    mosquitto_log_callback_set(m_mosq, &MqttForwarder::onLog);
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

void MqttForwarder::watchSocket()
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
            connect(m_readNotifier, &QSocketNotifier::activated, this, &MqttForwarder::onReadable);
            m_writeNotifier = new QSocketNotifier(fd, QSocketNotifier::Write, this);
            connect(m_writeNotifier, &QSocketNotifier::activated, this, &MqttForwarder::onWritable);
        }
    }
    if (m_writeNotifier)
        m_writeNotifier->setEnabled(mosquitto_want_write(m_mosq));
}

void MqttForwarder::dropClient()
{
    if (m_mosq) {
        mosquitto_destroy(m_mosq);
        m_mosq = nullptr;
    }
    watchSocket();
    // Acknowledged out of order behind one that never was: forgotten one by one.
    for (const Sent& sent : m_sent) {
        if (sent.acknowledged)
            m_acknowledged.push_back({sent.id, sent.id});
    }
    m_sent.clear();
    m_sentBase = 0;
    m_rangeContinues = false;
    m_inflight.clear();
    m_cursor = 0;
    m_statusMid = -1;
    m_justConnected = false;
}

// While connecting, a refused or unreachable connection shows as an error on the socket that
// libmosquitto does not always notice (it would be polled again and again).
bool MqttForwarder::socketFailed()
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

void MqttForwarder::onReadable()
{
    if (!m_mosq || socketFailed())
        return;
    readAvailable();
    afterIo();
}

void MqttForwarder::onWritable()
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
void MqttForwarder::readAvailable()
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

void MqttForwarder::noteLinkError(int rc, int savedErrno)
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

void MqttForwarder::onConnect(mosquitto*, void* self, int rc)
{
    auto* forwarder = static_cast<MqttForwarder*>(self);
    if (rc == 0)
        forwarder->m_justConnected = true;
    else if (!forwarder->m_failure)
        forwarder->m_failure = refusalText(rc);
}

void MqttForwarder::onDisconnect(mosquitto*, void* self, int rc)
{
    auto* forwarder = static_cast<MqttForwarder*>(self);
    if (rc != 0 && !forwarder->m_failure)
        forwarder->m_failure = QStringLiteral("lost the connection to %1").arg(forwarder->m_config.url());
}

void MqttForwarder::onPublish(mosquitto*, void* self, int mid)
{
    auto* forwarder = static_cast<MqttForwarder*>(self);
    if (mid == forwarder->m_statusMid)
        forwarder->m_statusAcknowledged = true;
    const auto it = forwarder->m_inflight.find(mid);
    if (it == forwarder->m_inflight.end())
        return; // a retained status or state
    const qint64 sequence = it->second;
    forwarder->m_inflight.erase(it);
    forwarder->m_acknowledgementClock.start();
    forwarder->acknowledge(sequence);
    ++forwarder->m_publishedTotal;
}

void MqttForwarder::onLog(mosquitto*, void* self, int level, const char* text)
{
    if (level & (MOSQ_LOG_ERR | MOSQ_LOG_WARNING))
        static_cast<MqttForwarder*>(self)->m_libraryError = QString::fromUtf8(text);
}

// After every call into libmosquitto: act on what its callbacks noted.
void MqttForwarder::afterIo()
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
        forgetAcknowledged(); // so that nothing acknowledged before is sent again
        refill();
        if (m_failure) {
            afterIo();
            return;
        }
    }
    if (!m_acknowledged.empty())
        scheduleFlush();
    watchSocket();
}

void MqttForwarder::fail(const QString& error)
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
    scheduleFlush(); // forget what was acknowledged before the link went
}

void MqttForwarder::housekeeping()
{
    if (!m_pending.empty() || !m_acknowledged.empty())
        scheduleFlush(); // the outbox failed before: try again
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

void MqttForwarder::stop(int timeoutMs)
{
    if (m_phase == Phase::Stopped)
        return;
    const bool wasConnected = m_connected;
    m_phase = Phase::Stopped;
    m_retryTimer.stop();
    m_housekeepingTimer.stop();
    m_flushTimer.stop();
    storePending();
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
    forgetAcknowledged();
    setConnected(false);
    emitCounts();
}

// At a stop the event loop may already be winding down: wait on the socket directly, for the
// "offline" (and the acknowledgements of what is still in flight) up to the deadline.
bool MqttForwarder::waitForStatusAcknowledgement(int timeoutMs)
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

qint64 MqttForwarder::outboxSize() const
{
    return m_outbox->size() + qint64(m_pending.size()); // the uncommitted are in the outbox's count
}

qint64 MqttForwarder::droppedTotal() const
{
    return m_outbox->dropped() + m_pendingDropped;
}

QString MqttForwarder::statusText() const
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
    text += QStringLiteral("; %1 waiting, %2 published").arg(outboxSize()).arg(m_publishedTotal);
    if (!m_outbox->persistent())
        text += QStringLiteral("; outbox in memory: a restart loses what waits");
    if (const qint64 dropped = droppedTotal(); dropped > 0)
        text += QStringLiteral("; %1 dropped").arg(dropped);
    if (!m_storeError.isEmpty())
        text += QStringLiteral("; %1").arg(m_storeError);
    return text;
}

void MqttForwarder::setConnected(bool connected)
{
    if (connected == m_connected)
        return;
    m_connected = connected;
    emit connectedChanged(connected);
}

void MqttForwarder::setError(const QString& error)
{
    if (error == m_lastError)
        return;
    m_lastError = error;
    emit errorChanged(error);
}

void MqttForwarder::setStoreError(const QString& error)
{
    if (error == m_storeError)
        return;
    m_storeError = error;
    emit storeErrorChanged(error);
}

void MqttForwarder::emitCounts()
{
    if (const qint64 size = outboxSize(); size != m_shownOutboxSize) {
        m_shownOutboxSize = size;
        emit outboxSizeChanged(size);
    }
    if (m_publishedTotal != m_shownPublished) {
        m_shownPublished = m_publishedTotal;
        emit publishedTotalChanged(m_publishedTotal);
    }
    if (const qint64 dropped = droppedTotal(); dropped != m_shownDropped) {
        m_shownDropped = dropped;
        emit droppedTotalChanged(dropped);
    }
}

} // namespace kelvor
