#include "kelvordlg.h"

#include "aboutdlg.h"
#include "app/dialog_dtu_set.h"
#include "app/options.h"
#include "measurement/recorder.h"
#include "platform/clock.h"
#include "station/station.h"
#include "ui/controls.h"
#include "ui/dataexchange.h"
#include "ui/dialogunits.h"
#include "ui/templateclient.h"

#include <QCheckBox>
#include <QContextMenuEvent>
#include <QDir>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QSplitter>
#include <QStatusBar>
#include <QTableView>

#include <algorithm>

using kelvor::MessageIcon;
using kelvor::setCaption;
using kelvor::setControlId;

CKelvorDlg::CKelvorDlg(kelvor::Station& station, kelvor::DesktopServices desktop, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint
                          | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint
                          | Qt::WindowMaximizeButtonHint | Qt::WindowCloseButtonHint)
    , m_station(station)
    , m_desktop(std::move(desktop))
{
    buildWindow();
    OnInitDialog();
    bindStation();
}

CKelvorDlg::~CKelvorDlg() = default;

void CKelvorDlg::buildWindow()
{
    setWindowTitle(QStringLiteral("QRM-TL600"));
    setFont(kelvor::dialogFont(9));
    const kelvor::DialogUnits du(font());

    m_menuBar = new QMenuBar(this);
    QMenu* fileMenu = m_menuBar->addMenu(QStringLiteral("&File"));
    QAction* open = kelvor::addCommand(fileMenu, QStringLiteral("&Open"), ID_FILE_OPEN);
    QAction* save = kelvor::addCommand(fileMenu, QStringLiteral("&Save"), ID_FILE_SAVE);
    QMenu* settingMenu = m_menuBar->addMenu(QStringLiteral("&Setting"));
    QAction* collector = kelvor::addCommand(settingMenu, QStringLiteral("&Collector parameter"), ID_COLLECTOR_PARAMETER);
    m_dataAnalyst = m_menuBar->addMenu(QStringLiteral("&Data Analyst")); // its views are added by the host
    connect(collector, &QAction::triggered, this, &CKelvorDlg::OnCollectorParameter);
    connect(open, &QAction::triggered, this, &CKelvorDlg::OnFileOpen);
    connect(save, &QAction::triggered, this, &CKelvorDlg::OnFileSave);

    // The window opens at the template's size and may grow: the list (and what shares its
    // place) grows with it, "Clear" keeps to the bottom right, the rest stays where it is.
    m_statusBar = new QStatusBar(this);
    m_statusBar->setSizeGripEnabled(true);
    auto* client = new kelvor::TemplateClient(this, m_menuBar, m_statusBar, du, 495, 305);

    auto makeLabel = [&](const QString& text, int x, int y, int w, int h) {
        auto* label = new QLabel(text, client);
        label->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
        du.place(label, x, y, w, h);
    };
    auto makeButton = [&](int id, const QString& text, int x, int y, int w, int h) {
        auto* button = new QPushButton(text, client);
        setControlId(button, id, text);
        button->setAutoDefault(false); // Enter must not press a button
        du.place(button, x, y, w, h);
        return button;
    };
    auto makeEdit = [&](int id, const QString& name, int x, int y, int w, int h, bool readOnly) {
        auto* edit = new QLineEdit(client);
        setControlId(edit, id, name);
        edit->setReadOnly(readOnly);
        du.place(edit, x, y, w, h);
        return edit;
    };

    // In the order of the template, which is also the tab order.
    makeLabel(QStringLiteral("Port:"), 8, 9, 20, 8);
    m_editPort = makeEdit(IDC_PORT, QStringLiteral("Port"), 30, 7, 42, 13, false);
    m_btnOpenClose = makeButton(IDC_OPEN_CLOSE, QStringLiteral("Open"), 79, 6, 50, 14);

    // The list's place, shared with the views below it.
    m_splitter = new QSplitter(Qt::Vertical, client);
    m_splitter->setObjectName(QStringLiteral("listSplitter"));
    m_splitter->setChildrenCollapsible(false);
    du.place(m_splitter, 7, 21, 480, 264);
    client->anchor(m_splitter, kelvor::TemplateClient::StretchRight | kelvor::TemplateClient::StretchDown);
    m_list = new QTableView(m_splitter);
    setControlId(m_list, IDC_LIST, QStringLiteral("Measurement list"));
    m_splitter->addWidget(m_list);
    m_list->resize(m_splitter->size()); // its width sets the columns' before the splitter lays out
    m_list->setModel(m_station.recorder().listModel());

    m_checkAutosave = new QCheckBox(QStringLiteral("Autosave"), client);
    setControlId(m_checkAutosave, IDC_AUTOSAVE, QStringLiteral("Autosave"));
    du.place(m_checkAutosave, 445, 7, 39, 13);
    // Our fonts and check marks can be wider than the template's: never cut the label.
    m_checkAutosave->resize(std::max(m_checkAutosave->width(), m_checkAutosave->sizeHint().width()),
                            m_checkAutosave->height());

    m_btnClear = makeButton(IDC_CLEAR, QStringLiteral("Clear"), 449, 285, 38, 13);
    client->anchor(m_btnClear, kelvor::TemplateClient::MoveRight | kelvor::TemplateClient::MoveDown);
    m_editConnectionTotal = makeEdit(IDC_CONNECTION_TOTAL, QStringLiteral("Connection total"), 208, 7, 39, 12, true);
    makeLabel(QStringLiteral("Connection total:"), 137, 9, 70, 10);
    makeLabel(QStringLiteral("Current DTU"), 284, 9, 51, 10);
    m_editCurrentDtu = makeEdit(IDC_CURRENT_DTU, QStringLiteral("Current DTU"), 332, 8, 76, 12, true);

    // Shown while data files cannot be written: reports keep arriving, so no modal box.
    m_labelAutosaveWarning = new QLabel(m_statusBar);
    m_labelAutosaveWarning->setObjectName(QStringLiteral("autosaveWarning"));
    m_labelAutosaveWarning->setAccessibleName(QStringLiteral("Autosave warning"));
    m_labelAutosaveWarning->setStyleSheet(QStringLiteral("color: #b00000; font-weight: bold"));
    m_labelAutosaveWarning->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_statusBar->addWidget(m_labelAutosaveWarning, 1);
    m_labelAutosaveWarning->hide();
    // Why the port could not be opened, in the system's words: the message box keeps its own.
    m_labelPortFailure = new QLabel(m_statusBar);
    m_labelPortFailure->setObjectName(QStringLiteral("portFailure"));
    m_labelPortFailure->setAccessibleName(QStringLiteral("Port failure"));
    m_labelPortFailure->setStyleSheet(QStringLiteral("color: #b00000; font-weight: bold"));
    m_labelPortFailure->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_statusBar->addWidget(m_labelPortFailure);
    m_labelPortFailure->hide();
    // Where the data files go: the window's caption stays as it is.
    m_labelDataFolder = new QLabel(m_statusBar);
    m_labelDataFolder->setObjectName(QStringLiteral("dataFolder"));
    m_labelDataFolder->setAccessibleName(QStringLiteral("Data folder"));
    m_labelDataFolder->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_statusBar->addPermanentWidget(m_labelDataFolder);

    setTabOrder(m_editPort, m_btnOpenClose);
    setTabOrder(m_btnOpenClose, m_list);
    setTabOrder(m_list, m_checkAutosave);
    setTabOrder(m_checkAutosave, m_btnClear);
    setTabOrder(m_btnClear, m_editConnectionTotal);
    setTabOrder(m_editConnectionTotal, m_editCurrentDtu);

    connect(m_btnOpenClose, &QPushButton::clicked, this, &CKelvorDlg::OnOpenCloseServer);
    connect(m_btnClear, &QPushButton::clicked, this, &CKelvorDlg::OnClearList);
    connect(m_checkAutosave, &QCheckBox::toggled, this, [this](bool on) { m_station.recorder().setAutosave(on); });
}

