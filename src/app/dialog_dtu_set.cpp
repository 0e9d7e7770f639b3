#include "dialog_dtu_set.h"

#include "app/kelvordlg.h"
#include "ui/controls.h"
#include "ui/dataexchange.h"
#include "ui/dialogunits.h"
#include "platform/postedevents.h"
#include "protocol/commands.h"
#include "protocol/replies.h"
#include "platform/textfile.h"
#include "platform/decimal.h"
#include "settings/paramfile.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QFocusEvent>
#include <QComboBox>
#include <QDir>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QPushButton>
#include <QRadioButton>

using kelvor::MessageIcon;
using kelvor::setControlId;

namespace {

const QString kCaption = QStringLiteral("Collector set");

} // namespace

CDialog_DTU_SET::CDialog_DTU_SET(CKelvorDlg* mainWindow)
    : QDialog(mainWindow, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint
                              | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint
                              | Qt::WindowCloseButtonHint)
    , m_pMainDlg(mainWindow)
    , m_ctx(mainWindow->context())
{
    buildWindow();
    OnInitDialog();
}

CDialog_DTU_SET::~CDialog_DTU_SET() = default;

QLineEdit* CDialog_DTU_SET::edit(int id) const
{
    return kelvor::control<QLineEdit>(this, id);
}

