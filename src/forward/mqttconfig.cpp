/*
 * Turns the MQTT command-line options into a broker configuration plus warnings, or into an error.
 * addMqttOptions registers the options, including a hidden password option that is always refused.
 * readMqttOptions then checks them in order: a command-line password, other options given without
 * --mqtt, the URL, the CA file, user and password (file before environment), and the client id.
 * The first failing check returns an error alone; warnings build up and are returned with the
 * config.
 */
#include "mqttconfig.h"

#include "platform/secrets.h"

#include <QCommandLineParser>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QUrl>

namespace kelvor {

namespace {

const QString kUrl = QStringLiteral("mqtt");
const QString kCa = QStringLiteral("mqtt-ca");
const QString kUser = QStringLiteral("mqtt-user");
const QString kPasswordFile = QStringLiteral("mqtt-password-file");
const QString kPassword = QStringLiteral("mqtt-password");
const QString kClientId = QStringLiteral("mqtt-client-id");

// A default result with only the error set; warnings gathered before the failure are not carried
// into it.
MqttOptions failed(const QString& error)
{
    MqttOptions result;
    result.error = error;
    return result;
}

// The broker's address out of mqtt://host[:port] or mqtts://host[:port]; empty on success,
// else why not.
QString readUrl(const QString& text, MqttConfig* config)
{
    const QString usage = QStringLiteral("--mqtt takes mqtt://host[:port] or mqtts://host[:port]");
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty())
        return usage;
    // A password in the URL would be as visible to every user's ps as one given on its own.
    if (!url.userInfo().isEmpty())
        return QStringLiteral("--mqtt: no user name or password in the URL; use --mqtt-user and "
                              "--mqtt-password-file");
    if ((!url.path().isEmpty() && url.path() != QLatin1String("/")) || url.hasQuery() || url.hasFragment())
        return usage;
    const QString scheme = url.scheme().toLower();
    if (scheme == QLatin1String("mqtt"))
        config->tls = false;
    else if (scheme == QLatin1String("mqtts"))
        config->tls = true;
    else
        return usage;
    const int port = url.port(config->tls ? 8883 : 1883);
    if (port < 1 || port > 65535)
        return QStringLiteral("--mqtt: port %1 is not between 1 and 65535").arg(port);
    config->host = url.host();
    config->port = static_cast<quint16>(port);
    return {};
}

bool isLoopback(const QString& host)
{
    // Only "localhost" is matched by name; any other host name is not resolved, so it counts as
    // remote.
    return host == QLatin1String("localhost") || QHostAddress(host).isLoopback();
}

// The first line of the file, without its line end. Empty on success, else why not.
QString readPasswordFile(const QString& path, QString* password, QStringList* warnings)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QStringLiteral("--mqtt-password-file: cannot read %1: %2").arg(path, file.errorString());
    // At most 4096 bytes are read, so a first line longer than that is cut there.
    QByteArray line = file.read(4096);
    const qsizetype end = line.indexOf('\n');
    if (end >= 0)
        line.truncate(end);
    // A Windows line end leaves a trailing carriage return, which is removed here.
    if (line.endsWith('\r'))
        line.chop(1);
    if (line.isEmpty())
        return QStringLiteral("--mqtt-password-file: %1 holds no password on its first line").arg(path);
    *password = QString::fromUtf8(line);
    // A password file that others can read is still used; it only adds a warning.
    if (QFileInfo(path).permissions() & (QFile::ReadGroup | QFile::ReadOther))
        warnings->append(QStringLiteral("the password file %1 can be read by other users (chmod 600 it)").arg(path));
    return {};
}

} // namespace

QString MqttConfig::url() const
{
    const QString shownHost = host.contains(QLatin1Char(':')) ? QLatin1Char('[') + host + QLatin1Char(']') : host;
    return QStringLiteral("%1://%2:%3").arg(tls ? QStringLiteral("mqtts") : QStringLiteral("mqtt"), shownHost, QString::number(port));
}

