#pragma once

#include <QObject>
#include <QString>

#include <memory>

class QSocketNotifier;
class QTimer;

namespace kelvor {

class DtuConnection;

// The listening socket: IPv4 TCP on every local address, reusable at once after a close.
class DtuListener : public QObject {
    Q_OBJECT
public:
    DtuListener();
    ~DtuListener() override;

    // Creates, binds and listens. False with the reason in error; failedStep tells whether
    // creating/binding (the port) or listening failed.
    enum class Step { Create, Listen };
    bool listen(int port, int backlog, QString* error = nullptr, Step* failedStep = nullptr);
    quint16 localPort() const;

    // Takes the next waiting connection: a connected, non-blocking descriptor (-1 when none
    // waits or it cannot be taken now) and the peer's "address:port".
    int accept(QString* peer);

    // Releases the port. No notification arrives after this.
    void close();

signals:
    // Connections wait to be accepted.
    void pending();

private:
    int m_fd = -1;
    QSocketNotifier* m_notifier = nullptr;
    QTimer* m_retry = nullptr; // accepting paused for want of descriptors
};

} // namespace kelvor