void CDialog_DTU_SET::buildWindow()
{
    setWindowTitle(kCaption);
    setFont(kelvor::dialogFont(8));
    const kelvor::DialogUnits du(font());

    auto* menu = new QMenuBar(this);
    QMenu* file = menu->addMenu(QStringLiteral("File"));
    QAction* open = kelvor::addCommand(file, QStringLiteral("Open"), ID_PARAMETER_FILE_OPEN);
    QAction* save = kelvor::addCommand(file, QStringLiteral("Save"), ID_PARAMETER_FILE_SAVE);
    connect(open, &QAction::triggered, this, &CDialog_DTU_SET::OnParameterFileOpen);
    connect(save, &QAction::triggered, this, &CDialog_DTU_SET::OnParameterFileSave);

    QWidget* client = kelvor::fixedDialogClient(this, menu, du, 473, 326);

    QList<QWidget*> tabOrder;
    auto label = [&](const QString& text, int x, int y, int w, int h) {
        du.place(new QLabel(text, client), x, y, w, h);
    };
    auto group = [&](const QString& title, int x, int y, int w, int h) {
        auto* box = new QGroupBox(title, client);
        du.place(box, x, y, w, h);
        box->lower();
    };
    auto button = [&](int id, const QString& text, int x, int y, int w, int h) {
        auto* b = new QPushButton(text, client);
        setControlId(b, id);
        b->setAutoDefault(false);
        du.place(b, x, y, w, h);
        tabOrder.append(b);
        return b;
    };
    auto lineEdit = [&](int id, int x, int y, int w, int h) {
        auto* e = new QLineEdit(client);
        setControlId(e, id);
        du.place(e, x, y, w, h);
        tabOrder.append(e);
        return e;
    };

    // Top row: the DTU, the names, the channel and the single-sensor commands.
    label(QStringLiteral("DTU"), 7, 9, 18, 8);
    m_comboDtu = new QComboBox(client);
    setControlId(m_comboDtu, IDC_DTU);
    du.place(m_comboDtu, 27, 7, 80, 13);
    tabOrder.append(m_comboDtu);
    button(IDC_READ_DATA, QStringLiteral("Read Data"), 27, 26, 80, 14);

    group(QStringLiteral("Set name"), 113, 2, 118, 46);
    label(QStringLiteral("Collector name"), 119, 15, 54, 8);
    lineEdit(IDC_COLLECTOR_NAME, 175, 13, 50, 12)->installEventFilter(this);
    label(QStringLiteral("Channel name"), 119, 31, 54, 8);
    lineEdit(IDC_CHANNEL_NAME, 175, 29, 50, 12)->installEventFilter(this);

    group(QStringLiteral("Channel sel"), 235, 2, 110, 46);
    auto* channel1 = new QRadioButton(QStringLiteral("P001"), client);
    setControlId(channel1, IDC_CHANNEL1);
    du.place(channel1, 241, 13, 44, 12);
    auto* channel2 = new QRadioButton(QStringLiteral("P002"), client);
    setControlId(channel2, IDC_CHANNEL2);
    du.place(channel2, 241, 29, 44, 12);
    tabOrder << channel1 << channel2;
    connect(channel1, &QRadioButton::clicked, this, &CDialog_DTU_SET::OnChannel1Selected);
    connect(channel2, &QRadioButton::clicked, this, &CDialog_DTU_SET::OnChannel2Selected);
    button(IDC_SET_SENSORS, QStringLiteral("Set"), 289, 11, 50, 14);
    button(IDC_READ_CONFIG, QStringLiteral("Read"), 289, 28, 50, 14);

    group(QStringLiteral("Single sensor setting"), 349, 2, 117, 46);
    label(QStringLiteral("old address"), 354, 15, 42, 8);
    lineEdit(IDC_OLD_ADDRESS, 397, 13, 28, 12);
    label(QStringLiteral("new address"), 354, 31, 42, 8);
    lineEdit(IDC_NEW_ADDRESS, 397, 29, 28, 12);
    button(IDC_READ_ADDRESS, QStringLiteral("Read"), 429, 12, 32, 14);
    button(IDC_SET_ADDRESS, QStringLiteral("Set"), 429, 28, 32, 14);

    // The grid: sensors 1 to 11, 12 to 22 and 23 to 32 from left to right.
    const int groupX[] = {7, 161, 315};
    const QString titles[] = {QStringLiteral("Sensor 1~11"), QStringLiteral("Sensor 12~22"),
                              QStringLiteral("Sensor 23~32")};
    for (int g = 0; g < 3; ++g) {
        const int x = groupX[g];
        group(titles[g], x, 52, 151, 198);
        label(QStringLiteral("Number"), x + 6, 63, 34, 8);
        label(QStringLiteral("Address"), x + 44, 63, 48, 8);
        label(QStringLiteral("Length"), x + 97, 63, 48, 8);
    }
    for (int n = 1; n <= kelvor::kSensorsPerChannel; ++n) {
        const int g = n <= 11 ? 0 : (n <= 22 ? 1 : 2);
        const int row = n - 1 - g * 11;
        const int x = groupX[g];
        const int y = 74 + row * 16;
        const size_t i = static_cast<size_t>(n - 1);
        auto* check = new QCheckBox(QString::number(n), client);
        setControlId(check, kelvor::kSensorCheckIds[i]);
        du.place(check, x + 6, y, 34, 12);
        tabOrder.append(check);
        lineEdit(kelvor::kSensorAddressIds[i], x + 44, y, 48, 12);
        lineEdit(kelvor::kSensorLengthIds[i], x + 97, y, 48, 12);
    }

    // Bottom: checking the grid, the collector's own settings, interval and clock.
    button(IDC_PARA_CHECK, QStringLiteral("Para Check"), 7, 256, 55, 14);
    button(IDC_RESET_GRID, QStringLiteral("Reset"), 66, 256, 45, 14);
    button(IDC_CLEAR_CHECKS, QStringLiteral("Clear"), 115, 256, 45, 14);

    group(QStringLiteral("Collector setting"), 7, 274, 226, 48);
    label(QStringLiteral("collector voltage"), 13, 287, 74, 8);
    lineEdit(IDC_VOLTAGE, 89, 285, 48, 12);
    button(IDC_READ_COLLECTOR, QStringLiteral("Read"), 143, 284, 40, 14);
    label(QStringLiteral("collector temperature"), 13, 304, 74, 8);
    lineEdit(IDC_TEMPERATURE, 89, 302, 48, 12);
    button(IDC_CALIBRATE, QStringLiteral("Calib"), 143, 301, 40, 14);

    group(QStringLiteral("Interval time"), 237, 274, 110, 48);
    lineEdit(IDC_INTERVAL, 245, 293, 45, 12)->installEventFilter(this);
    button(IDC_TIME_SET, QStringLiteral("Time Set"), 295, 292, 45, 14);

    group(QStringLiteral("RTC set"), 351, 274, 115, 48);
    button(IDC_RTC_SET, QStringLiteral("RTC Set"), 381, 292, 55, 14);

    // The controls' table order is the tab order.
    for (qsizetype i = 1; i < tabOrder.size(); ++i)
        setTabOrder(tabOrder[i - 1], tabOrder[i]);

    const std::pair<int, void (CDialog_DTU_SET::*)()> handlers[] = {
        {IDC_SET_SENSORS, &CDialog_DTU_SET::OnSetSensors},
        {IDC_READ_CONFIG, &CDialog_DTU_SET::OnReadConfig},
        {IDC_TIME_SET, &CDialog_DTU_SET::OnTimeSet},
        {IDC_RTC_SET, &CDialog_DTU_SET::OnRtcSet},
        {IDC_READ_DATA, &CDialog_DTU_SET::OnReadData},
        {IDC_READ_ADDRESS, &CDialog_DTU_SET::OnReadAddress},
        {IDC_SET_ADDRESS, &CDialog_DTU_SET::OnSetAddress},
        {IDC_READ_COLLECTOR, &CDialog_DTU_SET::OnReadCollector},
        {IDC_CALIBRATE, &CDialog_DTU_SET::OnCalibrate},
        {IDC_PARA_CHECK, &CDialog_DTU_SET::OnParaCheck},
        {IDC_CLEAR_CHECKS, &CDialog_DTU_SET::OnClearChecks},
        {IDC_RESET_GRID, &CDialog_DTU_SET::OnResetGrid},
    };
    for (const auto& [id, handler] : handlers)
        connect(kelvor::control<QPushButton>(this, id), &QPushButton::clicked, this, handler);
}

