#include "kelvorapp.h"

#include "app/stationrun.h"

CKelvorApp::CKelvorApp(int& argc, char** argv)
    : QApplication(argc, argv)
{
}

int CKelvorApp::InitInstance()
{
    return kelvor::runStation(*this, true);
}
