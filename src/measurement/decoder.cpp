#include "decoder.h"

#include "protocol/decimal.h"
#include "protocol/frame.h"

namespace kelvor {

namespace {

QStringView field(QStringView line, qsizetype position, qsizetype length)
{
    if (position >= line.size())
        return {};
    return line.mid(position, std::min(length, line.size() - position));
}

// A magnitude read from its field, negated when the sign position holds exactly "-".
int signedField(QStringView line, qsizetype signPosition, qsizetype position, qsizetype length)
{
    const int value = readDecimal(field(line, position, length));
    return field(line, signPosition, 1) == u"-" ? -value : value;
}

} // namespace

void DecodeSensorLine(QStringView line, MeasurementRecord& record)
{
    record.number = readDecimal(field(line, 0, 3));
    record.length = readDecimal(field(line, 5, 2)) * 100;
    record.x = signedField(line, 9, 10, 5);
    record.y = signedField(line, 17, 18, 5);
    record.temperature = signedField(line, 25, 26, 2);
}

bool DecodeMeasurementReport(QStringView text, MeasurementReport& report)
{
    if (!frame::contains(text, frame::kHeader))
        return false;
    frame::LineCursor lines(text);
    lines.take(); // the header line
    report.channel = frame::lineValue(lines.take());
    report.collector = frame::lineValue(lines.take());
    lines.take(); // the command line
    report.date = frame::lineValue(lines.take());
    report.time = frame::lineValue(lines.take());
    report.total = readDecimal(frame::lineValue(lines.take()));
    if (report.total > kMaxSensors)
        return false;
    for (int i = 0; i < report.total; ++i)
        DecodeSensorLine(lines.take(), report.records[static_cast<size_t>(i)]);
    return true;
}

} // namespace kelvor
