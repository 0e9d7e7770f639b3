#pragma once

#include "backoff.h"
#include "mqttconfig.h"
#include "outbox.h"
#include "topics.h"

#include "measurement/receivedreport.h"
#include "station/stationtypes.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QTimer>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

struct mosquitto;
class QHostInfo;
class QSocketNotifier;

namespace kelvor {

// Publishes the station's reports to an MQTT broker without losing one. Runs on the thread of
// the station's event loop: libmosquitto's socket is watched by notifiers, its housekeeping runs
// on a timer, the connection is made without blocking (host names are looked up in Qt's
// resolver threads first).
//
// Every report becomes a message in the outbox before it is sent; it leaves the outbox only when
// the broker acknowledged it (QoS 1 PUBACK). Sending keeps at most config.inflightWindow
// messages unacknowledged and refills the window as acknowledgements come. A lost link is tried
// again after 1 s, 2 s, 4 s … 60 s; once back, what waits is sent again oldest first, so each
// borehole's reports arrive in order (a message sent just before the link broke may arrive
// twice, with the same id). Storing, sending and forgetting are done once per pass of the event
// loop for everything that came in that pass.
//
// kelvor/<station>/status is "online" (retained) while connected, "offline" after stop() and,
// as the will, when the station vanishes without saying goodbye.
class MqttForwarder : public QObject {
    Q_OBJECT
public:
    MqttForwarder(MqttConfig config, std::unique_ptr<Outbox> outbox, QObject* parent = nullptr);
    // Stops as stop() does.
    ~MqttForwarder() override;

    // Starts connecting; from then on it reconnects by itself until stop().
    void start();
    // A clean stop: what arrived is stored in the outbox; when connected, "offline" is published
    // and its acknowledgement awaited for at most timeoutMs, then the link is closed with a
    // DISCONNECT (so the will is not sent). start() may follow.
    void stop(int timeoutMs = 2000);

    bool isConnected() const { return m_connected; }
    // Why the broker cannot be reached or was lost (wrong password, unreachable, TLS failure…);
    // empty while connected.
    const QString& lastError() const { return m_lastError; }
    // Why the outbox could not store or forget messages; empty when it works.
    const QString& storeError() const { return m_storeError; }
    // Messages waiting for the broker's acknowledgement.
    qint64 outboxSize() const;
    // Messages the broker acknowledged since the forwarder was made.
    qint64 publishedTotal() const { return m_publishedTotal; }
    // Messages given up because the in-memory outbox was full.
    qint64 droppedTotal() const;
    bool outboxPersistent() const { return m_outbox->persistent(); }
    // One line for the status bar: link, error, outbox, totals.
    QString statusText() const;
    const MqttConfig& config() const { return m_config; }
    const ForwardTopics& topics() const { return m_topics; }

public slots:
    // Queues the report on kelvor/<station>/<collector>/<channel>/report. Its JSON id is the
    // outbox's own, or messageId when given (the history's id of the report).
    void forwardReport(const kelvor::ReceivedReport& report, qint64 messageId = 0);
    // Queues any JSON (an alarm event) on a topic, QoS 1, through the outbox like a report.
    void forwardJson(const QString& topic, const QByteArray& json);
    // Publishes a DTU's state as the site judges it ("online", "quiet", "offline"), retained on
    // kelvor/<station>/dtu/<dtu>/state; the latest of each DTU is published again on every
    // reconnection.
    void setDtuState(const QString& dtu, kelvor::DtuState state);
    // Does now what otherwise runs once at the end of the pass: stores what was handed over,
    // forgets what was acknowledged, sends what the window has room for.
    void flush();

