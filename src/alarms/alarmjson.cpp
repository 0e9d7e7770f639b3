/*
 * Writes alarm events as compact JSON by hand, field by field in a fixed order, and reads them
 * back with QJsonDocument. Numbers go through appendNumber (null when not finite), strings through
 * appendJsonString and the time through appendIsoUtc. Reading requires a known event, a time and a
 * level and quantity that name a key. Every other field falls back to a default.
 */
#include "alarmjson.h"

#include "measurement/reportjson.h"
#include "platform/isotime.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <cmath>

namespace kelvor {

namespace {

// decimals < 0: as held, 17 significant digits. JSON has no infinity: null, as unknown.
void appendNumber(QByteArray& out, double value, int decimals)
{
    // NaN and infinities both become null; reading back turns null into unknown.
    if (!std::isfinite(value))
        out.append("null");
    else if (decimals < 0)
        out.append(QByteArray::number(value, 'g', 17));
    else
        out.append(QByteArray::number(value, 'f', decimals));
}

void appendField(QByteArray& out, const char* name, QStringView text)
{
    // Each field after "event" brings its own leading comma, so "event" must be written first.
    out.append(",\"").append(name).append("\":");
    appendJsonString(out, text);
}

double numberOrUnknown(const QJsonValue& value)
{
    // Anything that is not a number, null included, is read as unknown, matching what appendNumber
    // writes.
    return value.isDouble() ? value.toDouble() : analysis::kUnknown;
}

} // namespace

QByteArray alarmEventJson(const alarms::AlarmEvent& event, bool exact)
{
    const int decimals = exact ? -1 : 3;
    QByteArray out = "{\"event\":";
    appendJsonString(out, alarms::eventName(event.kind));
    appendField(out, "level", alarms::levelName(event.key));
    appendField(out, "dtu", event.dtu);
    appendField(out, "collector", event.key.borehole.collector);
    appendField(out, "channel", event.key.borehole.channel);
    out.append(",\"sensor\":");
    // Sensor 0 (none) is written as null, and toInt(0) reads null back as 0.
    if (event.sensor > 0)
        out.append(QByteArray::number(event.sensor));
    else
        out.append("null");
    out.append(",\"depth_m\":");
    appendNumber(out, event.depthM, decimals);
    out.append(",\"quantity\":");
    if (event.key.quantity == alarms::Quantity::None)
        out.append("null");
    else
        appendJsonString(out, alarms::quantityName(event.key.quantity));
    out.append(",\"value\":");
    appendNumber(out, event.value, decimals);
    out.append(",\"limit\":");
    appendNumber(out, event.limit, decimals);
    out.append(",\"time\":");
    out.append('"');
    // appendIsoUtc writes the bare time, so the quotes are added around it here.
    appendIsoUtc(out, event.timeMs);
    out.append('"');
    appendField(out, "operator", event.operatorName);
    appendField(out, "comment", event.comment);
    out.append(event.estimated ? ",\"estimated\":true}" : ",\"estimated\":false}");
    return out;
}

std::optional<alarms::AlarmEvent> alarmEventFromJson(const QByteArray& json)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(json, &error);
    // Not JSON, or JSON that is not an object: nothing.
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    const QJsonObject o = document.object();
    const std::optional<alarms::EventKind> kind = alarms::eventFromName(o.value(u"event").toString());
    const std::optional<qint64> time = parseIsoTime(o.value(u"time").toString());
    const alarms::Borehole borehole{o.value(u"collector").toString(), o.value(u"channel").toString()};
    std::optional<alarms::AlarmKey> key =
        alarms::keyFromNames(borehole, o.value(u"quantity").toString(), o.value(u"level").toString());
    // Only kind, time and key are required. A missing dtu, operator or comment reads as an empty
    // string, the sensor as 0, the numbers as unknown and estimated as false.
    if (!kind || !time || !key)
        return std::nullopt;
    alarms::AlarmEvent event;
    event.timeMs = *time;
    event.kind = *kind;
    event.key = std::move(*key);
    event.dtu = o.value(u"dtu").toString();
    event.sensor = o.value(u"sensor").toInt(0);
    event.depthM = numberOrUnknown(o.value(u"depth_m"));
    event.value = numberOrUnknown(o.value(u"value"));
    event.limit = numberOrUnknown(o.value(u"limit"));
    event.operatorName = o.value(u"operator").toString();
    event.comment = o.value(u"comment").toString();
    event.estimated = o.value(u"estimated").toBool(false);
    return event;
}

} // namespace kelvor
