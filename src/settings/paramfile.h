#pragma once

#include "parameters.h"

#include <QString>


namespace kelvor {

// Parameter files: 74 lines of 8-bit text with CR LF, "KM_DTU_PARAMETER" first. The reader
// is positional: key words after "=" and the numbers after "NO." are for people.
namespace paramfile {

inline constexpr char kMarker[] = "KM_DTU_PARAMETER";
inline constexpr char kDefaultFileName[] = "DTU_PARAMETER.ini";

// What a new default file holds, each line followed by LF.
QString defaultText();

// The default file's text (lines ending in CR LF), read every time the settings dialog
// opens. A file that is missing, cannot be read or is not a parameter file is written anew
// with the defaults first.
QString loadDefault(const QString& path);

// Writes a parameter set to a file. False, with the reason in error, when a value holds a
// character the file's one byte per character cannot store (a name a collector reported in
// Chinese would read back as other characters) or the file cannot be written.
bool save(const QString& path, const CollectorParameters& params, QString* error);

} // namespace paramfile

// The 74 lines of a parameter set, each followed by LF.
QString FormatParameterText(const CollectorParameters& params);

// Fills every field but sensorTotal from a parameter file's text (lines ending in CR LF).
// False, with the parameters untouched, when the text holds no "KM_DTU_PARAMETER".
bool ParseParameterText(const QString& text, CollectorParameters& params);

} // namespace kelvor
