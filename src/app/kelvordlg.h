#pragma once

#include "measurement/listrow.h"
#include "ui/messageicon.h"
#include "ui/services.h"

#include <QDialog>
#include <QPointer>
#include <QString>

#include <array>

class QCheckBox;
class QLabel;
class QLineEdit;
class QMenu;
class QMenuBar;
class QPushButton;
class QSplitter;
class QStatusBar;
class QTableView;
class CDialog_DTU_SET;

namespace kelvor {
class Station;
}

// The station's main window: the port and the server button, the two status fields, the
// measurement list, "Autosave", "Clear" and the menu. It shows the station and forwards the
// operator's actions to it; the station holds the server, the list and the files.
class CKelvorDlg : public QDialog {
    Q_OBJECT
public:
    // Control and command identifiers of the window.
    enum : int {
        IDC_PORT = 1000,
        IDC_CONNECTION_TOTAL = 1001,
        IDC_OPEN_CLOSE = 1002,
        IDC_CURRENT_DTU = 1003,
        IDC_LIST = 1005,
        IDC_AUTOSAVE = 1016,
        IDC_CLEAR = 1024,
        ID_FILE_OPEN = 32771,
        ID_FILE_SAVE = 32772,
        ID_COLLECTOR_PARAMETER = 32773,
        IDM_ABOUTBOX = 0x0010,
    };

    explicit CKelvorDlg(kelvor::Station& station, kelvor::DesktopServices desktop = {}, QWidget* parent = nullptr);
    ~CKelvorDlg() override;

    kelvor::Station& station() { return m_station; }
    const kelvor::DesktopServices& desktop() const { return m_desktop; }

    // Where more of the station shows: views that share the list's place (below it), the
    // status bar, and the Data Analyst menu.
    void addBelowList(QWidget* view);
    QStatusBar* statusBar() const { return m_statusBar; }
    QMenu* dataAnalystMenu() const { return m_dataAnalyst; }

    // Data exchange between the port box and m_nPort. Reading fails, after the prompt,
    // when the box does not hold an integer; m_nPort then keeps its value.
    bool UpdateData(bool saveAndValidate = true);

    // Main window commands.
    void OnSysCommand(int command);
    void OnOpenCloseServer();
    void OnClearList();
    void OnCollectorParameter();
    void OnFileSave();
    void OnFileOpen();
    // The settings dialog while it exists.
    CDialog_DTU_SET* settingsDialog() const;

    // An unattended start: the port box's text and the Autosave box.
    void setPortText(const QString& text);
    void setAutosave(bool on);

    // Column widths of the list for a client area of the given width: ten columns that
    // fill it, w = width / 10.
    static std::array<int, kelvor::kListColumns> columnWidths(int clientWidth);
    void applyColumnWidths();

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    void buildWindow();
    void bindStation();
    void OnInitDialog();
    void showConnectionTotal();
    void showCurrentDtu(const QString& name);
    void showAutosaveWarning(const QString& warning);
    void showMessage(const QString& text, kelvor::MessageIcon icon);

    kelvor::Station& m_station;
    kelvor::DesktopServices m_desktop;

    QMenuBar* m_menuBar = nullptr;
    QMenu* m_dataAnalyst = nullptr;
    QLineEdit* m_editPort = nullptr;
    QPushButton* m_btnOpenClose = nullptr;
    QSplitter* m_splitter = nullptr;
    QTableView* m_list = nullptr;
    QStatusBar* m_statusBar = nullptr;
    QCheckBox* m_checkAutosave = nullptr;
    QPushButton* m_btnClear = nullptr;
    QLineEdit* m_editConnectionTotal = nullptr;
    QLineEdit* m_editCurrentDtu = nullptr;
    QLabel* m_labelAutosaveWarning = nullptr;
    QLabel* m_labelPortFailure = nullptr;
    QLabel* m_labelDataFolder = nullptr;

    int m_nPort = 0;
    // The settings dialog, created by Setting > Collector parameter.
    QPointer<CDialog_DTU_SET> m_pSettingsDlg;
};
