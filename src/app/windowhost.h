#pragma once

#include "analysis/profile.h"

#include <QObject>

#include <memory>

class CKelvorDlg;

namespace kelvor {

class SiteModel;
class StationServices;

// What the window adds to the station's services: the site table below the list (a row opens
// its borehole's profile), the services' status in the status bar (the alarm count opens the
// alarm list), and the profile, trend and alarm views in the Data Analyst menu. It only shows and hands the operator's actions to the services; every state
// it shows is the services'.
class WindowHost : public QObject {
    Q_OBJECT
public:
    // The host must outlive the window: destroy the window first (its views show the host's
    // site model).
    WindowHost(StationServices& services, CKelvorDlg& window);
    ~WindowHost() override;

    SiteModel& site() { return *m_site; }

private:
    void openAlarmList();
    void openAlarmLevels();
    void openAlarmProfile(const analysis::Borehole& borehole);
    // The profile of the borehole a DTU's row in the site view leads to.
    void openDtuProfile(const QString& dtu);
    void openProfile();
    void openTrend();
    bool ensureReadings();

    StationServices& m_services;
    CKelvorDlg& m_window;
    std::unique_ptr<SiteModel> m_site;
    struct Views;
    std::unique_ptr<Views> m_views;
};

} // namespace kelvor
