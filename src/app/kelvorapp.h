#pragma once

#include <QApplication>

namespace kelvor {
struct StationOptions;
}

// The application: one station per user, running the main window until it closes.
class CKelvorApp : public QApplication {
    Q_OBJECT
public:
    CKelvorApp(int& argc, char** argv);
    // Starts the station as the options ask and returns the process exit code.
    int InitInstance(const kelvor::StationOptions& options);

    // The single-instance name, which is also the main window's caption.
    static constexpr const char* kInstanceName = "QRM-TL600";
};
