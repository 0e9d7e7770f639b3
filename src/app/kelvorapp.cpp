/*
 * Runs the station on this application object with its window, through InitInstance.
 */
#include "kelvorapp.h"

#include "app/stationrun.h"

CKelvorApp::CKelvorApp(int& argc, char** argv)
    : QApplication(argc, argv)
{
}

int CKelvorApp::InitInstance(const kelvor::StationOptions& options)
{
    return kelvor::runStation(*this, options, true);
}
