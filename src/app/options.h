#pragma once

#include <QString>
#include <QStringList>

#include "alarms/options.h"
#include "forward/mqttconfig.h"
#include "metrics/metricsaddress.h"
#include "platform/commandline.h"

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
    QString station;       // --station, else the host name
    QString dataDirectory; // absolute: --data-dir, or the default folder
    QString historyPath;   // empty: Sensor_data/history.sqlite in the data folder
    bool history = true;
    std::optional<qint64> quietAfterMs;
    std::optional<MetricsAddress> metrics;
    std::optional<ListenAddress> web; // --web
    QString webCertificate;           // --web-cert and --web-key: HTTPS
    QString webKey;
    alarms::AlarmOptions alarms;
    std::optional<MqttConfig> mqtt;
    QStringList warnings; // usable, but the operator should read them
};

// The station's options in one table: what it reads, what --help prints.
void addStationOptions(CommandLine& line);

// Reads the words after the program name with a table made by addStationOptions, and checks
// their values. Run fills options; on Help, HelpAll, Version and Bad, line.answer() prints and
// gives the exit status. It reads files that options name but starts nothing, so it runs
// before the single-instance check: --help and a bad option answer while another station runs.
CommandLine::Result readStationOptions(CommandLine& line, const QStringList& words, StationOptions* options);

// Prints "kelvor: <text>" to standard error.
void printError(const QString& text);

} // namespace kelvor