void CDialog_DTU_SET::OnInitDialog()
{
    for (const QString& name : m_pMainDlg->connectionNames())
        m_comboDtu->addItem(name);
    if (m_comboDtu->count() > 0)
        m_comboDtu->setCurrentIndex(0);
    kelvor::control<QRadioButton>(this, IDC_CHANNEL1)->setChecked(true);
    kelvor::control<QRadioButton>(this, IDC_CHANNEL2)->setChecked(false);
    m_nSelectedChannel = 1;
    ParseParameterText(LoadDefaultParameterFile());
    UpdateData(true);
}

void CDialog_DTU_SET::showMessage(const QString& text, MessageIcon icon)
{
    m_ctx.desktop.showMessage(this, text, icon);
}

int CDialog_DTU_SET::selectedChannel() const
{
    return kelvor::control<QRadioButton>(this, IDC_CHANNEL1)->isChecked() ? 1 : 2;
}

bool CDialog_DTU_SET::UpdateData(bool saveAndValidate)
{
    QLineEdit* interval = edit(IDC_INTERVAL);
    if (!saveAndValidate) {
        interval->setText(QString::number(m_nInterval));
        edit(IDC_COLLECTOR_NAME)->setText(m_strCollectorName);
        edit(IDC_CHANNEL_NAME)->setText(m_strChannelName);
        return true;
    }
    auto fail = [&](const QString& prompt) {
        showMessage(prompt, MessageIcon::Warning);
        interval->setFocus();
        interval->selectAll();
        return false;
    };
    unsigned value = 0;
    if (!kelvor::exchangeUnsigned(interval->text(), value))
        return fail(kelvor::promptPositiveInteger());
    m_nInterval = value;
    if (value < 1 || value > 1000)
        return fail(kelvor::promptRange(1, 1000));
    m_strCollectorName = edit(IDC_COLLECTOR_NAME)->text();
    m_strChannelName = edit(IDC_CHANNEL_NAME)->text();
    return true;
}