void addMqttOptions(QCommandLineParser& parser)
{
    parser.addOption({kUrl, QStringLiteral("Publish every report to the MQTT broker at <url>: mqtt://host[:port] "
                                           "(port 1883) or mqtts://host[:port] (TLS, port 8883)."),
                      QStringLiteral("url")});
    parser.addOption({kCa, QStringLiteral("With mqtts: the CA certificate the broker's certificate must chain to "
                                          "(default: the system's CAs)."),
                      QStringLiteral("file")});
    parser.addOption({kUser, QStringLiteral("User name at the broker."), QStringLiteral("name")});
    parser.addOption({kPasswordFile,
                      QStringLiteral("The broker password: the first line of <file> (else the environment "
                                     "variable KELVOR_MQTT_PASSWORD)."),
                      QStringLiteral("file")});
    parser.addOption({kClientId, QStringLiteral("MQTT client id (default: kelvor-<station>)."), QStringLiteral("id")});
    // Registered so that readMqttOptions recognises the option and refuses it with an explanation,
    // rather than leaving it to the parser.
    QCommandLineOption password(kPassword, QStringLiteral("Refused: see --mqtt-password-file."), QStringLiteral("password"));
    password.setFlags(QCommandLineOption::HiddenFromHelp);
    parser.addOption(password);
}

MqttOptions readMqttOptions(const QCommandLineParser& parser, const QString& station,
                            const QProcessEnvironment& environment)
{
    if (parser.isSet(kPassword))
        return failed(QStringLiteral("--mqtt-password is not taken: every user's ps would show it; put the "
                                     "password in a file for --mqtt-password-file or in KELVOR_MQTT_PASSWORD"));
    if (!parser.isSet(kUrl)) {
        // Without a broker, each other MQTT option is an error rather than ignored: --mqtt-user
        // alone fails with "--mqtt-user needs --mqtt".
        for (const QString& name : {kCa, kUser, kPasswordFile, kClientId}) {
            if (parser.isSet(name))
                return failed(QStringLiteral("--%1 needs --mqtt").arg(name));
        }
        // No --mqtt at all gives a default result with no error.
        return {};
    }

    MqttOptions result;
    MqttConfig config;
    if (const QString error = readUrl(parser.value(kUrl), &config); !error.isEmpty())
        return failed(error);

    if (parser.isSet(kCa)) {
        if (!config.tls)
            return failed(QStringLiteral("--mqtt-ca goes with an mqtts:// broker"));
        // Stored as an absolute path, so a relative path is resolved against the current directory
        // at this point.
        const QFileInfo ca(parser.value(kCa));
        if (!ca.isFile() || !ca.isReadable())
            return failed(QStringLiteral("--mqtt-ca: cannot read %1").arg(parser.value(kCa)));
        config.caFile = ca.absoluteFilePath();
    }

    config.user = parser.value(kUser);
    // A password file wins: when one is given, the environment variable is not read. A password
    // without a user is an error from the file but only a warning from the environment.
    if (parser.isSet(kPasswordFile)) {
        if (config.user.isEmpty())
            return failed(QStringLiteral("--mqtt-password-file needs --mqtt-user"));
        if (const QString error = readPasswordFile(parser.value(kPasswordFile), &config.password, &result.warnings);
            !error.isEmpty())
            return failed(error);
    } else if (const QString fromEnvironment = environment.value(kMqttPasswordVariable);
               !fromEnvironment.isEmpty()) {
        if (config.user.isEmpty())
            result.warnings.append(QStringLiteral("KELVOR_MQTT_PASSWORD is set but --mqtt-user is not: no password is sent"));
        else
            config.password = fromEnvironment;
    }
    if (!config.password.isEmpty() && !config.tls && !isLoopback(config.host))
        result.warnings.append(QStringLiteral("the broker password crosses the network unencrypted with mqtt://; "
                                              "use mqtts://"));

    config.station = station;
    // The default id is "kelvor-" plus the station, so station north gives kelvor-north and is
    // never empty; only an explicitly empty --mqtt-client-id fails below.
    config.clientId = parser.isSet(kClientId) ? parser.value(kClientId) : QStringLiteral("kelvor-") + config.station;
    if (config.clientId.isEmpty())
        return failed(QStringLiteral("--mqtt-client-id: the id is empty"));

    result.config = std::move(config);
    return result;
}

} // namespace kelvor
