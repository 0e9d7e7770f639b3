/*
 * Checks the settings dialog's entries before they become parameters: the sensor grid row by row
 * into a channel's slots, the two name fields and the interval field.
 */
#include "validation.h"

#include "platform/decimal.h"

namespace kelvor {

namespace {

bool isValidLength(const QString& text)
{
    // "1.5m" and "15m" pass; the "m" must be the last character, and everything before it goes to
    // isDecimalText.
    return text.endsWith(u'm') && isDecimalText(QStringView(text).chopped(1));
}

} // namespace

QString ReadSensorGrid(const SensorGrid& grid, ChannelParameters& target)
{
    for (int n = 1; n <= kSensorsPerChannel; ++n) {
        const GridRow& row = grid[static_cast<size_t>(n - 1)];
        SensorSlot& slot = target.sensors[static_cast<size_t>(n - 1)];
        // The flag is stored before the row's checks, so a row that fails keeps its new flag, and
        // after a length failure also its new address.
        slot.enabled = row.checked ? 1 : 0;
        if (!isDigits(row.address))
            return QStringLiteral("NO.%1 input address error!").arg(n);
        slot.address = row.address;
        if (!isValidLength(row.length))
            return QStringLiteral("NO.%1 input length error!").arg(n);
        slot.length = lengthFromEntry(row.length);
    }
    // Runs only once every row has passed. Each checked pair is compared once, by exact text, so
    // "3" and "03" differ while two checked empty addresses clash; the first pair in sensor order
    // is reported.
    for (int a = 1; a < kSensorsPerChannel; ++a) {
        const SensorSlot& first = target.sensors[static_cast<size_t>(a - 1)];
        if (first.enabled != 1)
            continue;
        for (int b = a + 1; b <= kSensorsPerChannel; ++b) {
            const SensorSlot& second = target.sensors[static_cast<size_t>(b - 1)];
            if (second.enabled == 1 && second.address == first.address)
                return QStringLiteral("NO.%1 and NO.%2 input address error!").arg(a).arg(b);
        }
    }
    return {};
}

bool isValidName(const QString& text, QChar letter)
{
    // The size counts the letter: "U001" passes and "U0001" fails. A bare "U" passes because the
    // empty rest counts as digits.
    return !text.isEmpty() && text.size() <= 4 && text.at(0) == letter && isDigits(QStringView(text).mid(1));
}

IntervalEntry checkIntervalEntry(const QString& text, unsigned& value)
{
    if (!isDigits(text))
        return IntervalEntry::NotDigits;
    // value is written only on acceptance: "2000" is stored, while "2001" returns OutOfRange and
    // leaves value unchanged.
    const unsigned entered = static_cast<unsigned>(readDecimal(text));
    if (entered > 2000)
        return IntervalEntry::OutOfRange;
    value = entered;
    return IntervalEntry::Accepted;
}

} // namespace kelvor
