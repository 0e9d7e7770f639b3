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

} // namespace paramfile

// The 74 lines of a parameter set, each followed by LF.
QString FormatParameterText(const CollectorParameters& params);

// Fills every field but sensorTotal from a parameter file's text (lines ending in CR LF).
// False, with the parameters untouched, when the text holds no "KM_DTU_PARAMETER".
bool ParseParameterText(const QString& text, CollectorParameters& params);

} // namespace kelvor