void CDialog_DTU_SET::ShowChannel(const kelvor::ChannelParameters& channel)
{
    edit(IDC_COLLECTOR_NAME)->setText(channel.collectorName);
    edit(IDC_CHANNEL_NAME)->setText(channel.channelName);
    edit(IDC_INTERVAL)->setText(channel.intervalTime);
    m_nInterval = static_cast<unsigned>(kelvor::readDecimal(channel.intervalTime));
    m_strCollectorName = channel.collectorName;
    m_strChannelName = channel.channelName;
    for (size_t i = 0; i < kelvor::kSensorsPerChannel; ++i) {
        const kelvor::SensorSlot& slot = channel.sensors[i];
        auto* check = kelvor::control<QCheckBox>(this, kelvor::kSensorCheckIds[i]);
        check->setChecked(slot.enabled == 1);
        edit(kelvor::kSensorAddressIds[i])->setText(slot.address);
        edit(kelvor::kSensorLengthIds[i])->setText(kelvor::lengthForDisplay(slot.length));
    }
}

void CDialog_DTU_SET::ShowSelectedChannel()
{
    ShowChannel(m_params.channel(selectedChannel()));
    kelvor::control<QRadioButton>(this, IDC_CHANNEL1)->setText(m_params.channel(1).channelName);
    kelvor::control<QRadioButton>(this, IDC_CHANNEL2)->setText(m_params.channel(2).channelName);
}

void CDialog_DTU_SET::OnChannel1Selected()
{
    if (m_nSelectedChannel == 1)
        return;
    m_nSelectedChannel = 1;
    ShowSelectedChannel();
}

void CDialog_DTU_SET::OnChannel2Selected()
{
    if (m_nSelectedChannel == 2)
        return;
    m_nSelectedChannel = 2;
    ShowSelectedChannel();
}

void CDialog_DTU_SET::OnClearChecks()
{
    for (int id : kelvor::kSensorCheckIds)
        kelvor::control<QCheckBox>(this, id)->setChecked(false);
}

void CDialog_DTU_SET::OnResetGrid()
{
    for (size_t i = 0; i < kelvor::kSensorsPerChannel; ++i) {
        kelvor::control<QCheckBox>(this, kelvor::kSensorCheckIds[i])->setChecked(true);
        edit(kelvor::kSensorAddressIds[i])->setText(QString::number(i + 1));
        edit(kelvor::kSensorLengthIds[i])->setText(QStringLiteral("1.5m"));
    }
}

void CDialog_DTU_SET::OnIntervalKillFocus()
{
    unsigned value = m_nInterval;
    switch (kelvor::checkIntervalEntry(edit(IDC_INTERVAL)->text(), value)) {
    case kelvor::IntervalEntry::NotDigits:
        showMessage(QStringLiteral("Input error"), MessageIcon::Error);
        break;
    case kelvor::IntervalEntry::OutOfRange:
        showMessage(QStringLiteral("Pls input 0~2000"), MessageIcon::Warning);
        break;
    case kelvor::IntervalEntry::Accepted:
        m_nInterval = value;
        break;
    }
    UpdateData(false);
}

void CDialog_DTU_SET::OnCollectorNameKillFocus()
{
    const QString text = edit(IDC_COLLECTOR_NAME)->text();
    if (kelvor::isValidName(text, u'U')) {
        m_params.setCollectorName(text);
        UpdateData(true);
        return;
    }
    showMessage(QStringLiteral("Input error"), MessageIcon::Error);
    m_strCollectorName = m_params.channel(1).collectorName;
    UpdateData(false);
}

void CDialog_DTU_SET::OnChannelNameKillFocus()
{
    const int channel = selectedChannel();
    const QString text = edit(IDC_CHANNEL_NAME)->text();
    if (kelvor::isValidName(text, u'P')) {
        m_params.channel(channel).channelName = text;
        kelvor::control<QRadioButton>(this, channel == 1 ? IDC_CHANNEL1 : IDC_CHANNEL2)->setText(text);
        UpdateData(true);
        return;
    }
    showMessage(QStringLiteral("Input error"), MessageIcon::Error);
    m_strChannelName = m_params.channel(channel).channelName;
    UpdateData(false);
}

kelvor::SensorGrid CDialog_DTU_SET::gridRows() const
{
    kelvor::SensorGrid grid;
    for (size_t i = 0; i < kelvor::kSensorsPerChannel; ++i) {
        grid[i].checked = kelvor::control<QCheckBox>(this, kelvor::kSensorCheckIds[i])->isChecked();
        grid[i].address = edit(kelvor::kSensorAddressIds[i])->text();
        grid[i].length = edit(kelvor::kSensorLengthIds[i])->text();
    }
    return grid;
}

