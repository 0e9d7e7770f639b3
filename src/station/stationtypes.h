#pragma once
// The few types that the station and everything that hears it share: who a DTU is, what state
// the site judges it in, and the report it sent. Consumers include this, never each other.

#include "measurement/receivedreport.h"

#include <QString>
#include <QtGlobal>

namespace kelvor {

// What the site knows of a DTU. Online: a connection bears its name and something came from
// it within the quiet limit. Quiet: a connection bears its name but nothing came for longer.
// Offline: no connection bears its name.
enum class DtuState : quint8 { Online, Quiet, Offline };

// "online", "quiet", "offline": the words the table, the log, MQTT and the metrics use.
inline QString dtuStateName(DtuState state)
{
    switch (state) {
    case DtuState::Online:
        return QStringLiteral("online");
    case DtuState::Quiet:
        return QStringLiteral("quiet");
    case DtuState::Offline:
        break;
    }
    return QStringLiteral("offline");
}

// The station numbers its connections; a number is never used twice in a run, 0 is none.
using ConnectionId = quint64;

// Nothing for this long makes a connected DTU quiet, unless --quiet-after says otherwise.
inline constexpr qint64 kDefaultQuietMs = 30 * 60 * 1000;

// A DTU the history store knew before this run, with its last report (UTC ms, 0 for none).
struct KnownDtu {
    QString name;
    qint64 lastReportMs = 0;
};

} // namespace kelvor
