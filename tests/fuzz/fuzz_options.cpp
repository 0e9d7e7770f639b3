// The small parsers of what an operator types on the command line, in one harness: the first
// byte picks the parser, the rest is the text. A new parser is one more entry in kParsers
// (at the end, so that the seeds of the others keep their parser).
#include "forward/mqttconfig.h"
#include "metrics/metricsaddress.h"
#include "site/sitemodel.h"

#include <QCommandLineParser>
#include <QProcessEnvironment>
#include <QString>

#include <cstdint>
#include <cstdlib>
#include <iterator>

namespace {

using namespace kelvor;

void check(bool condition)
{
    if (!condition)
        std::abort();
}

std::optional<MqttConfig> readMqttUrl(const QString& url)
{
    QCommandLineParser parser;
    addMqttOptions(parser);
    // "--mqtt=URL": the URL is the option's value whatever it starts with.
    check(parser.parse({QStringLiteral("kelvor"), QStringLiteral("--mqtt=") + url}));
    const MqttOptions options = readMqttOptions(parser, QStringLiteral("station"), QProcessEnvironment());
    check(options.config.has_value() != !options.error.isEmpty());
    return options.config;
}

// --mqtt: a broker that is taken can be named again by the URL the station shows for it.
void mqttUrl(const QString& text)
{
    const std::optional<MqttConfig> config = readMqttUrl(text);
    if (!config)
        return;
    check(!config->host.isEmpty() && config->port >= 1);
    const std::optional<MqttConfig> again = readMqttUrl(config->url());
    check(again && again->host == config->host && again->port == config->port && again->tls == config->tls);
}

// --metrics: an IPv4 address and a port, which the HTTP server is given as text.
void metricsAddress(const QString& text)
{
    QString error;
    const std::optional<MetricsAddress> address = parseMetricsAddress(text, &error);
    check(address.has_value() == error.isEmpty());
    if (!address)
        return;
    check(address->port >= 1 && address->host.protocol() == QAbstractSocket::IPv4Protocol);
    const std::optional<MetricsAddress> again = parseMetricsAddress(QString::fromStdString(address->bindText()));
    check(again && again->host == address->host && again->port == address->port);
}

// --metrics-allow: IPv4 subnets, which the HTTP server is given as an access list.
void metricsAllow(const QString& text)
{
    QString error;
    const auto subnets = parseMetricsAllow(text, &error);
    check(subnets.has_value() == error.isEmpty());
    if (!subnets)
        return;
    MetricsAddress address;
    address.allowed = *subnets;
    for (const auto& [subnet, bits] : *subnets)
        check(subnet.protocol() == QAbstractSocket::IPv4Protocol && bits >= 0 && bits <= 32);
    const std::string list = address.accessListText();
    check(list.rfind("-0.0.0.0/0", 0) == 0);
}

// --quiet-after: whole minutes, at least one.
void quietAfter(const QString& text)
{
    QString error;
    const std::optional<qint64> ms = parseQuietAfter(text, &error);
    check(ms.has_value() == error.isEmpty());
    if (!ms)
        return;
    check(*ms >= 60'000 && *ms % 60'000 == 0);
    check(parseQuietAfter(QString::number(*ms / 60'000)) == ms);
}

using Parser = void (*)(const QString& text);
constexpr Parser kParsers[] = {mqttUrl, metricsAddress, metricsAllow, quietAfter};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || data[0] >= std::size(kParsers))
        return 0;
    kParsers[data[0]](QString::fromUtf8(reinterpret_cast<const char*>(data + 1), static_cast<qsizetype>(size - 1)));
    return 0;
}
