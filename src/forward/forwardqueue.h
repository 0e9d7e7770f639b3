#pragma once

#include "sink.h"
#include "topics.h"

#include "history/outbox.h"
#include "measurement/receivedreport.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QTimer>

#include <deque>
#include <functional>
#include <memory>
#include <span>
#include <vector>

namespace kelvor {

// Forwards the station's messages to its sinks without losing one. Runs on the thread of the
// station's event loop.
//
// Every message becomes a row of the outbox for each sink (the row's target is the sink's)
// before any sink sees it; a row leaves the outbox only when its sink reported it
// acknowledged. Each sink is written what waits for it oldest first, as much as it has room
// for, and written more as acknowledgements make room; after a lost link it is written again
// from its oldest row, so each borehole's reports arrive in order (a message written just
// before the link broke may arrive twice, with the same id). Storing, writing and forgetting
// are done once per pass of the event loop for everything that came in that pass.
class ForwardQueue final : public QObject, private Sink::Listener {
    Q_OBJECT
public:
    // station: the station's name in the topics, "kelvor/<station>/…".
    ForwardQueue(const QString& station, std::unique_ptr<Outbox> outbox, QObject* parent = nullptr);
    // Stops as stop() does.
    ~ForwardQueue() override;

    // Adds a sink, owned by the queue: every message handed over from then on waits for it as
    // well, and so does what the outbox holds for its target already. Add sinks before
    // messages are handed over.
    template <typename SinkType> SinkType& addSink(std::unique_ptr<SinkType> sink)
    {
        SinkType& added = *sink;
        addRoute(std::move(sink));
        return added;
    }

    // Starts every sink connecting; from then on they reconnect by themselves until stop().
    void start();
    // A clean stop: what arrived is stored in the outbox, then every sink closes (waiting at
    // most timeoutMs for its goodbye and for what is in flight), then what the sinks
    // acknowledged is forgotten. start() may follow.
    void stop(int timeoutMs = 2000);

    // Messages waiting for a sink's acknowledgement, or for any of the queue's sinks (one for
    // each sink a message waits for).
    qint64 outboxSize(const Sink& sink) const;
    qint64 outboxSize() const;
    // Messages a sink acknowledged since the queue was made, or all sinks together.
    qint64 publishedTotal(const Sink& sink) const;
    qint64 publishedTotal() const;
    // Messages given up: because the in-memory outbox was full, because too many waited while
    // the outbox could not store, or because a target would never take them.
    qint64 droppedTotal() const;
    // Why the outbox could not store or forget messages; empty when it works.
    const QString& storeError() const { return m_storeError; }
    bool outboxPersistent() const { return m_outbox->persistent(); }
    // One line for the status bar: the sink's link, what waits for it, totals, the outbox.
    QString statusText(const Sink& sink) const;
    const ForwardTopics& topics() const { return m_topics; }

public slots:
    // Queues the report on kelvor/<station>/<collector>/<channel>/report. Its JSON id is the
    // outbox's own, or messageId when given (the history's id of the report).
    void forwardReport(const kelvor::ReceivedReport& report, qint64 messageId = 0);
    // Queues any JSON (an alarm event) on a topic, QoS 1, through the outbox like a report.
    void forwardJson(const QString& topic, const QByteArray& json);
    // Does now what otherwise runs once at the end of the pass: stores what was handed over,
    // forgets what was acknowledged, writes what the sinks have room for.
    void flush();

public:
    // Storing as part of the history store's transaction of a pass. From the call on, what is
    // handed over is stored only by storeInPass() (the store's pass hook), and written only
    // once passCommitted() says that pass is on disk; requestPass is called when messages
    // wait for a pass (the store's requestPass()). flush() then only forgets and writes.
    void storeInPasses(std::function<void()> requestPass);
    // The pass hook: adds what waits to the outbox inside the caller's open transaction.
    // False with the reason rolls the pass back; the messages are kept for the next try.
    bool storeInPass(QString* error);
    // The pass that storeInPass() wrote into was committed.
    void passCommitted();
    // Moves what the outbox holds and what waits to be stored into a persistent outbox, in
    // order, and stores in the history's passes from then on (as storeInPasses()): the outbox
    // follows the history once the history can be written. What was written and not yet
    // acknowledged is written again from the new outbox (consumers drop repeats by id).
    // False, with nothing changed, when the held messages cannot be read.
    bool moveOutbox(std::unique_ptr<Outbox> outbox, std::function<void()> requestPass);

signals:
    void storeErrorChanged(const QString& error);
    void outboxSizeChanged(const QString& target, qint64 size);
    void publishedTotalChanged(const QString& target, qint64 total);
    void droppedTotalChanged(qint64 total);

private:
    // One sink's way through the outbox.
    struct Route {
        std::unique_ptr<Sink> sink;
        qint64 cursor = 0; // the last id written on this link
        // This link's messages in the order written, which is the outbox's order: the oldest
        // not yet acknowledged first. An acknowledged run at the front becomes a range to
        // forget.
        struct Written {
            qint64 id;
            bool acknowledged;
        };
        std::deque<Written> written;
        std::vector<IdRange> acknowledged; // acknowledged, not yet forgotten by the outbox
        bool rangeContinues = false;       // the next acknowledged id extends the last range
        bool writtenBeforePass = false;    // all its rows before those of the open pass were written
        quint64 links = 0;                 // links lost so far
        qint64 published = 0;
        qint64 shownSize = -1;
        qint64 shownPublished = 0;
    };

    void addRoute(std::unique_ptr<Sink> sink);
    Route* routeOf(const Sink& sink) const;
    const QString& targetOf(const Route& route) const { return route.sink->target(); }
    // Every row the outbox holds for the route has been written.
    bool wroteAllStored(const Route& route) const;
    // The route's rows among rows of every target.
    std::span<const OutboxMessage> rowsOf(const Route& route, const std::vector<OutboxMessage>& rows);

    qint64 nextId();
    void queue(qint64 firstId, const QString& topic, const QByteArray& payload);
    void scheduleFlush();
    std::vector<OutboxMessage> storePending();
    void forgetAcknowledged();
    void forgetAcknowledged(Route& route);
    void refill(Route& route);
    void write(Route& route, std::span<const OutboxMessage> messages);
    Route::Written* findWritten(Route& route, qint64 id);
    void popAcknowledged(Route& route);
    void housekeeping();

    void linkUp(Sink& sink) override;
    void linkDown(Sink& sink) override;
    void acknowledged(Sink& sink, qint64 id) override;
    void refused(Sink& sink, const OutboxMessage& message, const QString& reason) override;

    void setStoreError(const QString& error);
    void emitCounts();

    ForwardTopics m_topics;
    std::unique_ptr<Outbox> m_outbox;
    std::vector<std::unique_ptr<Route>> m_routes;
    QTimer m_flushTimer;
    QTimer m_housekeepingTimer;
    bool m_stopping = false;

    qint64 m_lastId = 0;
    std::vector<OutboxMessage> m_pending;     // handed over, not yet stored
    std::vector<OutboxMessage> m_uncommitted; // stored in a pass that is not committed yet
    std::function<void()> m_requestPass;      // set: storing is the store's pass's work
    std::vector<OutboxMessage> m_batch;       // read back from the outbox to be written
    std::vector<OutboxMessage> m_rows;        // one route's rows of a pass, with several routes
    qint64 m_givenUp = 0;                     // dropped while the outbox could not store, or refused

    QString m_storeError;
    qint64 m_shownDropped = 0;
};

} // namespace kelvor
