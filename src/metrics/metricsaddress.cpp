/*
 * Reads the listening options of the command line and builds the text the HTTP server takes for
 * them. parseListenAddress splits HOST from PORT, by brackets for IPv6 or by a single colon, and
 * checks each part without looking any name up. parseMetricsAddress calls it with no extra forms,
 * and parseMetricsAllow reads the peer subnets as a separate list; bindText and accessListText
 * turn a MetricsAddress into the server's options.
 */
#include "metricsaddress.h"

#include "platform/decimal.h"

namespace kelvor {

std::string MetricsAddress::bindText() const
{
    return QStringLiteral("%1:%2").arg(host.toString()).arg(port).toStdString();
}

std::string MetricsAddress::accessListText() const
{
    if (allowed.isEmpty())
        return {};
    // The server walks the whole list and the last match wins.
    QString text = QStringLiteral("-0.0.0.0/0");
    for (const auto& [subnet, bits] : allowed)
        text += QStringLiteral(",+%1/%2").arg(subnet.toString()).arg(bits);
    return text.toStdString();
}

std::optional<ListenAddress> parseListenAddress(const QString& text, const QString& option, ListenForms forms,
                                                QString* error)
{
    // Every failure returns through here, naming the option and the text as given, before
    // trimming.
    const auto fail = [&](const QString& why) -> std::optional<ListenAddress> {
        if (error)
            *error = QStringLiteral("%1 \"%2\": %3 (expected PORT or HOST:PORT)").arg(option, text, why);
        return std::nullopt;
    };
    const QString value = text.trimmed();
    if (value.isEmpty())
        return fail(QStringLiteral("no address"));

    // A bare PORT keeps this loopback host.
    QString hostText = QStringLiteral("127.0.0.1");
    QString portText = value;
    bool bracketed = false;
    // "[::1]:8080" gives host "::1" and port "8080"; the character after ']' must be ':', so
    // "[::1]" alone or "[::1]8080" fails.
    if (value.startsWith(u'[')) {
        const qsizetype close = value.indexOf(u']');
        if (!forms.ipv6 || close < 0 || value.mid(close + 1, 1) != QLatin1String(":"))
            return fail(forms.ipv6 ? QStringLiteral("an IPv6 address goes in brackets before :PORT")
                                   : QStringLiteral("IPv6 addresses are not supported, the server listens on IPv4"));
        hostText = value.mid(1, close - 1);
        portText = value.mid(close + 2);
        bracketed = true;
    } else if (value.count(u':') > 1) {
        return fail(forms.ipv6 ? QStringLiteral("an IPv6 address goes in brackets: [ADDRESS]:PORT")
                               : QStringLiteral("IPv6 addresses are not supported, the server listens on IPv4"));
    } else if (const qsizetype colon = value.indexOf(u':'); colon >= 0) {
        // ":8080" leaves the host empty, which only the everyAddress form accepts below; otherwise
        // it fails as an IPv4 address.
        hostText = value.left(colon);
        portText = value.mid(colon + 1);
    }

    // Five digits at most keep the value within 99999 before the range check.
    if (portText.isEmpty() || !isDigits(portText) || portText.size() > 5)
        return fail(QStringLiteral("the port is not a number"));
    const int port = readDecimal(portText);
    if (port < 1 || port > 65535)
        return fail(QStringLiteral("the port lies outside 1-65535"));

    ListenAddress address;
    address.port = static_cast<quint16>(port);
    // An empty host from brackets, as in "[]:80", does not count as every address and fails as
    // IPv6 below.
    if (hostText.isEmpty() && !bracketed && forms.everyAddress) {
        address.everyAddress = true;
    } else if (hostText.compare(QStringLiteral("localhost"), Qt::CaseInsensitive) == 0 && !bracketed) {
        address.host = QHostAddress(QHostAddress::LocalHost);
    } else if (bracketed) {
        if (!address.host.setAddress(hostText) || address.host.protocol() != QAbstractSocket::IPv6Protocol
            || hostText.contains(u'%'))
            return fail(QStringLiteral("\"%1\" is not an IPv6 address").arg(hostText));
    } else if (!address.host.setAddress(hostText) || address.host.protocol() != QAbstractSocket::IPv4Protocol
               || hostText.count(u'.') != 3) {
        // Four dotted parts only: "127.1" and the like are too easily a slip.
        return fail(QStringLiteral("\"%1\" is not an IPv4 address").arg(hostText));
    }
    return address;
}

std::optional<MetricsAddress> parseMetricsAddress(const QString& text, QString* error)
{
    // Debian's build of the HTTP server binds IPv4 only: say so rather than fail at start.
    const std::optional<ListenAddress> listen = parseListenAddress(text, QStringLiteral("--metrics"), {}, error);
    if (!listen)
        return std::nullopt;
    // The default forms allow neither brackets nor ":PORT", so the host is an IPv4 address;
    // allowed stays empty here.
    MetricsAddress address;
    address.host = listen->host;
    address.port = listen->port;
    return address;
}

// An item with '/' is read by QHostAddress::parseSubnet, one without it counts as a single host,
// /32. The dot count is checked on the part before '/', so "10.20/16" fails; an empty text or a
// trailing comma leaves an empty item, which fails too.
std::optional<QList<QPair<QHostAddress, int>>> parseMetricsAllow(const QString& text, QString* error)
{
    QList<QPair<QHostAddress, int>> subnets;
    for (const QString& part : text.split(u',')) {
        const QString item = part.trimmed();
        const QString address = item.section(u'/', 0, 0);
        QPair<QHostAddress, int> subnet = item.contains(u'/') ? QHostAddress::parseSubnet(item)
                                                             : qMakePair(QHostAddress(address), 32);
        if (subnet.first.protocol() != QAbstractSocket::IPv4Protocol || subnet.second < 0 || address.count(u'.') != 3) {
            if (error)
                *error = QStringLiteral("--metrics-allow \"%1\": \"%2\" is not an IPv4 address or subnet such as 10.20.0.0/16")
                             .arg(text, item);
            // One bad item rejects the whole list.
            return std::nullopt;
        }
        subnets.append(subnet);
    }
    return subnets;
}

} // namespace kelvor
