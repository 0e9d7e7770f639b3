/*
 * Holds three per-sensor tables of parameter ids, one entry per sensor of a channel, and converts
 * lengths between millimetre text and metre text such as "1.5m". Entries are parsed by a local
 * reader, so "." is the decimal point under any locale.
 */
#include "parameters.h"

#include "platform/decimal.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace kelvor {

const std::array<int, kSensorsPerChannel> kSensorCheckIds = {
    1016, 1017, 1018, 1019, 1020, 1021, 1022, 1101, 1023, 1024, 1025, 1026, 1027, 1028, 1029, 1030,
    1031, 1032, 1033, 1034, 1035, 1036, 1037, 1038, 1039, 1040, 1041, 1042, 1043, 1044, 1045, 1046};
const std::array<int, kSensorsPerChannel> kSensorAddressIds = {
    1002, 1007, 1009, 1011, 1013, 1015, 1051, 1053, 1055, 1057, 1059, 1061, 1063, 1065, 1067, 1069,
    1071, 1073, 1075, 1077, 1079, 1081, 1083, 1085, 1087, 1089, 1091, 1093, 1095, 1097, 1099, 1105};
const std::array<int, kSensorsPerChannel> kSensorLengthIds = {
    1003, 1008, 1010, 1012, 1014, 1048, 1052, 1054, 1056, 1058, 1060, 1062, 1064, 1066, 1068, 1070,
    1072, 1074, 1076, 1078, 1080, 1082, 1084, 1086, 1088, 1090, 1092, 1094, 1096, 1098, 1100, 1106};

// The millimetres are divided by 1000 and printed with one decimal: 1234 gives "1.2m". The
// buffer's last byte is held back so the appended 'm' always fits.
QString lengthForDisplay(const QString& millimetres)
{
    const float metres = static_cast<float>(readDecimal(millimetres)) / 1000.0f;
    char buffer[64];
    const auto end = std::to_chars(buffer, buffer + sizeof buffer - 1, static_cast<double>(metres),
                                   std::chars_format::fixed, 1)
                         .ptr;
    *end = 'm';
    return QString::fromLatin1(buffer, end + 1 - buffer);
}

namespace {

// atof's reading of a number, whatever the process's locale: the decimal point is always
// ".", as in the entries of the grid. Leading white space and a sign are taken; no number
// gives 0.
double readNumber(const QByteArray& text)
{
    const char* p = text.constData();
    const char* end = p + text.size();
    // Skips the same white space as isspace in the C locale: space and tab through carriage
    // return.
    while (p < end && (*p == ' ' || (*p >= '\t' && *p <= '\r')))
        ++p;
    bool negative = false;
    if (p < end && (*p == '+' || *p == '-'))
        negative = *p++ == '-';
    double value = 0;
    // from_chars takes no leading '+', so the sign is read above. A failed parse gives 0. "inf"
    // and "nan" are read as numbers.
    if (std::from_chars(p, end, value, std::chars_format::general).ec != std::errc())
        return 0;
    return negative ? -value : value;
}

} // namespace

// Reads the text before the first 'm', or all of it, as metres and truncates toward zero: "1.25m"
// gives "1250" and "abc" gives "0".
QString lengthFromEntry(const QString& entry)
{
    const qsizetype m = entry.indexOf(u'm');
    const QByteArray number = (m < 0 ? entry : entry.left(m)).toLatin1();
    const float value = static_cast<float>(readNumber(number));
    const float product = value * 1000.0f;
    // Anything a 32-bit length cannot hold stops at its limits instead of overflowing.
    int millimetres = 0;
    // NaN fails both comparisons below, so it is tested first.
    if (std::isnan(product))
        millimetres = 0;
    else if (product >= 2147483648.0f)
        millimetres = std::numeric_limits<int>::max();
    else if (product <= -2147483648.0f)
        millimetres = std::numeric_limits<int>::min();
    else
        millimetres = static_cast<int>(product);
    return QString::number(millimetres);
}

} // namespace kelvor
