#pragma once

#include "mqttconfig.h"
#include "sink.h"
#include "topics.h"

#include "platform/backoff.h"
#include "station/stationtypes.h"

#include <QElapsedTimer>
#include <QString>
#include <QTimer>

#include <optional>
#include <unordered_map>

struct mosquitto;
class QHostInfo;
class QSocketNotifier;

namespace kelvor {

class DtuRegistry;

// The sink that publishes to an MQTT broker (its target is "mqtt"). Runs on the thread of the
// station's event loop: libmosquitto's socket is watched by notifiers, its housekeeping runs
// on a timer, the connection is made without blocking (host names are looked up in Qt's
// resolver threads first).
//
// Messages are published as written, with their QoS; a message counts as acknowledged at the
// broker's PUBACK. At most config.inflightWindow messages are unacknowledged at a time. A lost
// link is tried again after 1 s, 2 s, 4 s … 60 s.
//
// kelvor/<station>/status is "online" (retained) while connected, "offline" after stop() and,
// as the will, when the station vanishes without saying goodbye. Each DTU's state as the
// registry judges it ("online", "quiet", "offline") is retained on
// kelvor/<station>/dtu/<dtu>/state: published as it changes, and every DTU's again on every
// reconnection (the registry owns the states; the sink keeps no copy).
class MqttSink final : public Sink {
    Q_OBJECT
public:
    static QString targetName() { return QStringLiteral("mqtt"); }

    // registry: whose DTU states are published; none: no states.
    explicit MqttSink(MqttConfig config, const DtuRegistry* registry = nullptr, QObject* parent = nullptr);
    // Stops as stop() does.
    ~MqttSink() override;

    void start() override;
    // When connected, "offline" is published and its acknowledgement awaited for at most
    // timeoutMs, then the link is closed with a DISCONNECT (so the will is not sent).
    void stop(int timeoutMs = 2000) override;
    int room() const override;
    int write(std::span<const OutboxMessage> batch) override;
    void rewind() override { m_inflight.clear(); }

    bool isConnected() const override { return m_connected; }
    // Wrong password, unreachable, TLS failure…; empty while connected.
    QString lastError() const override { return m_lastError; }
    QString linkText() const override;

    const MqttConfig& config() const { return m_config; }
    const ForwardTopics& topics() const { return m_topics; }

public slots:
    // Publishes a DTU's new state when connected (the registry's stateChanged).
    void publishDtuState(const QString& dtu, kelvor::DtuState state);

private:
    enum class Phase { Idle, Resolving, Connecting, Connected, Waiting, Stopped };

    static void onConnect(mosquitto*, void* self, int rc);
    static void onDisconnect(mosquitto*, void* self, int rc);
    static void onPublish(mosquitto*, void* self, int mid);
    static void onLog(mosquitto*, void* self, int level, const char* text);

    void publishDirect(const QString& topic, const QByteArray& payload, int* mid = nullptr);
    void publishOnline();

    void attempt();
    void onLookedUp(const QHostInfo& info);
    void beginConnect(const QString& target);
    void watchSocket();
    void dropClient();
    bool socketFailed();
    void onReadable();
    void onWritable();
    void readAvailable();
    void noteLinkError(int rc, int savedErrno);
    void afterIo();
    void fail(const QString& error);
    void housekeeping();
    bool waitForStatusAcknowledgement(int timeoutMs);

    void setConnected(bool connected);
    void setError(const QString& error);

    MqttConfig m_config;
    ForwardTopics m_topics;
    const DtuRegistry* m_registry;

    Phase m_phase = Phase::Idle;
    mosquitto* m_mosq = nullptr;
    QSocketNotifier* m_readNotifier = nullptr;
    QSocketNotifier* m_writeNotifier = nullptr;
    int m_fd = -1;
    int m_lookupId = -1;
    QElapsedTimer m_attemptClock;
    QElapsedTimer m_acknowledgementClock; // since the last acknowledgement, while some are awaited
    Backoff m_backoff;
    QTimer m_retryTimer;
    QTimer m_housekeepingTimer;

    // Set by libmosquitto's callbacks, acted on once the call into it has returned.
    bool m_justConnected = false;
    std::optional<QString> m_failure;
    QString m_libraryError;

    std::unordered_map<int, qint64> m_inflight; // message id at the broker -> outbox id
    int m_statusMid = -1;
    bool m_statusAcknowledged = false;

    bool m_connected = false;
    QString m_lastError;
};

} // namespace kelvor
