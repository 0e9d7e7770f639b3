#pragma once

#include <QString>
#include <QStringView>

namespace kelvor {

// A name as one level of an MQTT topic. "/" would add a level, "+" and "#" are wildcards to
// subscribers, "%" is the escape itself and control characters have no business in a topic:
// those are percent-encoded (their UTF-8 bytes as %XX, upper-case hex), and so are the
// non-characters (U+FDD0–U+FDEF, U+xxFFFE, U+xxFFFF) that brokers refuse. Everything else, Chinese
// included, stays as it is, so a consumer reads the names as the DTUs sent them.
QString topicLevel(QStringView name);

// The topics one station publishes on, all below "kelvor/<station>/".
class ForwardTopics {
public:
    explicit ForwardTopics(QStringView station);

    QString report(QStringView collector, QStringView channel) const;
    QString alarm(QStringView collector, QStringView channel) const;
    QString dtuState(QStringView dtu) const;
    QString status() const;
    const QString& prefix() const { return m_prefix; }

private:
    QString borehole(QStringView collector, QStringView channel) const;
    QString m_prefix; // "kelvor/<station>/"
};

} // namespace kelvor