void CKelvorDlg::OnInitDialog()
{
    // The list: full-row selection and grid lines, ten centred columns that fill it.
    m_list->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_list->setShowGrid(true);
    m_list->setWordWrap(false);
    m_list->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_list->setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
    QHeaderView* vertical = m_list->verticalHeader();
    vertical->hide();
    // Fixed row heights keep a list of twenty thousand rows cheap to scroll and repaint.
    vertical->setSectionResizeMode(QHeaderView::Fixed);
    vertical->setDefaultSectionSize(m_list->fontMetrics().height() + 4);
    QHeaderView* horizontal = m_list->horizontalHeader();
    horizontal->setDefaultAlignment(Qt::AlignCenter);
    horizontal->setStretchLastSection(false);
    horizontal->setSectionResizeMode(QHeaderView::Interactive);
    horizontal->setHighlightSections(false);
    applyColumnWidths();

    m_nPort = 8000;
    UpdateData(false);
}

std::array<int, kelvor::kListColumns> CKelvorDlg::columnWidths(int clientWidth)
{
    const int w = clientWidth / 10;
    return {w + 10, w + 10, w + 10, w + 10, w - 20, w - 10, w - 10, w + 10, w + 10, w - 20};
}

void CKelvorDlg::applyColumnWidths()
{
    const int clientWidth = m_list->width() - 2 * m_list->frameWidth();
    const auto widths = columnWidths(clientWidth);
    for (int i = 0; i < kelvor::kListColumns; ++i)
        m_list->setColumnWidth(i, widths[static_cast<size_t>(i)]);
}

