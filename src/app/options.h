#pragma once

#include <QString>
#include <QStringList>

#include "alarms/options.h"
#include "forward/mqttconfig.h"
#include "metrics/metricsaddress.h"

#include <optional>

namespace kelvor {

// What the station's command line asks for. Without options the station starts exactly as
// the operator knows it; the options make an unattended start (and a service) possible.
struct StationOptions {
    bool headless = false;
    int port = 8000;
    bool portGiven = false;
    bool open = false;
    bool autosave = false;
    bool log = false;
    int keepAliveSeconds = 60;
    QString dataDirectory; // absolute: --data-dir, or the default folder
    QString historyPath;   // empty: Sensor_data/history.sqlite in the data folder
    bool history = true;
    std::optional<qint64> quietAfterMs;
    std::optional<MetricsAddress> metrics;
    alarms::AlarmOptions alarms;
    std::optional<MqttConfig> mqtt;
    QStringList warnings; // usable, but the operator should read them
};

// Reads the command line (arguments()[0] is the program). Prints the help and exits 0 for
// --help, --version; prints the reason and exits 2 for a bad option.
StationOptions readStationOptions(const QStringList& arguments);

// The data folder that --data-dir names (absolute), or the default one without it; nothing
// when the option was given empty.
std::optional<QString> dataDirectoryFrom(const std::optional<QString>& given);

// Prints "kelvor: <text>" to standard error.
void printError(const QString& text);

} // namespace kelvor
