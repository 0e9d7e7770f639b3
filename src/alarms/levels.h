#pragma once

#include "alarmevent.h"

#include <QByteArray>
#include <QString>

#include <array>
#include <optional>
#include <vector>

namespace kelvor::alarms {

inline constexpr int kDefaultConsecutive = 2;
inline constexpr double kDefaultDeadband = 0.1;
inline constexpr double kDefaultRateWindowHours = 24;
inline constexpr qint64 kMsPerMinute = 60'000;
inline constexpr qint64 kMsPerHour = 3'600'000;

// Alert, alarm and action limits of one quantity; any may be absent.
using Limits = std::array<std::optional<double>, kSeverityCount>;

// The levels of one borehole as alarms.json holds them.
struct BoreholeLevels {
    Borehole borehole;
    analysis::ChainOptions chain;          // "fixed", "reverse"
    std::optional<qint64> baseMs;          // "base"; nothing: the stored base, else the initial reading
    int firstSensor = 1;                   // "sensors": the first and last sensor judged
    int lastSensor = kMaxSensors;
    int consecutive = kDefaultConsecutive; // reports in a row that raise or clear a level
    double deadband = kDefaultDeadband;    // a fraction of each limit
    double rateWindowHours = kDefaultRateWindowHours;
    std::optional<double> expectedIntervalMinutes; // nothing: the station's default
    std::array<Limits, kQuantityCount> limits;     // mm; mm/day for the rate

    std::optional<double> limit(Quantity q, Severity severity) const
    {
        return limits[size_t(q)][size_t(severity)];
    }
    bool hasLimits(Quantity q) const;
    bool hasAnyLimit() const;
    bool judges(int sensor) const { return sensor >= firstSensor && sensor <= lastSensor; }
    qint64 rateWindowMs() const { return qint64(rateWindowHours * double(kMsPerHour)); }

    // Every member: a borehole whose levels compare equal keeps its counts, base and rates.
    friend bool operator==(const BoreholeLevels&, const BoreholeLevels&) = default;
};

struct LevelsFile {
    std::vector<BoreholeLevels> boreholes;
    friend bool operator==(const LevelsFile&, const LevelsFile&) = default;
};

// What is wrong with a borehole's values: the key at fault as the file names it ("sensors",
// "levels.cum_x", "collector"…) and the reason in the operator's words. The file reader and
// the levels editor judge with the same rules.
struct LevelsProblem {
    QString field;
    QString reason;
};
std::optional<LevelsProblem> checkBorehole(const BoreholeLevels& levels);

// The first borehole of a file that is at fault (checkBorehole, or a borehole that stands
// twice) and why.
struct LevelsFileProblem {
    size_t index = 0;
    LevelsProblem problem;
    QString text(const LevelsFile& levels) const; // "borehole C12 P001: …"
};
std::optional<LevelsFileProblem> checkLevels(const LevelsFile& levels);

// Why a file was refused: the line (0 when it is not about a line) and the reason.
struct LevelsError {
    int line = 0;
    QString reason;
    QString text() const;
};

// Reads alarms.json text: only the keys the file knows, each of its type, values within
// their ranges, limits ascending (alert ≤ alarm ≤ action), each borehole once.
std::optional<LevelsFile> parseLevels(const QByteArray& text, LevelsError* error = nullptr);
// The file's text: every key written out, so that it reads back equal; UTF-8, LF.
QByteArray levelsJson(const LevelsFile& levels);

// Numbers as the file writes them: the shortest text that reads back as the same number.
QString numberText(double value);
// A number typed by the operator: with a decimal point (or the locale's decimal sign); nothing
// when the text is not a finite number.
std::optional<double> readNumber(const QString& text);

// alarms.json in the data folder, beside DTU_PARAMETER.ini.
QString defaultLevelsPath(const QString& dataDirectory);

// The largest file of levels read: some 2,300 boreholes written out in full with every limit,
// or 9,000 with a limit or two each, parsed in a fraction of a second. A larger file is
// refused unread, whatever it holds.
inline constexpr qint64 kMaxLevelsFileBytes = 1024 * 1024;

// What reading the file gave.
struct LevelsRead {
    std::optional<QByteArray> text;   // what it holds; nothing when it is missing, unreadable or too large
    bool missing = false;             // no file: it holds no levels
    std::optional<LevelsFile> levels; // nothing: refused, for the reason in error
    LevelsError error;
};
// Reads and parses the file. It touches nothing but the file and its result, so it may run on
// any thread.
LevelsRead readLevels(const QString& path);
// Reads the file; a missing file holds no levels. Nothing, with the reason, when it cannot
// be read, is too large or is refused.
std::optional<LevelsFile> readLevelsFile(const QString& path, LevelsError* error = nullptr);
// Writes the file as a whole or not at all (a reader never sees half of it). False with the
// reason when it cannot be written, or when the levels do not pass checkLevels or would make
// a file too large to be read.
bool writeLevelsFile(const QString& path, const LevelsFile& levels, QString* error = nullptr);

} // namespace kelvor::alarms