bool CDialog_DTU_SET::ReadSensorGrid(kelvor::ChannelParameters& target)
{
    UpdateData(true); // a failed interval shows its prompt; the grid is checked all the same
    const QString fault = kelvor::ReadSensorGrid(gridRows(), target);
    if (fault.isEmpty())
        return true;
    showMessage(fault, MessageIcon::Warning);
    return false;
}

bool CDialog_DTU_SET::CommitToModel()
{
    kelvor::ChannelParameters scratch;
    if (!ReadSensorGrid(scratch))
        return false;
    kelvor::ChannelParameters& target = m_params.channel(selectedChannel());
    target.sensors = scratch.sensors;
    target.intervalTime = edit(IDC_INTERVAL)->text();
    m_params.setCollectorName(edit(IDC_COLLECTOR_NAME)->text());
    target.channelName = edit(IDC_CHANNEL_NAME)->text();
    return true;
}

void CDialog_DTU_SET::OnParaCheck()
{
    kelvor::ChannelParameters scratch;
    if (ReadSensorGrid(scratch))
        showMessage(QStringLiteral("Input right"), MessageIcon::Information);
    else
        showMessage(QStringLiteral("Input error"), MessageIcon::Error);
}

QString CDialog_DTU_SET::defaultParameterPath() const
{
    return QDir(m_pMainDlg->GetModuleDirectory()).filePath(QString::fromLatin1(kelvor::paramfile::kDefaultFileName));
}

void CDialog_DTU_SET::setCaptionPath(const QString& path)
{
    setWindowTitle(kCaption + QStringLiteral("   ") + QDir::toNativeSeparators(path));
}

QString CDialog_DTU_SET::LoadDefaultParameterFile()
{
    const QString path = defaultParameterPath();
    setCaptionPath(path);
    const std::optional<QString> text = kelvor::textfile::loadWithCrLf(path);
    if (text && text->contains(QLatin1StringView(kelvor::paramfile::kMarker)))
        return *text;
    // Missing, unreadable or not a parameter file: written anew with the defaults.
    kelvor::textfile::write(path, kelvor::textfile::encode(kelvor::paramfile::defaultText()));
    return kelvor::textfile::loadWithCrLf(path).value_or(QString());
}

bool CDialog_DTU_SET::ParseParameterText(const QString& text)
{
    if (!kelvor::ParseParameterText(text, m_params)) {
        showMessage(QStringLiteral("File error!"), MessageIcon::Error);
        return false;
    }
    ShowSelectedChannel();
    return true;
}

void CDialog_DTU_SET::OnParameterFileOpen()
{
    kelvor::FileDialogRequest request;
    request.mode = kelvor::FileDialogRequest::Mode::Open;
    request.filter = QStringLiteral("文件 (*.ini)|*.ini||");
    request.initialFolder = m_pMainDlg->GetModuleDirectory();
    const std::optional<QString> path = m_ctx.desktop.chooseFile(nullptr, request);
    if (!path)
        return;
    setCaptionPath(*path);
    const std::optional<QString> text = kelvor::textfile::loadWithCrLf(*path);
    if (!text) {
        showMessage(QStringLiteral("can not open file!"), MessageIcon::Warning);
        return;
    }
    ParseParameterText(*text);
}

