#pragma once

#include "protocol/builders.h"
#include "protocol/dturequest.h"
#include "settings/parameters.h"
#include "settings/validation.h"
#include "ui/messageicon.h"
#include "ui/services.h"

#include <QDialog>
#include <QString>

#include <array>

class QCheckBox;
class QComboBox;
class QLineEdit;
class QPushButton;
class QRadioButton;

namespace kelvor {
class Station;
}

// The collector settings dialog: one channel of a collector's parameters in a grid of 32
// sensor rows, the channel and name fields, parameter files, and the command buttons.
// Modeless; Enter hides it, Esc or its close box destroy it. Commands go to the station;
// their outcomes come back from it.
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

    CDialog_DTU_SET(QWidget* parent, kelvor::Station& station, const kelvor::DesktopServices& desktop);
    ~CDialog_DTU_SET() override;

    const kelvor::CollectorParameters& parameters() const { return m_params; }
    int selectedChannel() const; // from the radio buttons: 1 when "P001" is checked
    unsigned interval() const;   // the interval field as a number

    // Data exchange: checks the interval field (1 to 1000). Fails after its prompt.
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

    // The nine commands: each sends its frame through the station to the DTU chosen in the
    // DTU box and disables the command buttons until the outcome comes back.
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

    // The outcome of a command: a reply frame or a status.
    void OnDtuResponse(const kelvor::DtuRequest& response);
    bool ReadConfigReply(const QString& text);
    bool ReadValueReply(int code, const QString& text);

    // Parameter files.
    bool ParseParameterText(const QString& text);
    QString defaultParameterPath() const;

signals:
    // Esc or the close box: the dialog goes.
    void closing();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    void buildWindow();
    // Sends a built command, or shows why its input was refused and goes to that input.
    void sendCommand(const kelvor::CommandBuild& command, QLineEdit* firstInput = nullptr,
                     QLineEdit* secondInput = nullptr);
    void setCommandButtonsEnabled(bool enabled);
    void OnInitDialog();
    void showMessage(const QString& text, kelvor::MessageIcon icon);
    void setCaptionPath(const QString& path);
    kelvor::SensorGrid gridRows() const;

    kelvor::Station& m_station;
    const kelvor::DesktopServices& m_desktop;
    int m_nSelectedChannel = 1;
    // The one copy of the parameters; the fields hold only what is being edited.
    kelvor::CollectorParameters m_params;

    QComboBox* m_comboDtu = nullptr;
    QLineEdit* m_editCollectorName = nullptr;
    QLineEdit* m_editChannelName = nullptr;
    QLineEdit* m_editInterval = nullptr;
    QLineEdit* m_editOldAddress = nullptr;
    QLineEdit* m_editNewAddress = nullptr;
    QLineEdit* m_editVoltage = nullptr;
    QLineEdit* m_editTemperature = nullptr;
    QRadioButton* m_radioChannel[2] = {};
    std::array<QCheckBox*, kelvor::kSensorsPerChannel> m_checks{};
    std::array<QLineEdit*, kelvor::kSensorsPerChannel> m_addresses{};
    std::array<QLineEdit*, kelvor::kSensorsPerChannel> m_lengths{};
    std::array<QPushButton*, std::size(kCommandButtons)> m_commandButtons{};

    bool m_inFieldCheck = false; // a check's message box must not start another check
    bool m_closing = false;      // closed: outcomes still queued for it are not shown
};
