#pragma once

#include "history/outbox.h"

#include <QObject>
#include <QString>

#include <span>

namespace kelvor {

// Where forwarded messages go: one target (an MQTT broker, and whatever comes later), in the
// manner of an output plugin: it connects, writes a batch, reports what its target
// acknowledged, and closes. Everything else, the outbox, the history's transactions and
// which messages are delivered, is the ForwardQueue's: a sink keeps nothing that a restart
// would need. Runs on the thread of the station's event loop.
class Sink : public QObject {
    Q_OBJECT
public:
    // What a sink tells the queue that feeds it, as it happens (also from inside write()).
    class Listener {
    public:
        // The link is up: what waits is written again from the oldest.
        virtual void linkUp(Sink& sink) = 0;
        // The link is gone: what was written and not acknowledged is written again on the
        // next one.
        virtual void linkDown(Sink& sink) = 0;
        // The target has the message with this id.
        virtual void acknowledged(Sink& sink, qint64 id) = 0;
        // No target will ever take this message (too large, a name it cannot carry): it is
        // given up rather than hold back what follows it.
        virtual void refused(Sink& sink, const OutboxMessage& message, const QString& reason) = 0;

    protected:
        ~Listener() = default;
    };

    // target: the key of its rows in the outbox and of its metrics; never changes, since the
    // messages that wait for it are kept under it across restarts.
    explicit Sink(QString target, QObject* parent = nullptr);
    ~Sink() override;

    const QString& target() const { return m_target; }
    void setListener(Listener* listener) { m_listener = listener; }

    // Connect: starts connecting; from then on it reconnects by itself until stop().
    virtual void start() = 0;
    // Close: says goodbye to the target where it has a way to, waiting at most timeoutMs for
    // what is in flight, and closes the link. start() may follow.
    virtual void stop(int timeoutMs) = 0;
    // How many messages write() takes now: 0 while not connected.
    virtual int room() const = 0;
    // Write: takes messages in their order, at most room() of them, and returns how many it
    // took. Each one taken is later acknowledged or refused, unless the link goes first.
    virtual int write(std::span<const OutboxMessage> batch) = 0;
    // Forgets what was written: acknowledgements still to come for it are not reported (the
    // queue writes it again from a new outbox).
    virtual void rewind() = 0;

    virtual bool isConnected() const = 0;
    // Why the target cannot be reached or was lost; empty while connected.
    virtual QString lastError() const = 0;
    // The link in words for the status line: "MQTT mqtt://host:1883: connected".
    virtual QString linkText() const = 0;

signals:
    void connectedChanged(bool connected);
    void errorChanged(const QString& error);

protected:
    Listener* listener() const { return m_listener; }

private:
    QString m_target;
    Listener* m_listener = nullptr;
};

} // namespace kelvor
