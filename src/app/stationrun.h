#pragma once

#include <QCoreApplication>

namespace kelvor {

struct ServicesConfig;
struct StationOptions;

// What the command line asks of the station's services.
ServicesConfig servicesConfig(const StationOptions& options);

// Runs the station until it is told to end: with the main window (under a QApplication,
// ending when the window closes) or headless (under a QCoreApplication: no display, no
// platform plugin, no window). Reads the command line; returns the process exit code.
int runStation(QCoreApplication& app, bool withWindow);

// Whether the command line asks for the headless service.
bool wantsHeadless(int argc, char** argv);
// Whether it asks only for the help or the version.
bool wantsTextOnly(int argc, char** argv);

} // namespace kelvor
