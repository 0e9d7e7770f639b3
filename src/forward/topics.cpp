#include "topics.h"

namespace kelvor {

namespace {

// The characters a topic level cannot carry as they are: separators, wildcards, the escape
// itself, control characters, and the non-characters MQTT brokers refuse in topic names (a
// report whose topic no broker takes would hold back every report behind it).
bool needsEscape(char32_t c)
{
    return c == U'/' || c == U'+' || c == U'#' || c == U'%' || c < 0x20 || (c >= 0x7F && c <= 0x9F)
        || (c >= 0xFDD0 && c <= 0xFDEF) || (c & 0xFFFE) == 0xFFFE;
}

} // namespace

QString topicLevel(QStringView name)
{
    static constexpr char kHex[] = "0123456789ABCDEF";
    QString out;
    qsizetype copiedUpTo = 0; // name[copiedUpTo, i) still to be copied as it is
    for (qsizetype i = 0; i < name.size();) {
        char32_t c = name[i].unicode();
        qsizetype length = 1;
        if (QChar::isHighSurrogate(c) && i + 1 < name.size() && name[i + 1].isLowSurrogate()) {
            c = QChar::surrogateToUcs4(name[i], name[i + 1]);
            length = 2;
        }
        if (needsEscape(c)) {
            if (out.isNull())
                out.reserve(name.size() + 8);
            out += name.mid(copiedUpTo, i - copiedUpTo);
            for (const char byte : name.mid(i, length).toUtf8()) {
                const auto u = static_cast<unsigned char>(byte);
                out += QLatin1Char('%');
                out += QLatin1Char(kHex[u >> 4]);
                out += QLatin1Char(kHex[u & 0x0F]);
            }
            copiedUpTo = i + length;
        }
        i += length;
    }
    if (copiedUpTo == 0)
        return name.toString();
    out += name.mid(copiedUpTo);
    return out;
}

ForwardTopics::ForwardTopics(QStringView station)
    : m_prefix(QStringLiteral("kelvor/") + topicLevel(station) + QLatin1Char('/'))
{
}

QString ForwardTopics::borehole(QStringView collector, QStringView channel) const
{
    return m_prefix + topicLevel(collector) + QLatin1Char('/') + topicLevel(channel);
}

QString ForwardTopics::report(QStringView collector, QStringView channel) const
{
    return borehole(collector, channel) + QStringLiteral("/report");
}

QString ForwardTopics::alarm(QStringView collector, QStringView channel) const
{
    return borehole(collector, channel) + QStringLiteral("/alarm");
}

QString ForwardTopics::dtuState(QStringView dtu) const
{
    return m_prefix + QStringLiteral("dtu/") + topicLevel(dtu) + QStringLiteral("/state");
}

QString ForwardTopics::status() const
{
    return m_prefix + QStringLiteral("status");
}

} // namespace kelvor
