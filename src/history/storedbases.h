#pragma once

#include <QSqlDatabase>
#include <QString>
#include <QtGlobal>

#include <optional>

namespace kelvor {

// A borehole's base as the history stores it (table stored_base): the arrival of the report
// its displacements are taken against, when and by whom it was set.
struct StoredBase {
    QString collector;
    QString channel;
    qint64 baseMs = 0;
    qint64 setMs = 0;
    QString operatorName;
};

// Setting or clearing a stored base, with its line in the alarm journal: a "base-set" or
// "base-clear" event that stays in the journal (no program, no broker hears of it), and in
// the audit.
struct BaseChange {
    QString collector;
    QString channel;
    std::optional<qint64> baseMs; // nothing: cleared
    qint64 timeMs = 0;            // when
    QString operatorName;
    QString comment;              // the old and the new base
    QString address;              // where a web user set it from; empty at the station
};

// The journal's words for it.
QString baseChangeEvent(const BaseChange& change);

// Writes the change, its journal line and its audit entry on an open connection, inside the caller's
// transaction (the station's pass). False with the reason.
bool writeBaseChange(QSqlDatabase& db, const BaseChange& change, QString* error);

// Opens the history at path (a kelvor history; an older schema is brought forward), writes the
// change in a transaction of its own and closes: for a process beside the station, which
// waits up to busyTimeoutMs for the station's passes. False with the reason.
bool storeBaseChange(const QString& path, const BaseChange& change, QString* error, int busyTimeoutMs = 10000);

} // namespace kelvor
