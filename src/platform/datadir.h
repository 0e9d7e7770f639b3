#pragma once

#include <QString>

#include <optional>

namespace kelvor {

// Where the station keeps Sensor_data (data files, history) and DTU_PARAMETER.ini when no
// folder is given: beside the executable, as in a build folder; but an executable installed
// under /usr cannot write beside itself, so there the user's data folder is taken
// ($XDG_DATA_HOME/kelvor, normally ~/.local/share/kelvor).
QString defaultDataDirectory(const QString& moduleDirectory);

// The data folder that --data-dir names (absolute), or the default one without it; nothing
// when the option was given empty.
std::optional<QString> dataDirectoryFrom(const std::optional<QString>& given);

// Makes the folder (and its parents) when it is missing. False with the reason when it
// cannot be made or is not a folder.
bool ensureDirectory(const QString& path, QString* error = nullptr);

} // namespace kelvor