bool CKelvorDlg::UpdateData(bool saveAndValidate)
{
    if (!saveAndValidate) {
        m_editPort->setText(QString::number(m_nPort));
        return true;
    }
    int port = 0;
    if (!kelvor::exchangeInt(m_editPort->text(), port)) {
        showMessage(kelvor::promptInteger(), MessageIcon::Warning);
        m_editPort->setFocus();
        m_editPort->selectAll();
        return false;
    }
    m_nPort = port;
    return true;
}

void CKelvorDlg::bindStation()
{
    kelvor::Station& s = m_station;
    kelvor::MeasurementRecorder& recorder = s.recorder();
    connect(recorder.listModel(), &kelvor::MeasurementListModel::rowsAnnounced, m_list, &QTableView::scrollToTop);
    m_checkAutosave->setChecked(recorder.autosave());
    setCaption(m_labelDataFolder, QStringLiteral("Data: ") + QDir::toNativeSeparators(s.config().dataDirectory),
               QStringLiteral("Data folder"));
    showAutosaveWarning(recorder.autosaveWarning());
    connect(&s, &kelvor::Station::autosaveFailing, this, &CKelvorDlg::showAutosaveWarning);
    connect(&s, &kelvor::Station::autosaveRecovered, this, [this] { showAutosaveWarning(QString()); });

    // The total is shown when the server opens or closes, a DTU registers or a connection
    // closes; a connection that is only accepted waits for one of those.
    connect(&s, &kelvor::Station::openChanged, this, [this](bool open) {
        setCaption(m_btnOpenClose, open ? QStringLiteral("Close") : QStringLiteral("Open"), QString());
        showConnectionTotal();
        if (open)
            m_labelPortFailure->hide();
    });
    connect(&s, &kelvor::Station::dtuRegistered, this, &CKelvorDlg::showConnectionTotal);
    connect(&s, &kelvor::Station::connectionClosed, this, &CKelvorDlg::showConnectionTotal);
    connect(&s, &kelvor::Station::currentDtuChanged, this, &CKelvorDlg::showCurrentDtu);
    if (s.isOpen()) {
        setCaption(m_btnOpenClose, QStringLiteral("Close"), QString());
        showConnectionTotal();
        showCurrentDtu(s.currentDtu());
    }
}

void CKelvorDlg::addBelowList(QWidget* view)
{
    m_splitter->addWidget(view);
    // The list keeps the larger part of its place.
    const int height = m_splitter->height();
    m_splitter->setSizes({height * 3 / 5, height - height * 3 / 5});
}

void CKelvorDlg::showMessage(const QString& text, MessageIcon icon)
{
    m_desktop.showMessage(this, text, icon);
}

// The fields are set only when their text changes: a report that repaints them for nothing
// costs more than decoding it.
void CKelvorDlg::showConnectionTotal()
{
    const QString text = QString::number(m_station.connectionCount());
    if (m_editConnectionTotal->text() != text)
        m_editConnectionTotal->setText(text);
}

void CKelvorDlg::showCurrentDtu(const QString& name)
{
    if (m_editCurrentDtu->text() != name)
        m_editCurrentDtu->setText(name);
}

void CKelvorDlg::showAutosaveWarning(const QString& warning)
{
    // Shown while data files cannot be written: reports keep arriving, so no modal box.
    setCaption(m_labelAutosaveWarning, warning, QStringLiteral("Autosave warning"));
    m_labelAutosaveWarning->setToolTip(warning);
    m_labelAutosaveWarning->setVisible(!warning.isEmpty());
}

void CKelvorDlg::setPortText(const QString& text)
{
    m_editPort->setText(text);
}

void CKelvorDlg::setAutosave(bool on)
{
    m_checkAutosave->setChecked(on);
}

