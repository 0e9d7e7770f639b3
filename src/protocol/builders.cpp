/*
 * Turns the operator's collector parameters and typed inputs into command frames. Each public
 * builder either checks its inputs and returns a refused CommandBuild naming the failing input, or
 * passes the selected channel's names, the command number and its body lines to frameFor. frameFor
 * composes the frame text and its command line and leaves the fault empty.
 */
#include "builders.h"

#include "protocol/commands.h"
#include "platform/decimal.h"
#include "protocol/frame.h"

namespace kelvor::build {

namespace {

// The fault stays empty and faultInput stays 0, so ok() is true for every build that gets this
// far.
CommandBuild frameFor(const CollectorParameters& params, int channel, int command, const QDateTime& now,
                      const QStringList& body = {})
{
    const ChannelParameters& ch = params.channel(channel);
    return CommandBuild{frame::composeCommand(ch.channelName, ch.collectorName, command, now, body),
                        frame::commandLine(command), {}, 0};
}

CommandBuild refused(const QString& message, int input)
{
    CommandBuild b;
    b.fault = message;
    b.faultInput = input;
    return b;
}

// An address of the single-sensor commands: fewer than four characters, digits only, not empty.
QString addressFault(const QString& text)
{
    // The first failing check gives the message shown; an empty result means the address is
    // accepted.
    if (text.size() >= 4)
        return QStringLiteral("Pls input length less than 4");
    if (!isDigits(text))
        return QStringLiteral("input error");
    if (text.isEmpty())
        return QStringLiteral("no input");
    return {};
}

QString threeDigits(const QString& address)
{
    // Pads the decimal value to three digits: "7" becomes "007" and "12" becomes "012".
    return QStringLiteral("%1").arg(readDecimal(address), 3, 10, QLatin1Char('0'));
}

} // namespace

CommandBuild setSensors(const CollectorParameters& params, int channel, const QDateTime& now)
{
    int count = 0;
    QStringList addresses;
    QStringList lengths;
    for (const SensorSlot& slot : params.channel(channel).sensors) {
        // Only slots whose enabled is exactly 1 are sent, so TOTAL and both lists cover the same
        // slots, in slot order.
        if (slot.enabled != 1)
            continue;
        ++count;
        addresses.append(slot.address);
        // A stored length of "1500" is sent as 15; apply() in the configuration reply appends "00"
        // to turn it back.
        lengths.append(QString::number(readDecimal(slot.length) / 100)); // mm to units of 100 mm
    }
    const QStringList body{QStringLiteral("%1 = TOTAL").arg(count),
                           addresses.join(u',') + QStringLiteral(" = SENSOR"),
                           lengths.join(u',') + QStringLiteral(" = LENGTH")};
    // Any channel other than 1 gets command 002.
    return frameFor(params, channel, channel == 1 ? command::SetChannel1 : command::SetChannel2, now, body);
}

CommandBuild setInterval(const CollectorParameters& params, int channel, const QDateTime& now)
{
    return frameFor(params, channel, command::SetInterval, now,
                    {params.channel(channel).intervalTime + QStringLiteral(" = INTERVAL")});
}

CommandBuild plain(const CollectorParameters& params, int channel, int command, const QDateTime& now)
{
    return frameFor(params, channel, command, now);
}

CommandBuild setAddress(const CollectorParameters& params, int channel, const QString& oldAddress,
                        const QString& newAddress, const QDateTime& now)
{
    // The old address is checked first, so when both are bad only input 1 is reported.
    if (const QString fault = addressFault(oldAddress); !fault.isEmpty())
        return refused(fault, 1);
    if (const QString fault = addressFault(newAddress); !fault.isEmpty())
        return refused(fault, 2);
    // With old "7" and new "12" the body lines are "S007 = SNR" and "S012 = NSNR".
    return frameFor(params, channel, command::SetAddress, now,
                    {QStringLiteral("S%1 = SNR").arg(threeDigits(oldAddress)),
                     QStringLiteral("S%1 = NSNR").arg(threeDigits(newAddress))});
}

CommandBuild calibrate(const CollectorParameters& params, int channel, const QString& voltage,
                       const QString& temperature, const QDateTime& now)
{
    if (!isDecimalText(voltage))
        return refused(QStringLiteral("input error"), 1);
    if (!isDecimalText(temperature))
        return refused(QStringLiteral("input error"), 2);
    // Both inputs empty is refused as well, with the fault put on input 2.
    if (voltage.isEmpty() && temperature.isEmpty())
        return refused(QStringLiteral("input error"), 2);
    QStringList body;
    // Only non-empty inputs become lines: voltage "3.6" with no temperature gives the single line
    // "3.6 = CVOL".
    if (!voltage.isEmpty())
        body.append(voltage + QStringLiteral(" = CVOL"));
    if (!temperature.isEmpty())
        body.append(temperature + QStringLiteral(" = CTMP"));
    return frameFor(params, channel, command::Calibrate, now, body);
}

} // namespace kelvor::build