void CDialog_DTU_SET::OnParameterFileSave()
{
    if (!CommitToModel())
        return;
    kelvor::FileDialogRequest request;
    request.mode = kelvor::FileDialogRequest::Mode::Save;
    request.filter = QStringLiteral("文件 (*.ini)|*.ini||");
    request.proposedName = kelvor::timeStamp14(m_ctx.clock());
    request.defaultSuffix = QStringLiteral("ini");
    request.confirmOverwrite = true;
    const std::optional<QString> path = m_ctx.desktop.chooseFile(this, request);
    if (!path)
        return; // the commit stays
    setCaptionPath(*path);
    const QString text = kelvor::FormatParameterText(m_params);
    // A parameter file holds one byte per character; it cannot keep a name such as one a
    // collector reported in Chinese, and reading it back would change that name.
    QString unstorable;
    for (QChar c : text) {
        if (c.unicode() > 0xFF && !unstorable.contains(c))
            unstorable += c;
    }
    QString error;
    if (!unstorable.isEmpty())
        error = QStringLiteral("the parameters hold characters a parameter file cannot store: %1").arg(unstorable);
    if (!unstorable.isEmpty() || !kelvor::textfile::write(*path, kelvor::textfile::encode(text), &error)) {
        // Nothing is read back: an older file there must not replace what was committed.
        showMessage(QStringLiteral("can not open file!\n%1\n%2").arg(QDir::toNativeSeparators(*path), error),
                    MessageIcon::Warning);
        return;
    }
    ParseParameterText(kelvor::textfile::loadWithCrLf(*path).value_or(QString()));
}

void CDialog_DTU_SET::postCommand(const kelvor::CommandBuild& command, int firstInput, int secondInput)
{
    if (!command.ok()) { // refused input: say why and go to the field
        showMessage(command.fault, MessageIcon::Warning);
        edit(command.faultInput == 1 ? firstInput : secondInput)->setFocus();
        return;
    }
    auto request = std::make_unique<kelvor::DtuRequest>();
    request->text = command.text;
    request->commandCode = command.commandCode;
    request->dtuName = m_comboDtu->currentText();
    kelvor::postDtuMessage(m_pMainDlg, kelvor::WM_DTU_REQUEST, std::move(request));
    DisableCommandButtons();
}

void CDialog_DTU_SET::setCommandButtonsEnabled(bool enabled)
{
    for (int id : kCommandButtons)
        kelvor::control<QPushButton>(this, id)->setEnabled(enabled);
}

void CDialog_DTU_SET::DisableCommandButtons()
{
    setCommandButtonsEnabled(false);
}

void CDialog_DTU_SET::EnableCommandButtons()
{
    setCommandButtonsEnabled(true);
}

void CDialog_DTU_SET::OnSetSensors()
{
    if (CommitToModel())
        postCommand(kelvor::build::setSensors(m_params, selectedChannel(), m_ctx.clock()));
}

void CDialog_DTU_SET::OnTimeSet()
{
    if (CommitToModel())
        postCommand(kelvor::build::setInterval(m_params, selectedChannel(), m_ctx.clock()));
}

void CDialog_DTU_SET::OnRtcSet()
{
    postCommand(kelvor::build::plain(m_params, selectedChannel(), kelvor::command::SetClock, m_ctx.clock()));
}

void CDialog_DTU_SET::OnReadData()
{
    postCommand(kelvor::build::plain(m_params, selectedChannel(), kelvor::command::ReadData, m_ctx.clock()));
}

void CDialog_DTU_SET::OnReadConfig()
{
    postCommand(kelvor::build::plain(m_params, selectedChannel(), kelvor::command::ReadConfig, m_ctx.clock()));
}

void CDialog_DTU_SET::OnReadAddress()
{
    postCommand(kelvor::build::plain(m_params, selectedChannel(), kelvor::command::ReadAddress, m_ctx.clock()));
}

void CDialog_DTU_SET::OnReadCollector()
{
    postCommand(kelvor::build::plain(m_params, selectedChannel(), kelvor::command::ReadCollector, m_ctx.clock()));
}

void CDialog_DTU_SET::OnSetAddress()
{
    postCommand(kelvor::build::setAddress(m_params, selectedChannel(), edit(IDC_OLD_ADDRESS)->text(),
                                          edit(IDC_NEW_ADDRESS)->text(), m_ctx.clock()),
                IDC_OLD_ADDRESS, IDC_NEW_ADDRESS);
}

void CDialog_DTU_SET::OnCalibrate()
{
    postCommand(kelvor::build::calibrate(m_params, selectedChannel(), edit(IDC_VOLTAGE)->text(),
                                         edit(IDC_TEMPERATURE)->text(), m_ctx.clock()),
                IDC_VOLTAGE, IDC_TEMPERATURE);
}

