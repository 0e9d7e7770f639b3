#pragma once

#include <QString>

namespace kelvor {

// `kelvor demo --data-dir D [--port P] [--headless]`: fills an empty folder with the
// demonstration site (90 days of history through its data files, and its alarm levels), or
// reuses one filled before, then runs the station on it (port 8001 unless told otherwise:
// a service may hold 8000) with the site's reporting DTUs played live by the dtu-sim beside
// the executable. Headless by itself where there is no display. Exit codes as the station's;
// 2 also for a folder that is neither empty nor a demonstration.
int runDemo(int argc, char** argv);

// Fills an empty folder with the demonstration site: the simulator (dtu-sim) writes 90 days
// of data files, the import takes them into the history, the alarm levels follow and a mark
// last. False with the reason when any step fails.
bool fillDemoFolder(const QString& folder, const QString& simulator, QString* error);

} // namespace kelvor