    // Storing as part of the history store's transaction of a pass. From the call on, what is
    // handed over is stored only by storeInPass() (the store's pass hook), and sent only once
    // passCommitted() says that pass is on disk; requestPass is called when messages wait
    // for a pass (the store's requestPass()). flush() then only forgets and sends.
    void storeInPasses(std::function<void()> requestPass);
    // The pass hook: adds what waits to the outbox inside the caller's open transaction.
    // False with the reason rolls the pass back; the messages are kept for the next try.
    bool storeInPass(QString* error);
    // The pass that storeInPass() wrote into was committed.
    void passCommitted();

public:
    // Moves what the outbox holds and what waits to be stored into a persistent outbox, in
    // order, and stores in the history's passes from then on (as storeInPasses()): the outbox
    // follows the history once the history can be written. What was sent and not yet
    // acknowledged is sent again from the new outbox (consumers drop repeats by id). False,
    // with nothing changed, when the held messages cannot be read.
    bool moveOutbox(std::unique_ptr<Outbox> outbox, std::function<void()> requestPass);

signals:
    void connectedChanged(bool connected);
    void errorChanged(const QString& error);
    void storeErrorChanged(const QString& error);
    void outboxSizeChanged(qint64 size);
    void publishedTotalChanged(qint64 total);
    void droppedTotalChanged(qint64 total);

private:
    enum class Phase { Idle, Resolving, Connecting, Connected, Waiting, Stopped };

    // Every message the outbox holds has been sent.
    bool sentAllStored() const { return m_outbox->size() == 0 || m_cursor >= m_outbox->lastId(); }

    static void onConnect(mosquitto*, void* self, int rc);
    static void onDisconnect(mosquitto*, void* self, int rc);
    static void onPublish(mosquitto*, void* self, int mid);
    static void onLog(mosquitto*, void* self, int level, const char* text);

    qint64 nextId();
    void queue(OutboxMessage message);
    void scheduleFlush();
    std::vector<OutboxMessage> storePending();
    void forgetAcknowledged();
    void refill();
    void send(const std::vector<OutboxMessage>& messages);
    void acknowledge(qint64 sequence);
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
    void setStoreError(const QString& error);
    void emitCounts();

    MqttConfig m_config;
    ForwardTopics m_topics;
    std::unique_ptr<Outbox> m_outbox;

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
    QTimer m_flushTimer;

    // Set by libmosquitto's callbacks, acted on once the call into it has returned.
    bool m_justConnected = false;
    std::optional<QString> m_failure;
    QString m_libraryError;

    qint64 m_lastId = 0;
    std::vector<OutboxMessage> m_pending;     // handed over, not yet stored
    std::vector<OutboxMessage> m_uncommitted; // stored in a pass that is not committed yet
    std::function<void()> m_requestPass;      // set: storing is the store's pass's work
    bool m_sentBeforePass = false;            // all rows before m_uncommitted were sent
    qint64 m_pendingDropped = 0;              // given up while the outbox could not store
    // This connection's messages in the order sent, which is the outbox's order: the oldest
    // not yet acknowledged first. An acknowledged run at the front becomes a range to forget.
    struct Sent {
        qint64 id;
        bool acknowledged;
    };
    std::deque<Sent> m_sent;
    qint64 m_sentBase = 0;                      // the sequence number of m_sent.front()
    std::unordered_map<int, qint64> m_inflight; // message id at the broker -> sequence number
    qint64 m_cursor = 0;                        // the last outbox id sent on this connection
    std::vector<IdRange> m_acknowledged;        // acknowledged, not yet forgotten by the outbox
    bool m_rangeContinues = false;              // the next acknowledged id extends the last range
    std::vector<OutboxMessage> m_batch;
    std::map<QString, DtuState> m_dtuStates;
    int m_statusMid = -1;
    bool m_statusAcknowledged = false;

    bool m_connected = false;
    QString m_lastError;
    QString m_storeError;
    qint64 m_publishedTotal = 0;
    qint64 m_shownOutboxSize = -1;
    qint64 m_shownPublished = 0;
    qint64 m_shownDropped = 0;
};

} // namespace kelvor
