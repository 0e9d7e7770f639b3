#pragma once

#include "analysis/profile.h"

#include <QString>
#include <QtGlobal>

#include <array>
#include <optional>

namespace kelvor::alarms {

using analysis::Borehole;

// What a level watches: |cumulative X|, |cumulative Y|, the resultant, or the rate at which
// a sensor's cumulative displacement moves. None belongs to the silence alarms.
enum class Quantity : quint8 { CumX, CumY, Resultant, Rate, None };
inline constexpr int kQuantityCount = 4; // the quantities that have limits

// The three limits of a quantity, lowest first, then the two silence alarms.
enum class Level : quint8 { Alert, Alarm, Action, NoData, Offline };
inline constexpr int kLimitCount = 3;
inline constexpr int kLevelCount = 5;

enum class EventKind : quint8 { Raise, Clear, Ack };
inline constexpr int kEventKindCount = 3;

// The words of the alarm file, the journal, the notification program's environment and the
// metrics: "cum_x", "alert", "no-data", "raise"… Empty for Quantity::None.
QString quantityName(Quantity q);
QString levelName(Level level);
QString eventName(EventKind kind);
std::optional<Quantity> quantityFromName(const QString& name);
std::optional<Level> levelFromName(const QString& name);
std::optional<EventKind> eventFromName(const QString& name);

// How serious a level is for a borehole's state: action > alarm > alert > offline > no data.
// Movement beyond a limit says something about the ground; silence only about the link.
int severity(Level level);
// The more serious of two (either may be nothing).
std::optional<Level> moreSevere(std::optional<Level> a, std::optional<Level> b);

// One alarm: a level of a quantity of a borehole (silence alarms have Quantity::None).
struct AlarmKey {
    Borehole borehole;
    Quantity quantity = Quantity::None;
    Level level = Level::Alert;
    friend bool operator==(const AlarmKey&, const AlarmKey&) = default;
    friend auto operator<=>(const AlarmKey& a, const AlarmKey& b)
    {
        if (auto c = a.borehole <=> b.borehole; c != 0)
            return c;
        if (a.quantity != b.quantity)
            return a.quantity <=> b.quantity;
        return a.level <=> b.level;
    }
};

// A raise, clear or acknowledgement: what the journal keeps, the notification program is
// told and the list shows.
struct AlarmEvent {
    qint64 timeMs = 0; // UTC ms: the report's arrival for level events, the clock otherwise
    EventKind kind = EventKind::Raise;
    AlarmKey key{};
    QString dtu{};                       // the DTU that last carried the borehole's reports
    int sensor = 0;                      // 0: none (silence alarms)
    double depthM = analysis::kUnknown;  // where the value is drawn on the profile
    double value = analysis::kUnknown;   // mm, mm/day; minutes of silence for no-data/offline
    double limit = analysis::kUnknown;   // the limit it was judged against (minutes for silence)
    QString operatorName{};              // acknowledgements only
    QString comment{};                   // acknowledgements; why a clear came without a report
    quint64 alarmId = 0;                 // this run's number of the raised alarm the event belongs to
};

// One line for the log: "raise alert of C12 P001: cum_x -5.123 mm at sensor 5 (4.000 m),
// limit 5.000 mm, DTU D1". Names from the network have their control characters spelled out.
QString eventText(const AlarmEvent& event);
// "mm", "mm/day" or "min": the unit of an event's value and limit.
QString unitOf(Quantity q);

} // namespace kelvor::alarms
