/*
 * Interprets the frames a collector sends back. responseCode turns a response into one number,
 * either its delivery status or the code read from the reply, and outcomeForCode maps that number
 * to the operator's message. The readers pull values out of 806, 815 and 818 frames. For 806, each
 * channel section is read by a SectionReader into a ChannelReading and checked, and it is written
 * into the parameters only when both channels pass.
 */
#include "replies.h"

#include "protocol/commands.h"
#include "platform/decimal.h"
#include "protocol/frame.h"

namespace kelvor {

namespace {

// Reads the lines of a channel section one after another: each value runs from the start
// of the line after the previous anchor to its key.
class SectionReader {
public:
    explicit SectionReader(QStringView section)
        : m_rest(section)
    {
    }
    // A value starts after the first line feed of what remains and ends at the key. The rest is
    // kept from the key onward, so the next call skips the key's own line. From "X\r\nA = DATA
    // FILE NAME\r\n3 = TOTAL" the calls give "A", then "3".
    QString next(QStringView key)
    {
        const qsizetype lineStart = m_rest.indexOf(u'\n') + 1;
        const qsizetype at = m_rest.indexOf(key, lineStart);
        // A missing key returns empty and leaves the position where it was, so later keys are
        // still searched from there.
        if (at < 0)
            return {};
        const QString value = m_rest.mid(lineStart, at - lineStart).toString();
        m_rest = m_rest.mid(at);
        return value;
    }

private:
    QStringView m_rest;
};

struct ChannelReading {
    QString name;
    QString total;
    QStringList addresses;
    QStringList lengths;
    int count = 0;
};

std::optional<ChannelReading> readSection(std::optional<QStringView> text)
{
    // A reply without a channel's section tells nothing of that channel's sensors.
    if (!text)
        return std::nullopt;
    SectionReader reader(*text);
    ChannelReading r;
    r.name = reader.next(u" = DATA FILE NAME");
    r.total = reader.next(u" = TOTAL");
    const QString addresses = reader.next(u" = SENSOR");
    const QString lengths = reader.next(u" = LENGTH");
    r.count = readDecimal(r.total);
    // An empty list holds no items.
    r.addresses = addresses.isEmpty() ? QStringList() : addresses.split(u',');
    r.lengths = lengths.isEmpty() ? QStringList() : lengths.split(u',');
    // A count a channel cannot hold, or lists too short for it, make the reply unusable.
    if (r.count < 0 || r.count > kSensorsPerChannel)
        return std::nullopt;
    // With TOTAL "2", SENSOR "1,5" and LENGTH "15", the count passes but the length list is too
    // short, so the section is refused.
    if (r.addresses.size() < r.count || r.lengths.size() < r.count)
        return std::nullopt;
    return r;
}

void apply(const ChannelReading& r, ChannelParameters& channel)
{
    channel.channelName = r.name;
    channel.sensorTotal = r.total;
    for (int i = 0; i < kSensorsPerChannel; ++i) {
        SensorSlot& slot = channel.sensors[static_cast<size_t>(i)];
        if (i < r.count) {
            slot.enabled = 1;
            slot.address = r.addresses.at(i);
            // Lengths come back in units of 100 mm: "15" is stored as "1500".
            slot.length = r.lengths.at(i) + QStringLiteral("00");
        } else {
            slot.enabled = 0; // address and length stay as they were
        }
    }
}

} // namespace

int responseCode(const DtuRequest& response)
{
    switch (response.status) {
    case DtuStatus::TimedOut:
    case DtuStatus::ServerClosed:
    case DtuStatus::DtuNotConnected:
        // These statuses carry no frame, so they are their own code; any other response has its
        // code read from the reply text.
        return response.status;
    default:
        return frame::readReplyCode(response.text);
    }
}

ReplyOutcome outcomeForCode(int code)
{
    using namespace command;
    switch (code) {
    case successCode(SetChannel1):
    case successCode(SetChannel2):
    case successCode(SetInterval):
    case successCode(SetClock):
    case successCode(SetAddress):
    case successCode(Calibrate):
        return {QStringLiteral("Set success"), true};
    case successCode(ReadData):
    case successCode(ReadConfig):
    case successCode(ReadAddress):
    case successCode(ReadCollector):
        return {QStringLiteral("Read OK"), true};
    case failureCode(ReadData):
    case failureCode(ReadConfig):
    case failureCode(ReadAddress):
    case failureCode(ReadCollector):
        return {QStringLiteral("Read fail"), false};
    case DtuStatus::TimedOut:
        return {QStringLiteral("Time out"), false};
    case DtuStatus::ServerClosed:
        return {QStringLiteral("No connect"), false};
    case DtuStatus::DtuNotConnected:
        return {QStringLiteral("DTU offline"), false};
    default:
        // This also covers the failure codes of set commands, such as 916, and 0 from a frame
        // without " = CMD".
        return {QStringLiteral("Set fail"), false};
    }
}

bool ReadConfigReply(const QString& text, CollectorParameters& params)
{
    if (!text.contains(frame::kHeader) || !text.contains(frame::kEnd))
        return false;
    // Both sections are read before anything is written, so a false return leaves params
    // untouched.
    const std::optional<ChannelReading> ch1 = readSection(frame::section(text, u"CHANNEL1 SET", u"CHANNEL2 SET"));
    const std::optional<ChannelReading> ch2 = readSection(frame::section(text, u"CHANNEL2 SET", frame::kEnd));
    if (!ch1 || !ch2)
        return false;
    // The key includes the line end, so the match needs " = DTU" to end its line.
    params.setCollectorName(frame::readValue(text, u"DTU\r\n"));
    const QString interval = frame::readValue(text, u"INTERVAL\r\n");
    // The one interval value goes to both channels.
    params.channels[0].intervalTime = interval;
    params.channels[1].intervalTime = interval;
    apply(*ch1, params.channels[0]);
    apply(*ch2, params.channels[1]);
    return true;
}

std::optional<QString> readAddressReply(const QString& text)
{
    if (!text.contains(u" = SNR"))
        return std::nullopt;
    QStringView piece(text);
    // The search starts at the first "TIME", so the lines before it are passed over; without
    // "TIME" it starts at the beginning.
    piece = piece.mid(std::max<qsizetype>(0, piece.indexOf(u"TIME")));
    const qsizetype key = piece.indexOf(u" = SNR");
    piece = key < 0 ? QStringView() : piece.left(key);
    const qsizetype s = piece.indexOf(u'S');
    // From "12:30 = TIME\r\nS012 = SNR" the result is "012"; if " = SNR" comes before "TIME", the
    // result is empty.
    return (s < 0 ? piece : piece.mid(s + 1)).toString();
}

std::optional<CollectorReading> readCollectorReply(const QString& text)
{
    if (!text.contains(u" = VOL") || !text.contains(u" = TMP"))
        return std::nullopt;
    auto after = [&](QStringView marker) {
        const qsizetype at = QStringView(text).indexOf(marker);
        // A missing marker leaves the whole text to search.
        return at < 0 ? QStringView(text) : QStringView(text).mid(at + marker.size());
    };
    auto upTo = [](QStringView piece, QStringView key) {
        const qsizetype at = piece.indexOf(key);
        return at < 0 ? QString() : piece.left(at).toString();
    };
    CollectorReading reading;
    // From "...TIME\r\n3.6 = VOL\r\n25 = TMP\r\n" the voltage is "3.6" and the temperature is
    // "25".
    reading.voltage = upTo(after(u"TIME\r\n"), u" = VOL");
    reading.temperature = upTo(after(u"VOL\r\n"), u" = TMP");
    return reading;
}

} // namespace kelvor
