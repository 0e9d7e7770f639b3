#include "kelvorapp.h"

#include "kelvordlg.h"
#include "platform/singleinstance.h"

#include <sys/resource.h>

namespace {

// Every DTU holds a descriptor: take all that the system allows this process.
void raiseOpenFileLimit()
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

} // namespace

CKelvorApp::CKelvorApp(int& argc, char** argv)
    : QApplication(argc, argv)
{
}

int CKelvorApp::InitInstance()
{
    kelvor::SingleInstanceGuard guard(QString::fromLatin1(kInstanceName));
    if (!guard.tryAcquire())
        return 0; // another station runs: leave silently

    raiseOpenFileLimit();

    CKelvorDlg dialog;
    dialog.exec();
    return 0;
}
