#pragma once

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <atomic>
#include <mutex>
#include <vector>

struct mosquitto;
struct mosquitto_message;

namespace kelvor::test {

// Debian's mosquitto broker on a loopback port, with a config of its own in a temporary folder
// and its log in a file there. Killed when the object goes.
class MqttBroker {
public:
    struct Options {
        QString user;     // with a password: anonymous clients are refused
        QString password;
        QString certFile; // with keyFile: a TLS listener
        QString keyFile;
    };
    explicit MqttBroker(Options options = {});
    ~MqttBroker();

    // Starts it on `port` (a free one when 0) and waits until it accepts connections.
    bool start(quint16 port = 0);
    // SIGKILL: it vanishes without a word to its clients.
    void kill();
    quint16 port() const { return m_port; }
    QByteArray log() const;
    QString folder() const { return m_dir.path(); }

private:
    Options m_options;
    QTemporaryDir m_dir;
    QProcess m_process;
    quint16 m_port = 0;
};

// A test CA and a broker certificate for "localhost" only, made with openssl.
struct TestCertificates {
    QString caFile;
    QString otherCaFile; // a CA that signed nothing of the broker's
    QString certFile;
    QString keyFile;
    bool make(const QString& folder, QString* error);
};

struct ReceivedMessage {
    QString topic;
    QByteArray payload;
    bool retained = false;
};

// A subscriber on its own libmosquitto thread: keeps every message it receives and subscribes
// again after each reconnection (one second after a loss).
class MqttSubscriber {
public:
    MqttSubscriber(quint16 port, const QString& filter, int qos = 0);
    ~MqttSubscriber();
    MqttSubscriber(const MqttSubscriber&) = delete;
    MqttSubscriber& operator=(const MqttSubscriber&) = delete;

    // How many times the broker confirmed the subscription (once per connection).
    int subscriptions() const { return m_subscriptions.load(); }
    bool waitSubscribed(int count = 1, int timeoutMs = 10000) const;
    std::vector<ReceivedMessage> messages() const;
    std::vector<ReceivedMessage> messagesOn(const QString& topic) const;
    // Waits until `count` messages arrived on the topic (or the time is up); returns them.
    std::vector<ReceivedMessage> waitFor(const QString& topic, size_t count, int timeoutMs = 10000) const;
    size_t count() const;

private:
    static void onConnect(mosquitto*, void* self, int rc);
    static void onSubscribe(mosquitto*, void* self, int mid, int count, const int* granted);
    static void onMessage(mosquitto*, void* self, const mosquitto_message* message);

    mosquitto* m_mosq = nullptr;
    QByteArray m_filter;
    int m_qos;
    std::atomic<int> m_subscriptions{0};
    mutable std::mutex m_mutex;
    std::vector<ReceivedMessage> m_messages;
};

} // namespace kelvor::test
