#include "alarmjson.h"

#include "measurement/reportjson.h"

#include <cmath>

namespace kelvor {

namespace {

void appendNumber(QByteArray& out, double value, int decimals)
{
    if (std::isnan(value))
        out.append("null");
    else
        out.append(QByteArray::number(value, 'f', decimals));
}

void appendField(QByteArray& out, const char* name, QStringView text)
{
    out.append(",\"").append(name).append("\":");
    appendJsonString(out, text);
}

} // namespace

QByteArray alarmEventJson(const alarms::AlarmEvent& event)
{
    QByteArray out = "{\"event\":";
    appendJsonString(out, alarms::eventName(event.kind));
    appendField(out, "level", alarms::levelName(event.key));
    appendField(out, "dtu", event.dtu);
    appendField(out, "collector", event.key.borehole.collector);
    appendField(out, "channel", event.key.borehole.channel);
    out.append(",\"sensor\":");
    if (event.sensor > 0)
        out.append(QByteArray::number(event.sensor));
    else
        out.append("null");
    out.append(",\"depth_m\":");
    appendNumber(out, event.depthM, 3);
    out.append(",\"quantity\":");
    if (event.key.quantity == alarms::Quantity::None)
        out.append("null");
    else
        appendJsonString(out, alarms::quantityName(event.key.quantity));
    out.append(",\"value\":");
    appendNumber(out, event.value, 3);
    out.append(",\"limit\":");
    appendNumber(out, event.limit, 3);
    out.append(",\"time\":");
    out.append('"');
    appendIsoUtc(out, event.timeMs);
    out.append('"');
    appendField(out, "operator", event.operatorName);
    appendField(out, "comment", event.comment);
    out.append('}');
    return out;
}

} // namespace kelvor
