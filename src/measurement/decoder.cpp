#include "decoder.h"

#include "platform/decimal.h"
#include "protocol/frame.h"

namespace kelvor {

namespace {

// A magnitude read from its field (shorter where the line ends early), negated when the
// sign position holds exactly "-".
int signedField(QStringView line, qsizetype signPosition, qsizetype position, qsizetype length)
{
    const int value = readDecimal(line.mid(position, length));
    return line.mid(signPosition, 1) == u"-" ? -value : value;
}

} // namespace

void DecodeSensorLine(QStringView line, MeasurementRecord& record)
{
    record.number = readDecimal(line.mid(0, 3));
    record.length = readDecimal(line.mid(5, 2)) * 100;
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