void CKelvorDlg::OnSysCommand(int command)
{
    if ((command & 0xFFF0) == IDM_ABOUTBOX) {
        CAboutDlg about(this);
        about.exec();
    }
}

void CKelvorDlg::OnOpenCloseServer()
{
    if (m_station.isOpen()) {
        m_station.close();
        return;
    }
    UpdateData(true); // on failure the prompt was shown and the previous port stands
    QString failure;
    QString reason;
    if (m_station.open(m_nPort, &failure, &reason))
        return;
    m_labelPortFailure->setText(reason);
    m_labelPortFailure->show();
    kelvor::printError(failure + u' ' + reason);
    showMessage(failure, MessageIcon::Warning);
}

void CKelvorDlg::OnClearList()
{
    m_station.recorder().clear();
}

void CKelvorDlg::OnCollectorParameter()
{
    if (!m_pSettingsDlg) {
        m_pSettingsDlg = new CDialog_DTU_SET(this, m_station, m_desktop);
        connect(m_pSettingsDlg, &CDialog_DTU_SET::closing, this, [this] { m_pSettingsDlg = nullptr; });
    }
    m_pSettingsDlg->show();
    m_pSettingsDlg->raise();
    m_pSettingsDlg->activateWindow();
    UpdateData(true);
}

CDialog_DTU_SET* CKelvorDlg::settingsDialog() const
{
    return m_pSettingsDlg;
}

void CKelvorDlg::OnFileSave()
{
    kelvor::MeasurementRecorder& recorder = m_station.recorder();
    if (!recorder.canSave()) {
        showMessage(QStringLiteral("Noting in the list box!"), MessageIcon::Warning);
        return;
    }
    // The rows are those of the list when the command began: reports that arrive while the
    // dialog is open neither push older rows out of the file nor get in twice.
    const std::vector<kelvor::ListRow> rows = recorder.rows();
    const QString stamp = kelvor::timeStamp14(m_station.config().clock());

    kelvor::FileDialogRequest request;
    request.mode = kelvor::FileDialogRequest::Mode::Save;
    request.filter = QStringLiteral("txt Files(*.csv) | *.csv |");
    request.proposedName = stamp;
    request.defaultSuffix = QStringLiteral("csv");
    request.confirmOverwrite = true;
    const std::optional<QString> path = m_desktop.chooseFile(this, request);
    if (!path)
        return;
    QString failure;
    if (!recorder.saveRows(*path, rows, stamp, &failure)) {
        showMessage(failure, MessageIcon::Warning);
        return;
    }
    showMessage(QStringLiteral("Save OK!"), MessageIcon::None);
}

void CKelvorDlg::OnFileOpen()
{
    kelvor::FileDialogRequest request;
    request.mode = kelvor::FileDialogRequest::Mode::Open;
    request.filter = QStringLiteral("文件 (*.txt)|*.txt||");
    const std::optional<QString> path = m_desktop.chooseFile(this, request);
    if (!path)
        return;
    switch (m_station.recorder().openReportFile(*path)) {
    case kelvor::MeasurementRecorder::OpenResult::CannotOpen:
        showMessage(QStringLiteral("can not open file!"), MessageIcon::Warning);
        break;
    case kelvor::MeasurementRecorder::OpenResult::NotAReport:
        showMessage(QStringLiteral("不是有效文件"), MessageIcon::Warning);
        break;
    case kelvor::MeasurementRecorder::OpenResult::Loaded:
        break;
    }
}

void CKelvorDlg::keyPressEvent(QKeyEvent* event)
{
    // Enter and Esc do not end the station: an operator typing a port must not lose every
    // connection and the unsaved list. Only the close box ends it.
    switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
        // On a button, Enter presses it, as in any dialog; elsewhere it does nothing.
        if (auto* button = qobject_cast<QPushButton*>(focusWidget()))
            button->click();
        event->accept();
        return;
    case Qt::Key_Escape:
        event->accept();
        return;
    default:
        QDialog::keyPressEvent(event);
    }
}

void CKelvorDlg::contextMenuEvent(QContextMenuEvent* event)
{
    // Stands in for the system menu, which Linux window managers do not let us extend.
    QMenu menu(this);
    menu.addSeparator();
    QAction* about = menu.addAction(QStringLiteral("关于 Kelvor(&A)..."));
    if (menu.exec(event->globalPos()) == about)
        OnSysCommand(IDM_ABOUTBOX);
}
