#pragma once

#include "settings/parameters.h"

#include <QDateTime>
#include <QString>

namespace kelvor {

// A command frame ready to send, or why the operator's input was refused.
struct CommandBuild {
    QString text;        // the whole frame, "KM-INFORMATION" to "END", CR LF after every line
    QString commandCode; // the command line without its line end, e.g. "016 = CMD"
    QString fault;       // the message when the input was refused
    // Which of the command's two typed inputs was refused: 1 the first (old address,
    // voltage), 2 the second (new address, temperature); 0 when none was.
    int faultInput = 0;
    bool ok() const { return fault.isEmpty(); }
};

// The builders of the nine commands for the selected channel (1 or 2). Each reads the
// clock once, for the DATE and TIME lines.
namespace build {

// 001 (channel 1) or 002 (channel 2): the enabled slots' count, addresses and lengths in
// units of 100 mm.
CommandBuild setSensors(const CollectorParameters& params, int channel, const QDateTime& now);
// 003: the channel's interval time.
CommandBuild setInterval(const CollectorParameters& params, int channel, const QDateTime& now);
// 004, 005, 006, 015 and 018: the header alone.
CommandBuild plain(const CollectorParameters& params, int channel, int command, const QDateTime& now);
// 016: old and new address, each 1 to 3 digits, sent as "S" and three digits.
CommandBuild setAddress(const CollectorParameters& params, int channel, const QString& oldAddress,
                        const QString& newAddress, const QDateTime& now);
// 017: voltage and/or temperature as typed (digits and at most one full stop).
CommandBuild calibrate(const CollectorParameters& params, int channel, const QString& voltage,
                       const QString& temperature, const QDateTime& now);

} // namespace build
} // namespace kelvor
