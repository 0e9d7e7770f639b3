/*
 * Converts a collector's parameter set to and from the 74-line text of a parameter file, and
 * manages the default file. FormatParameterText writes seven header lines, with each value before
 * its " = key" label, then each channel's marker and its 32 sensor lines, then END.
 * ParseParameterText reads the same text back by position, taking the sensor lines between the
 * channel markers. loadDefault and save build on those two and write through textfile::encode.
 * save refuses any text holding a character above U+00FF before anything is written.
 */
#include "paramfile.h"

#include "platform/textfile.h"
#include "platform/textscan.h"

namespace kelvor {

namespace {

// On reading, the channel 2 marker also closes the channel 1 section, and END closes channel 2.
constexpr QStringView kChannel1Marker = u"CHANNEL1 PARAMETER";
constexpr QStringView kChannel2Marker = u"CHANNEL2 PARAMETER";

QString sensorLine(int number, const SensorSlot& slot)
{
    // Sensor 3, enabled, with address "3" and length "1500" gives "NO.3 TRUE 3 1500". The spaces
    // around the flag come from the flag text. The three values are substituted in one arg call,
    // so a "%" inside a value is not taken for a marker.
    return QStringLiteral("NO.%1%2%3 %4\n")
        .arg(number)
        .arg(slot.enabled == 1 ? QStringLiteral(" TRUE ") : QStringLiteral(" FALSE "), slot.address, slot.length);
}

// One sensor line into its slot: the flag, then the address up to the first space and the
// length after it.
void readSensorLine(QStringView line, SensorSlot& slot)
{
    QStringView rest;
    // TRUE is looked for first and anywhere in the line. Skipping its four letters and one space
    // leaves "3 1500" from "NO.3 TRUE 3 1500". std::min keeps a flag at the line's end from
    // reaching past it.
    const qsizetype isTrue = line.indexOf(u"TRUE");
    if (isTrue >= 0) {
        slot.enabled = 1;
        rest = line.mid(std::min(line.size(), isTrue + 5));
    } else {
        slot.enabled = 0;
        const qsizetype isFalse = line.indexOf(u"FALSE");
        if (isFalse >= 0)
            rest = line.mid(std::min(line.size(), isFalse + 6));
        else
            rest = line.size() > 5 ? line.mid(5) : QStringView();
    }
    // The first space splits the address from the length. An enabled sensor with an empty address
    // is written as "NO.3 TRUE  1500", whose rest " 1500" splits at 0 into address "" and length
    // "1500". With no space at all, the whole rest is the length.
    const qsizetype space = rest.indexOf(u' ');
    if (space < 0) {
        slot.address.clear();
        slot.length = rest.toString();
    } else {
        slot.address = rest.left(space).toString();
        slot.length = rest.mid(space + 1).toString();
    }
}

// A channel's section: its marker line, then one line per slot in order. Slots without a
// line are read from empty lines: disabled, with empty address and length.
void readSection(QStringView section, ChannelParameters& channel)
{
    text::LineCursor lines(section);
    // Drops the marker line that the section starts with.
    lines.take();
    for (SensorSlot& slot : channel.sensors)
        readSensorLine(lines.take(), slot);
}

} // namespace

QString paramfile::defaultText()
{
    CollectorParameters params;
    // Defaults: collector U001, channels P001 and P002, interval 5, and each sensor enabled with
    // its own number as address and 1500 mm as length.
    params.setCollectorName(QStringLiteral("U001"));
    params.channels[0].channelName = QStringLiteral("P001");
    params.channels[1].channelName = QStringLiteral("P002");
    for (ChannelParameters& channel : params.channels) {
        channel.intervalTime = QStringLiteral("5");
        for (int n = 1; n <= kSensorsPerChannel; ++n)
            channel.sensors[static_cast<size_t>(n - 1)] = SensorSlot{1, QString::number(n), QStringLiteral("1500")};
    }
    // Built by the same writer as saved files, so a new default file has the layout the positional
    // reader expects.
    return FormatParameterText(params);
}

QString FormatParameterText(const CollectorParameters& params)
{
    const ChannelParameters& ch1 = params.channels[0];
    const ChannelParameters& ch2 = params.channels[1];
    // The collector name is taken from channel 1 only, since both channels hold the same one.
    QString text = QString::fromLatin1(paramfile::kMarker) + u'\n';
    text += QStringLiteral("KM_DEMO = DTU SN\n");
    text += ch1.collectorName + QStringLiteral(" = DTU NAME\n");
    text += ch1.channelName + QStringLiteral(" = CHANNEL1 NAME\n");
    text += ch2.channelName + QStringLiteral(" = CHANNEL2 NAME\n");
    text += ch1.intervalTime + QStringLiteral(" = CHANNEL 1 INTERVAL TIME\n");
    text += ch2.intervalTime + QStringLiteral(" = CHANNEL 2 INTERVAL TIME\n");
    const QStringView markers[] = {kChannel1Marker, kChannel2Marker};
    // Two sections of one marker and 32 sensor lines each; with the seven header lines and END
    // that makes 7 + 66 + 1 = 74 lines.
    for (size_t c = 0; c < params.channels.size(); ++c) {
        text += markers[c];
        text += u'\n';
        for (int n = 1; n <= kSensorsPerChannel; ++n)
            text += sensorLine(n, params.channels[c].sensors[static_cast<size_t>(n - 1)]);
    }
    text += QStringLiteral("END\n");
    return text;
}

bool ParseParameterText(const QString& text, CollectorParameters& params)
{
    // The marker may stand anywhere in the text; on failure nothing is changed.
    if (!text.contains(QLatin1StringView(paramfile::kMarker)))
        return false;
    text::LineCursor lines(text);
    // The marker and serial lines are skipped unchecked, so a file whose lines are out of order
    // fills fields with the wrong values.
    lines.take();
    lines.take();
    params.setCollectorName(text::lineValue(lines.take()));
    params.channels[0].channelName = text::lineValue(lines.take());
    params.channels[1].channelName = text::lineValue(lines.take());
    params.channels[0].intervalTime = text::lineValue(lines.take());
    params.channels[1].intervalTime = text::lineValue(lines.take());

    // A section whose markers are missing or out of order is empty.
    const QStringView rest = lines.rest();
    readSection(text::section(rest, kChannel1Marker, kChannel2Marker).value_or(QStringView()), params.channels[0]);
    readSection(text::section(rest, kChannel2Marker, u"END").value_or(QStringView()), params.channels[1]);
    return true;
}

QString paramfile::loadDefault(const QString& path)
{
    const std::optional<QString> text = textfile::loadWithCrLf(path);
    // A readable file that holds the marker is returned as it is, without being checked further.
    if (text && text->contains(QLatin1StringView(kMarker)))
        return *text;
    // The write's result is not checked: a failed write shows up as a failed reload, which yields
    // an empty text.
    textfile::write(path, textfile::encode(defaultText()));
    return textfile::loadWithCrLf(path).value_or(QString());
}

bool paramfile::save(const QString& path, const CollectorParameters& params, QString* error)
{
    const QString text = FormatParameterText(params);
    QString unstorable;
    // Each unstorable character is listed once, in order of first appearance, and the file is left
    // untouched when any is found.
    for (QChar c : text) {
        if (c.unicode() > 0xFF && !unstorable.contains(c))
            unstorable += c;
    }
    if (!unstorable.isEmpty()) {
        if (error)
            *error = QStringLiteral("the parameters hold characters a parameter file cannot store: %1").arg(unstorable);
        return false;
    }
    return textfile::write(path, textfile::encode(text), error);
}

} // namespace kelvor
