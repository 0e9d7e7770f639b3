#pragma once

#include <QCoreApplication>

#include <functional>

namespace kelvor {

struct ServicesConfig;
struct StationOptions;

// What the command line asks of the station's services.
ServicesConfig servicesConfig(const StationOptions& options);

// Runs the station as the options (read before, see readStationOptions) ask until it is told
// to end: with the main window (under a QApplication, ending when the window closes) or
// headless (under a QCoreApplication: no display, no platform plugin, no window). Ends at once,
// with status 0, when another station runs. Returns the process exit code: 1 also when rows
// or reports that waited could not be written at the end and were lost. listening, when
// given, is called once the station listens (--open), before the window or the loop runs.
int runStation(QCoreApplication& app, const StationOptions& options, bool withWindow,
               const std::function<void()>& listening = {});

} // namespace kelvor
