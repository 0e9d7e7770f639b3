#pragma once

#include "alarmevent.h"

#include <QtGlobal>

#include <algorithm>
#include <optional>

namespace kelvor::alarms {

// The colours of the alarm levels: one palette for every view that shows a level (the alarm
// list, the site view, the limit lines of the profile, the web view), so that a colour means
// the same level wherever an operator meets it. Alert amber, alarm orange, action red; silence
// (no data, offline) grey. Data curves keep clear of all four.
enum class Tone : quint8 { Silence, Alert, Alarm, Action };
inline constexpr int kToneCount = 4;

// 0xRRGGBB. Strong: lines and text on white. Pale: the background of a cell with dark text.
struct ToneColours {
    quint32 strong;
    quint32 pale;
};

constexpr ToneColours toneColours(Tone tone)
{
    switch (tone) {
    case Tone::Alert:
        return {0xe0a000, 0xffe7a0};
    case Tone::Alarm:
        return {0xf06c00, 0xffc894};
    case Tone::Action:
        return {0xd01818, 0xffa4a4};
    case Tone::Silence:
        break;
    }
    return {0x7a7a7a, 0xdadada};
}

constexpr Tone toneOf(Severity severity)
{
    switch (severity) {
    case Severity::Alert:
        return Tone::Alert;
    case Severity::Alarm:
        return Tone::Alarm;
    case Severity::Action:
        break;
    }
    return Tone::Action;
}

// The tone of a level in force by its rank (AlarmLevel::rank): a limit by its severity, any
// other kind (no data, offline) silence. Nothing for rank 0: no alarm.
constexpr std::optional<Tone> toneOfRank(int rank)
{
    if (rank <= 0)
        return std::nullopt;
    if (rank < kLimitRank)
        return Tone::Silence;
    return toneOf(Severity(std::min(rank - kLimitRank, kSeverityCount - 1)));
}

} // namespace kelvor::alarms
