#pragma once

#include "app/stationcontext.h"
#include "measurement/listmodel.h"
#include "measurement/report.h"
#include "platform/wirecodec.h"
#include "protocol/dturequest.h"
#include "server/frameassembler.h"

#include <QDialog>
#include <QElapsedTimer>
#include <QHash>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <array>
#include <list>
#include <memory>
#include <span>
#include <vector>

class QCheckBox;
class QLabel;
class QLineEdit;
class QMenuBar;
class QPushButton;
class QTableView;
class CDialog_DTU_SET;
class CServerSocket;

// One accepted DTU connection.
struct DtuConnection {
    std::unique_ptr<CServerSocket> socket;
    QString name = QStringLiteral("NO NAME");
    kelvor::FrameAssembler assembler;               // frames being cut from its stream
    kelvor::WireDecoder decoder;                    // characters cut by a read boundary
};

// The station's main window: the port and the server button, the two status fields, the
// measurement list, "Autosave", "Clear" and the menu. It owns the listening socket and the
// registry of DTU connections.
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

    explicit CKelvorDlg(kelvor::StationContext context = {}, QWidget* parent = nullptr);
    ~CKelvorDlg() override;

    const kelvor::StationContext& context() const { return m_ctx; }

    // Data exchange between the port box and m_nPort. Reading fails, after the prompt,
    // when the box does not hold an integer; m_nPort then keeps its value.
    bool UpdateData(bool saveAndValidate = true);

    // Main window commands.
    void OnSysCommand(int command);
    void OnClearList();
    void OnCollectorParameter();
    // The settings dialog while it exists; it tells the main window when it goes.
    CDialog_DTU_SET* settingsDialog() const;
    void settingsDialogClosed();

    // Server and connection registry.
    void OnOpenCloseServer();
    void AcceptDtu();
    void CloseDtu(CServerSocket* socket);
    bool RemoveDuplicateDtu(DtuConnection& connection);
    DtuConnection* findConnection(const CServerSocket* socket);
    DtuConnection* findConnectionByName(const QString& name);
    int connectionCount() const { return static_cast<int>(m_connections.size()); }
    QStringList connectionNames() const;
    bool isServerOpen() const { return m_bServerOpen; }
    // Opens the server as "Open" does, for an unattended start: what would have been shown
    // in a message box is returned in failure instead.
    bool openServerUnattended(QString* failure);
    void setPortText(const QString& text);
    void setAutosave(bool on);
    quint16 listeningPort() const;

    // Inbound bytes of a connection.
    // Whether a readable connection may read now. One pass of the event loop reads for at
    // most kReadPassMs; connections beyond that are paused and read in the next pass, so a
    // flood from a thousand DTUs cannot keep the window from repainting and the timers from
    // running.
    bool mayRead(CServerSocket* socket);
    static constexpr int kReadPassMs = 20;
    void ReceiveDtu(CServerSocket* socket);
    void DispatchDtuText(DtuConnection& connection, const QString& text);

    // Commands to DTUs and their outcome. Responses go to the receiver (the settings
    // dialog while it exists); without one they are discarded.
    bool OnDtuRequest(std::unique_ptr<kelvor::DtuRequest> request);
    void OnTimer(int timerId);
    void setResponseReceiver(QObject* receiver) { m_pResponseReceiver = receiver; }
    bool isWaitingForReply() const { return m_replyTimer.isActive(); }
    static constexpr int kReplyTimer = 1;

    // Measurement reports: the list, its data files and report text files.
    // A completed frame that holds "000 = CMD": decoded and shown.
    bool OnMeasurementReport(const QString& frame); // true when its rows were shown
    void ShowReportRows();
    void AutosaveReportRows(std::span<const kelvor::ListRow> reportRows);
    void OnFileSave();
    void OnFileOpen();
    QString GetModuleDirectory() const { return m_ctx.moduleDirectory; }
    QString autosavePath() const;
    // The warning shown while autosaving fails; empty while it works.
    QString autosaveWarning() const;
    const kelvor::MeasurementReport& currentReport() const { return m_report; }
    kelvor::MeasurementListModel* listModel() const { return m_model; }
    static constexpr int kListRowLimit = 20000;

    // Column widths of the list for a client area of the given width: ten columns that
    // fill it, w = width / 10.
    static std::array<int, kelvor::kListColumns> columnWidths(int clientWidth);
    void applyColumnWidths();

    static constexpr int kListenBacklog = 5;
    static constexpr int kChunkSize = 2048;

protected:
    bool event(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    void buildWindow();
    void OnInitDialog();
    void showConnectionTotal();
    void showCurrentDtu(const QString& name);
    void destroyConnection(std::list<DtuConnection>::iterator it);
    void showMessage(const QString& text, kelvor::MessageIcon icon);
    // One line for the log; the line is only built when the station logs.
    template <typename MakeLine>
    void logEvent(MakeLine&& makeLine) const
    {
        if (m_ctx.log)
            m_ctx.log(makeLine());
    }
    // A name as the log shows it: control characters spelled out.
    static QString printable(const QString& text);
    void postResponse(int status, const QString& text = QString());
    void endReadPass();

    kelvor::StationContext m_ctx;

    QMenuBar* m_menuBar = nullptr;
    QLineEdit* m_editPort = nullptr;
    QPushButton* m_btnOpenClose = nullptr;
    QTableView* m_list = nullptr;
    kelvor::MeasurementListModel* m_model = nullptr;
    QCheckBox* m_checkAutosave = nullptr;
    QPushButton* m_btnClear = nullptr;
    QLineEdit* m_editConnectionTotal = nullptr;
    QLineEdit* m_editCurrentDtu = nullptr;
    QLabel* m_labelAutosaveWarning = nullptr;

    // Server state.
    std::unique_ptr<CServerSocket> m_pListenSocket;
    bool m_bServerOpen = false;
    std::list<DtuConnection> m_connections;
    QHash<const CServerSocket*, std::list<DtuConnection>::iterator> m_connectionBySocket;
    int m_nPort = 0;

    // Measurements.
    kelvor::MeasurementReport m_report;
    QString m_autosaveName; // time stamp naming the current autosave file

    // The settings dialog, created by Setting > Collector parameter.
    QPointer<CDialog_DTU_SET> m_pSettingsDlg;

    // Reading in passes.
    QElapsedTimer m_readPass;      // running while a pass of reads is under way
    std::vector<QPointer<CServerSocket>> m_pausedReaders;

    // Command relay.
    QTimer m_replyTimer;
    QPointer<QObject> m_pResponseReceiver;
};
