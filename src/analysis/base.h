#pragma once

#include "readingsource.h"

#include <QObject>
#include <QString>

#include <map>
#include <optional>

namespace kelvor::analysis {

// One base per borehole, the same in every view, the alarms and the command line. The base in
// force is, in this order: the borehole's "base" in alarms.json; else a base stored in the
// history (set from a window or `kelvor base set`); else the borehole's initial reading, its
// first report in which every sensor's own reading is known.
enum class BaseOrigin { LevelsFile, Stored, Initial };

// "alarms.json", "stored", "initial": the words of `kelvor base show` and the journal.
QString baseOriginName(BaseOrigin origin);

// What the station's files say of a borehole before any reading is looked at.
struct BoreholeSetup {
    std::optional<qint64> levelsBaseMs;  // alarms.json's "base"
    std::optional<qint64> storedBaseMs;  // a base stored in the history
    std::optional<ChainOptions> chain;   // alarms.json's "fixed" and "reverse"
    friend bool operator==(const BoreholeSetup&, const BoreholeSetup&) = default;
};

// Whether every sensor of the report has a reading of its own (none failed): what an initial
// reading needs.
bool everyReadingKnown(const ReceivedReport& report);

struct BaseInForce {
    BaseOrigin origin = BaseOrigin::Initial;
    // The time that names the base: alarms.json's or the stored one; nothing for the initial
    // reading, which no time names.
    std::optional<qint64> namedMs;
    // The base reading: the report in force at namedMs, or the initial reading. Nothing when
    // there is none (yet): no report at or before namedMs, or none with every sensor known.
    std::optional<ReceivedReport> report;
};

// The base in force of a borehole: the one rule every view, the alarms and the command line
// take it from. initialFromMs: where the search for the initial reading starts, for a caller
// that knows no earlier report qualifies.
BaseInForce baseInForce(const ReadingSource& source, const Borehole& borehole, const BoreholeSetup& setup,
                        qint64 initialFromMs = kEarliest);

// The base reading's arrival in local time with its offset, to the millisecond when it has any
// (so that it reads back as --at or --base to the same report); empty when there is none.
QString baseTimeText(const BaseInForce& base);
// "2026-03-01T10:00:05+01:00 (stored)", or "none (initial)": how the journal names a base.
QString baseText(const BaseInForce& base);

// baseInForce() for a view that asks with every redraw: kept while the borehole and its setup
// stay. A base not found (yet) is looked for again; an initial reading only among the reports
// that came since the last look, so a borehole whose every report has a failed sensor costs a
// look at the new reports, not a read of its whole history.
class BaseLookup {
public:
    const BaseInForce& get(const ReadingSource& source, const Borehole& borehole, const BoreholeSetup& setup);
    void forget() { m_valid = false; }

private:
    bool m_valid = false;
    Borehole m_borehole;
    BoreholeSetup m_setup;
    BaseInForce m_base;
    qint64 m_searchedTo = kEarliest; // no report up to here is an initial reading
};

// Where the station keeps what decides each borehole's base and chain: alarms.json's entries
// and the stored bases. The station, the command line and tests each have their own.
class BaseKeeper : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    virtual BoreholeSetup setupOf(const Borehole& borehole) const = 0;
    // Stores baseMs (the arrival of the report to take) as the borehole's base, or with nothing
    // clears the stored base; the operator is named in the journal. False with the reason
    // when it cannot be stored.
    virtual bool storeBase(const Borehole& borehole, std::optional<qint64> baseMs, const QString& operatorName,
                           QString* error) = 0;

signals:
    // What decides the borehole's base or chain changed: alarms.json, or a stored base (set
    // here or by another process).
    void setupChanged(const kelvor::analysis::Borehole& borehole);
};

// Setups held in memory: for tests, and for views without a station.
class MemoryBaseKeeper : public BaseKeeper {
    Q_OBJECT
public:
    using BaseKeeper::BaseKeeper;

    void setSetup(const Borehole& borehole, const BoreholeSetup& setup);
    BoreholeSetup setupOf(const Borehole& borehole) const override;
    bool storeBase(const Borehole& borehole, std::optional<qint64> baseMs, const QString& operatorName,
                   QString* error) override;
    // Who stored or cleared a base last.
    QString lastOperator() const { return m_lastOperator; }

private:
    std::map<Borehole, BoreholeSetup> m_setups;
    QString m_lastOperator;
};

} // namespace kelvor::analysis

Q_DECLARE_METATYPE(kelvor::analysis::Borehole)
