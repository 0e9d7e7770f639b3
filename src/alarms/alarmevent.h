#pragma once

#include "analysis/profile.h"

#include <QMetaType>
#include <QString>
#include <QtGlobal>

#include <array>
#include <compare>
#include <optional>

namespace kelvor::alarms {

using analysis::Borehole;

// What a limit of alarms.json watches: |cumulative X|, |cumulative Y|, the resultant, or the
// rate at which a sensor's cumulative displacement moves. None: an alarm of another kind.
enum class Quantity : quint8 { CumX, CumY, Resultant, Rate, None };
inline constexpr int kQuantityCount = 4; // the quantities that have limits

// How serious a limit is: the three limits of a quantity, lowest first.
enum class Severity : quint8 { Alert, Alarm, Action };
inline constexpr int kSeverityCount = 3;

// NotifyFailed is the journal's alone: the alarm program could not be run for an event (it
// could not start, or was killed at its time-out, every time it was tried).
enum class EventKind : quint8 { Raise, Clear, Ack, NotifyFailed };
inline constexpr int kEventKindCount = 4;

// The words of the alarm file, the journal, the notification program's environment and the
// metrics: "cum_x", "alert", "raise", "notify-failed"… Empty for Quantity::None.
QString quantityName(Quantity q);
QString severityName(Severity severity);
QString eventName(EventKind kind);
std::optional<Quantity> quantityFromName(const QString& name);
std::optional<Severity> severityFromName(const QString& name);
std::optional<EventKind> eventFromName(const QString& name);

// The kinds of the limits of alarms.json: "limit" (cumulative X, Y, resultant) and "rate".
// Every other kind is named by the rule that raises it ("no-data", "offline").
QString limitKind();
QString rateKind();

// One alarm, as it is looked up without copying a key: a borehole's alarm of one kind; for a
// limit, of one quantity and severity.
struct AlarmKeyRef {
    const Borehole& borehole;
    Quantity quantity;
    const QString& kind;
    std::optional<Severity> severity;

    // By borehole, quantity, kind and severity: a borehole's alarms lie together, its limits
    // quantity by quantity from alert to action, the other kinds after them.
    friend std::strong_ordering operator<=>(const AlarmKeyRef& a, const AlarmKeyRef& b)
    {
        if (auto c = a.borehole <=> b.borehole; c != 0)
            return c;
        if (a.quantity != b.quantity)
            return a.quantity <=> b.quantity;
        if (const int c = a.kind.compare(b.kind); c != 0)
            return c <=> 0;
        return a.severity <=> b.severity;
    }
};

// One alarm: a borehole's alarm of one kind; for a limit, of one quantity and severity.
struct AlarmKey {
    Borehole borehole;
    Quantity quantity = Quantity::None;
    QString kind;
    std::optional<Severity> severity; // limits only

    // A limit of alarms.json: of the rate kind for the rate, of the limit kind otherwise.
    static AlarmKey limit(const Borehole& borehole, Quantity quantity, Severity severity);
    // An alarm of a kind without quantity or severity.
    static AlarmKey of(const Borehole& borehole, const QString& kind);

    AlarmKeyRef ref() const { return {borehole, quantity, kind, severity}; }
    friend bool operator==(const AlarmKey&, const AlarmKey&) = default;
    friend std::strong_ordering operator<=>(const AlarmKey& a, const AlarmKey& b) { return a.ref() <=> b.ref(); }
    friend std::strong_ordering operator<=>(const AlarmKey& a, const AlarmKeyRef& b) { return a.ref() <=> b; }
};

// The word of an alarm's level in the journal, the notification program's environment, MQTT,
// the metrics and the list: the severity of a limit ("alert", "alarm", "action"), else the
// kind ("no-data", "offline").
QString levelName(const AlarmKey& key);
// The alarm the journal's words name: a severity is a limit of the quantity; any other word a
// kind. Nothing for a severity without a quantity that has limits.
std::optional<AlarmKey> keyFromNames(const Borehole& borehole, const QString& quantity, const QString& level);

// How serious the worst alarm in force of a borehole (or of the boreholes a DTU carries) is,
// for the site view's alarm column: its level's word and its rank, higher more serious. Limits
// rank by severity from kLimitRank up; the other kinds rank below, because movement beyond a
// limit says something about the ground and silence only about the link.
struct AlarmLevel {
    QString name;
    int rank = 0;
    friend bool operator==(const AlarmLevel&, const AlarmLevel&) = default;
};
inline constexpr int kLimitRank = 3; // alert; alarm and action above it
inline int severityRank(Severity severity)
{
    return kLimitRank + int(severity);
}
// The more serious of two (either may be nothing); the first of two equally serious.
std::optional<AlarmLevel> moreSevere(const std::optional<AlarmLevel>& a, const std::optional<AlarmLevel>& b);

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
    quint64 alarmId = 0;                 // the raised alarm it belongs to: its raise's journal id
    // Raised on an estimated value (a failed or missing reading taken as its last known one):
    // its raise, and an acknowledgement of it. The raise's comment says which readings.
    bool estimated = false;
};

// The comment of a raise on an estimated value: "estimated value: sensor 9 from
// 2026-03-01T10:00:05+01:00, …", each reading that stands in and when it arrived.
QString estimatedRaiseComment(const analysis::Profile& profile);
// Whether a raise's comment (read back from the journal) says it was on an estimated value.
bool isEstimatedRaiseComment(const QString& comment);

// One line for the log: "raise alert of C12 P001: cum_x -5.123 mm at sensor 5 (4.000 m),
// limit 5.000 mm, DTU D1". Names from the network have their control characters spelled out.
QString eventText(const AlarmEvent& event);
// "mm", "mm/day" or "min": the unit of an event's value and limit.
QString unitOf(Quantity q);

} // namespace kelvor::alarms

Q_DECLARE_METATYPE(kelvor::alarms::AlarmEvent)
