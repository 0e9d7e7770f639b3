#include "kelvordlg.h"

#include "aboutdlg.h"
#include "ui/controls.h"
#include "ui/dataexchange.h"
#include "ui/dialogunits.h"
#include "server/serversocket.h"
#include "app/dialog_dtu_set.h"

#include <QCheckBox>
#include <QContextMenuEvent>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QTableView>

#include <algorithm>

using kelvor::MessageIcon;
using kelvor::setControlId;


CKelvorDlg::CKelvorDlg(kelvor::StationContext context, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint
                          | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint
                          | Qt::WindowCloseButtonHint)
    , m_ctx(std::move(context))
{
    buildWindow();
    OnInitDialog();
}

CKelvorDlg::~CKelvorDlg()
{
    // Sockets first: no notification may reach a half-destroyed window.
    m_connectionBySocket.clear();
    m_connections.clear();
    m_pListenSocket.reset();
}

void CKelvorDlg::buildWindow()
{
    setWindowTitle(QStringLiteral("QRM-TL600"));
    setFont(kelvor::dialogFont(9));
    const kelvor::DialogUnits du(font());

    m_menuBar = new QMenuBar(this);
    QMenu* fileMenu = m_menuBar->addMenu(QStringLiteral("File"));
    QAction* open = kelvor::addCommand(fileMenu, QStringLiteral("Open"), ID_FILE_OPEN);
    QAction* save = kelvor::addCommand(fileMenu, QStringLiteral("Save"), ID_FILE_SAVE);
    QMenu* settingMenu = m_menuBar->addMenu(QStringLiteral("Setting"));
    QAction* collector = kelvor::addCommand(settingMenu, QStringLiteral("Collector parameter"), ID_COLLECTOR_PARAMETER);
    m_menuBar->addAction(QStringLiteral("Data Analyst")); // command 0: does nothing
    connect(collector, &QAction::triggered, this, &CKelvorDlg::OnCollectorParameter);
    connect(open, &QAction::triggered, this, &CKelvorDlg::OnFileOpen);
    connect(save, &QAction::triggered, this, &CKelvorDlg::OnFileSave);

    QWidget* client = kelvor::fixedDialogClient(this, m_menuBar, du, 495, 305);

    auto makeLabel = [&](const QString& text, int x, int y, int w, int h) {
        auto* label = new QLabel(text, client);
        label->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
        du.place(label, x, y, w, h);
    };
    auto makeButton = [&](int id, const QString& text, int x, int y, int w, int h) {
        auto* button = new QPushButton(text, client);
        setControlId(button, id);
        button->setAutoDefault(false); // Enter must not press a button
        du.place(button, x, y, w, h);
        return button;
    };
    auto makeEdit = [&](int id, int x, int y, int w, int h, bool readOnly) {
        auto* edit = new QLineEdit(client);
        setControlId(edit, id);
        edit->setReadOnly(readOnly);
        du.place(edit, x, y, w, h);
        return edit;
    };

    // In the order of the template, which is also the tab order.
    makeLabel(QStringLiteral("Port:"), 8, 9, 20, 8);
    m_editPort = makeEdit(IDC_PORT, 30, 7, 42, 13, false);
    m_btnOpenClose = makeButton(IDC_OPEN_CLOSE, QStringLiteral("Open"), 79, 6, 50, 14);

    m_list = new QTableView(client);
    setControlId(m_list, IDC_LIST);
    du.place(m_list, 7, 21, 480, 264);
    m_model = new kelvor::MeasurementListModel(this);
    m_list->setModel(m_model);

    m_checkAutosave = new QCheckBox(QStringLiteral("Autosave"), client);
    setControlId(m_checkAutosave, IDC_AUTOSAVE);
    du.place(m_checkAutosave, 445, 7, 39, 13);
    // Our fonts and check marks can be wider than the template's: never cut the label.
    m_checkAutosave->resize(std::max(m_checkAutosave->width(), m_checkAutosave->sizeHint().width()),
                            m_checkAutosave->height());

    m_btnClear = makeButton(IDC_CLEAR, QStringLiteral("Clear"), 449, 285, 38, 13);
    m_editConnectionTotal = makeEdit(IDC_CONNECTION_TOTAL, 208, 7, 39, 12, true);
    makeLabel(QStringLiteral("Connection total:"), 137, 9, 70, 10);
    makeLabel(QStringLiteral("Current DTU"), 284, 9, 51, 10);
    m_editCurrentDtu = makeEdit(IDC_CURRENT_DTU, 332, 8, 76, 12, true);

    // Shown while data files cannot be written: reports keep arriving, so no modal box.
    m_labelAutosaveWarning = new QLabel(client);
    m_labelAutosaveWarning->setObjectName(QStringLiteral("autosaveWarning"));
    m_labelAutosaveWarning->setStyleSheet(QStringLiteral("color: #b00000; font-weight: bold"));
    m_labelAutosaveWarning->setTextInteractionFlags(Qt::TextSelectableByMouse);
    du.place(m_labelAutosaveWarning, 7, 287, 438, 10);
    m_labelAutosaveWarning->hide();

    setTabOrder(m_editPort, m_btnOpenClose);
    setTabOrder(m_btnOpenClose, m_list);
    setTabOrder(m_list, m_checkAutosave);
    setTabOrder(m_checkAutosave, m_btnClear);
    setTabOrder(m_btnClear, m_editConnectionTotal);
    setTabOrder(m_editConnectionTotal, m_editCurrentDtu);

    connect(m_btnOpenClose, &QPushButton::clicked, this, &CKelvorDlg::OnOpenCloseServer);
    connect(m_btnClear, &QPushButton::clicked, this, &CKelvorDlg::OnClearList);
    connect(m_model, &kelvor::MeasurementListModel::rowsAnnounced, m_list, &QTableView::scrollToTop);

    m_replyTimer.setSingleShot(true);
    m_replyTimer.setTimerType(Qt::PreciseTimer); // a coarse timer may fire 5 % early: a reply at 4.8 s is no time-out
    connect(&m_replyTimer, &QTimer::timeout, this, [this] { OnTimer(kReplyTimer); });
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

void CKelvorDlg::showMessage(const QString& text, MessageIcon icon)
{
    m_ctx.desktop.showMessage(this, text, icon);
}

QString CKelvorDlg::printable(const QString& text)
{
    const bool plain = std::none_of(text.cbegin(), text.cend(),
                                    [](QChar c) { return c.unicode() < 0x20 || c.unicode() == 0x7F; });
    if (plain)
        return text; // nearly every name: no copy
    QString out;
    for (QChar c : text) {
        if (c == u'\r')
            out += QStringLiteral("\\r");
        else if (c == u'\n')
            out += QStringLiteral("\\n");
        else if (c.unicode() < 0x20 || c.unicode() == 0x7F)
            out += QStringLiteral("\\x%1").arg(c.unicode(), 2, 16, QLatin1Char('0'));
        else
            out += c;
    }
    return out;
}

void CKelvorDlg::setPortText(const QString& text)
{
    m_editPort->setText(text);
}

void CKelvorDlg::setAutosave(bool on)
{
    m_checkAutosave->setChecked(on);
}

bool CKelvorDlg::openServerUnattended(QString* failure)
{
    QStringList shown;
    const kelvor::DesktopServices::MessageHook previous = m_ctx.desktop.messageHook;
    m_ctx.desktop.messageHook = [&shown](const QString& text, MessageIcon) { shown.append(text); };
    if (!m_bServerOpen)
        OnOpenCloseServer();
    m_ctx.desktop.messageHook = previous;
    if (failure)
        *failure = shown.join(u'\n');
    return m_bServerOpen && shown.isEmpty();
}

void CKelvorDlg::OnSysCommand(int command)
{
    if ((command & 0xFFF0) == IDM_ABOUTBOX) {
        CAboutDlg about(this);
        about.exec();
    }
}

void CKelvorDlg::OnClearList()
{
    m_model->clear();
}

void CKelvorDlg::OnCollectorParameter()
{
    if (!m_pSettingsDlg) {
        m_pSettingsDlg = new CDialog_DTU_SET(this);
        setResponseReceiver(m_pSettingsDlg);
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

void CKelvorDlg::settingsDialogClosed()
{
    m_pSettingsDlg = nullptr;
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
