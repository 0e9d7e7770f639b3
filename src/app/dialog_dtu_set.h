#pragma once

#include "ui/services.h"
#include "protocol/builders.h"
#include "protocol/dturequest.h"
#include "settings/parameters.h"
#include "settings/validation.h"

#include <QDialog>
#include <QString>

#include <memory>

class CKelvorDlg;
class QComboBox;
class QLineEdit;
namespace kelvor {
struct StationContext;
}

// The collector settings dialog: one channel of a collector's parameters in a grid of 32
// sensor rows, the channel and name fields, parameter files, and the command buttons.
// Modeless; Enter hides it, Esc or its close box destroy it.
class CDialog_DTU_SET : public QDialog {
    Q_OBJECT
public:
    enum : int {
        IDC_COLLECTOR_NAME = 1000,
        IDC_CHANNEL_NAME = 1001,
        IDC_SET_SENSORS = 1004,
        IDC_INTERVAL = 1005,
        IDC_TIME_SET = 1006,
        IDC_CHANNEL1 = 1049,
        IDC_CHANNEL2 = 1050,
        IDC_DTU = 1103,
        IDC_CLEAR_CHECKS = 1107,
        IDC_PARA_CHECK = 1108,
        IDC_RESET_GRID = 1109,
        IDC_READ_DATA = 1110,
        IDC_RTC_SET = 1111,
        IDC_READ_CONFIG = 1113,
        IDC_OLD_ADDRESS = 1114,
        IDC_NEW_ADDRESS = 1115,
        IDC_READ_ADDRESS = 1116,
        IDC_SET_ADDRESS = 1117,
        IDC_VOLTAGE = 1118,
        IDC_TEMPERATURE = 1119,
        IDC_READ_COLLECTOR = 1120,
        IDC_CALIBRATE = 1121,
        ID_PARAMETER_FILE_OPEN = 32776,
        ID_PARAMETER_FILE_SAVE = 32777,
    };
    // The nine buttons that send a command to the collector.
    static constexpr int kCommandButtons[] = {IDC_SET_SENSORS, IDC_TIME_SET, IDC_READ_DATA, IDC_READ_CONFIG,
                                              IDC_RTC_SET, IDC_READ_ADDRESS, IDC_SET_ADDRESS,
                                              IDC_READ_COLLECTOR, IDC_CALIBRATE};

    explicit CDialog_DTU_SET(CKelvorDlg* mainWindow);
    ~CDialog_DTU_SET() override;

    const kelvor::CollectorParameters& parameters() const { return m_params; }
    int selectedChannel() const; // from the radio buttons: 1 when "P001" is checked
    unsigned interval() const { return m_nInterval; }

    // Data exchange of the interval, collector-name and channel-name fields. Reading stops
    // at the first field that fails, after its prompt.
    bool UpdateData(bool saveAndValidate = true);

    // Showing the model.
    void ShowChannel(const kelvor::ChannelParameters& channel);
    void ShowSelectedChannel();

    // Buttons, field checks and menu commands.
    void OnChannel1Selected();
    void OnChannel2Selected();
    void OnClearChecks();
    void OnResetGrid();
    void OnIntervalKillFocus();
    void OnCollectorNameKillFocus();
    void OnChannelNameKillFocus();
    void OnParaCheck();
    void OnParameterFileOpen();
    void OnParameterFileSave();
    void OnOK();
    void OnCancel();

    // Validation of the grid and its commit into the model.
    bool ReadSensorGrid(kelvor::ChannelParameters& target);
    bool CommitToModel();

    // The nine commands: each posts its frame to the main window for the DTU chosen in the
    // DTU box and disables the command buttons until a response comes back.
    void OnSetSensors();
    void OnTimeSet();
    void OnRtcSet();
    void OnReadData();
    void OnReadConfig();
    void OnReadAddress();
    void OnSetAddress();
    void OnReadCollector();
    void OnCalibrate();
    void DisableCommandButtons();
    void EnableCommandButtons();

    // A response from the main window: a reply frame or a status.
    void OnDtuResponse(std::unique_ptr<kelvor::DtuRequest> response);
    bool ReadConfigReply(const QString& text);
    bool ReadValueReply(int code, const QString& text);

    // Parameter files.
    QString LoadDefaultParameterFile();
    bool ParseParameterText(const QString& text);
    QString defaultParameterPath() const;

protected:
    bool event(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    void buildWindow();
    // Posts a built command, or shows why its input was refused.
    void postCommand(const kelvor::CommandBuild& command, int firstInput = 0, int secondInput = 0);
    void setCommandButtonsEnabled(bool enabled);
    void OnInitDialog();
    void showMessage(const QString& text, kelvor::MessageIcon icon);
    void setCaptionPath(const QString& path);
    kelvor::SensorGrid gridRows() const;
    QLineEdit* edit(int id) const;

    CKelvorDlg* m_pMainDlg;
    const kelvor::StationContext& m_ctx;
    int m_nSelectedChannel = 1;
    kelvor::CollectorParameters m_params;
    QComboBox* m_comboDtu = nullptr;
    unsigned m_nInterval = 5;
    QString m_strCollectorName;
    QString m_strChannelName;
    bool m_inFieldCheck = false; // a check's message box must not start another check
    bool m_closing = false;      // closed: responses still queued for it are not shown
};
