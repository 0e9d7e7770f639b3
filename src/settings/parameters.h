#pragma once

#include <QString>

#include <array>

namespace kelvor {

constexpr int kSensorsPerChannel = 32;

// One sensor of one channel. Values are held as text exactly as they are written to a file
// or a command; only the flag is a number.
struct SensorSlot {
    int enabled = 0;  // 1: in use; every test compares with 1
    QString address;  // decimal digits, may be empty
    QString length;   // millimetres as a decimal integer, e.g. "1500"
};

struct ChannelParameters {
    QString collectorName; // equal in both channels
    QString channelName;   // also the caption of the channel's radio button
    QString sensorTotal;   // the count a collector last reported; never stored in a file
    std::array<SensorSlot, kSensorsPerChannel> sensors{}; // index 0 is sensor 1
    QString intervalTime;  // an opaque decimal number, e.g. "5"
};

// The parameter set of one collector: channel 1, then channel 2.
struct CollectorParameters {
    std::array<ChannelParameters, 2> channels{};

    ChannelParameters& channel(int number) { return channels[number == 1 ? 0 : 1]; }
    const ChannelParameters& channel(int number) const { return channels[number == 1 ? 0 : 1]; }
    // The collector name is always set in both channels at once.
    void setCollectorName(const QString& name)
    {
        channels[0].collectorName = name;
        channels[1].collectorName = name;
    }
};

// A length as the grid shows it: the millimetres read as atoi does, divided by 1000 in
// single precision, "%.1fm": "1500" shows as "1.5m", an empty text as "0.0m".
QString lengthForDisplay(const QString& millimetres);

// A length as the grid's entry gives it (after validation): the text before the first "m"
// read as atof does, times 1000 in single precision, truncated: "1.5m" gives "1500".
QString lengthFromEntry(const QString& entry);

// The grid's controls, by sensor number minus one. The identifiers are not a formula.
extern const std::array<int, kSensorsPerChannel> kSensorCheckIds;
extern const std::array<int, kSensorsPerChannel> kSensorAddressIds;
extern const std::array<int, kSensorsPerChannel> kSensorLengthIds;

} // namespace kelvor