void CDialog_DTU_SET::OnDtuResponse(std::unique_ptr<kelvor::DtuRequest> response)
{
    if (!response || m_closing)
        return;
    EnableCommandButtons();
    const int code = kelvor::responseCode(*response);
    // A reading that fails says so and nothing else: never "Read OK" for a failure.
    if (code == kelvor::command::successCode(kelvor::command::ReadConfig)) {
        if (!ReadConfigReply(response->text))
            return;
    } else if (!ReadValueReply(code, response->text)) {
        return;
    }
    const kelvor::ReplyOutcome outcome = kelvor::outcomeForCode(code);
    showMessage(outcome.message, outcome.succeeded ? MessageIcon::Information : MessageIcon::Question);
}

bool CDialog_DTU_SET::ReadConfigReply(const QString& text)
{
    if (!kelvor::ReadConfigReply(text, m_params)) {
        showMessage(QStringLiteral("Set fail"), MessageIcon::Question);
        return false;
    }
    ShowSelectedChannel();
    return true;
}

bool CDialog_DTU_SET::ReadValueReply(int code, const QString& text)
{
    using kelvor::command::successCode;
    if (code == successCode(kelvor::command::ReadAddress)) {
        const std::optional<QString> address = kelvor::readAddressReply(text);
        if (!address) {
            showMessage(QStringLiteral("return error"), MessageIcon::Warning);
            return false;
        }
        edit(IDC_OLD_ADDRESS)->setText(*address);
        edit(IDC_OLD_ADDRESS)->setFocus();
    } else if (code == successCode(kelvor::command::ReadCollector)) {
        const std::optional<kelvor::CollectorReading> reading = kelvor::readCollectorReply(text);
        if (!reading) {
            showMessage(QStringLiteral("return error"), MessageIcon::Warning);
            return false;
        }
        edit(IDC_VOLTAGE)->setText(reading->voltage);
        edit(IDC_TEMPERATURE)->setText(reading->temperature);
        edit(IDC_VOLTAGE)->setFocus();
    }
    return true;
}

bool CDialog_DTU_SET::event(QEvent* event)
{
    if (event->type() == kelvor::WM_DTU_RESPONSE) {
        OnDtuResponse(static_cast<kelvor::DtuRequestEvent*>(event)->takeRequest());
        return true;
    }
    return QDialog::event(event);
}

bool CDialog_DTU_SET::eventFilter(QObject* watched, QEvent* event)
{
    // A menu opening takes the keyboard for a moment; the field has not been left.
    if (event->type() == QEvent::FocusOut && !m_inFieldCheck
        && static_cast<QFocusEvent*>(event)->reason() != Qt::PopupFocusReason) {
        const int id = watched->objectName().toInt();
        m_inFieldCheck = true;
        if (id == IDC_INTERVAL)
            OnIntervalKillFocus();
        else if (id == IDC_COLLECTOR_NAME)
            OnCollectorNameKillFocus();
        else if (id == IDC_CHANNEL_NAME)
            OnChannelNameKillFocus();
        m_inFieldCheck = false;
    }
    return QDialog::eventFilter(watched, event);
}

void CDialog_DTU_SET::OnOK()
{
    if (UpdateData(true))
        hide(); // a modeless dialog ends by hiding: everything it holds stays
}

void CDialog_DTU_SET::OnCancel()
{
    m_closing = true;
    m_pMainDlg->settingsDialogClosed();
    hide();
    deleteLater();
}

void CDialog_DTU_SET::keyPressEvent(QKeyEvent* event)
{
    switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
        event->accept();
        // Enter presses the button that has the focus; elsewhere it is the dialog's OK.
        if (auto* button = qobject_cast<QPushButton*>(focusWidget()))
            button->click();
        else
            OnOK();
        return;
    case Qt::Key_Escape:
        event->accept();
        OnCancel();
        return;
    default:
        QDialog::keyPressEvent(event);
    }
}

void CDialog_DTU_SET::closeEvent(QCloseEvent* event)
{
    event->accept();
    OnCancel();
}
