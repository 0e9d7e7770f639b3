#pragma once

#include "protocol/dturequest.h"
#include "settings/parameters.h"

#include <QString>

#include <optional>

namespace kelvor {

// What the operator is told about a response.
struct ReplyOutcome {
    QString message;
    bool succeeded = false; // the collector did what was asked
};

// The response's code: the status for 1001, 1002 and 1003; otherwise the reply's code.
int responseCode(const DtuRequest& response);

// The message and icon for a code: "Set success", "Read OK", "Read fail", "Time out",
// "No connect", "DTU offline", and "Set fail" for any code the table does not list.
ReplyOutcome outcomeForCode(int code);

// Reads a configuration reply (806) into the parameters: collector name and interval of
// both channels, and per channel its name, sensor count and slots (lengths back from units
// of 100 mm). False, with the parameters unchanged, for a malformed reply: no
// "KM-INFORMATION" or no "END", a channel section missing or out of order, a count above 32
// or below 0, or a SENSOR or LENGTH list with fewer items than the count.
bool ReadConfigReply(const QString& text, CollectorParameters& params);

// The address of a sensor-address reply (815), without its "S"; nothing without " = SNR".
std::optional<QString> readAddressReply(const QString& text);

struct CollectorReading {
    QString voltage;
    QString temperature;
};
// The voltage and temperature of a collector reply (818); nothing without " = VOL" or " = TMP".
std::optional<CollectorReading> readCollectorReply(const QString& text);

} // namespace kelvor
