#pragma once

#include <QString>

namespace kelvor {

// The folder that holds the running executable, without a trailing separator: the home
// of "Sensor_data" and of DTU_PARAMETER.ini.
QString GetModuleDirectory();

} // namespace kelvor
