#pragma once

#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <optional>

class QCommandLineParser;

namespace kelvor {

// Where and as whom the station publishes.
struct MqttConfig {
    QString host;
    quint16 port = 1883;
    bool tls = false;   // mqtts: the broker's certificate is checked, name included
    QString caFile;     // with tls: the CA it must chain to; empty: the system's CAs
    QString user;       // empty: no user name
    QString password;   // from a file or the environment, never from the command line
    QString station;    // "kelvor/<station>/…"
    QString clientId;

    // Not options: how the link behaves (tests shorten them).
    int keepAliveSeconds = 30;
    int connectTimeoutMs = 15000; // from the attempt to the broker's answer
    int inflightWindow = 512;     // messages sent and not yet acknowledged

    // The broker as the operator gave it, for status lines and logs (no secrets in it).
    QString url() const;
};

// What the MQTT options asked for: no config and no error when --mqtt was not given.
struct MqttOptions {
    std::optional<MqttConfig> config;
    QString error;        // the options cannot be used; the station should not start
    QStringList warnings; // usable, but the operator should know
};

// Adds --mqtt, --mqtt-ca, --mqtt-user, --mqtt-password-file and --mqtt-client-id to the
// station's parser (and a hidden --mqtt-password, to refuse it with the reason). The station's
// name (--station, also --mqtt-station) is the station's own option: stationNameOption().
void addMqttOptions(QCommandLineParser& parser);

// Reads them after parser.parse(). The password comes from --mqtt-password-file (its first
// line) or else the environment variable KELVOR_MQTT_PASSWORD. The topics lie below the
// station's name; the client id defaults to "kelvor-<station>".
MqttOptions readMqttOptions(const QCommandLineParser& parser, const QString& station,
                            const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment());

} // namespace kelvor
