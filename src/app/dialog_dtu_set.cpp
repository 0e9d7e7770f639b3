/*
 * Edits one collector's parameters for two channels, which are held in m_params, and sends the
 * collector commands through the station. The constructor builds fixed controls positioned in
 * dialog units. It connects the station's command outcomes and then loads the default parameter
 * file, showing the selected channel. Field edits are checked when a watched field loses focus
 * (eventFilter). The grid is written back into the selected channel only by CommitToModel, which
 * saving and two of the commands call. Each command handler builds a frame and passes it to
 * sendCommand, which disables the nine command buttons. OnDtuResponse turns them back on, reads
 * any reply into the fields or the model, and shows the outcome; once the dialog is cancelled,
 * outcomes still queued for it are dropped.
 */
#include "dialog_dtu_set.h"

#include "platform/decimal.h"
#include "platform/textfile.h"
#include "protocol/commands.h"
#include "protocol/replies.h"
#include "settings/paramfile.h"
#include "station/station.h"
#include "ui/controls.h"
#include "ui/dataexchange.h"
#include "ui/dialogunits.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QDir>
#include <QFocusEvent>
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

// The base window title. setCaptionPath appends the current parameter file path to it.
const QString kCaption = QStringLiteral("Collector set");

// What a channel button is, before the channel's name it shows.
QString channelWhat(int channel)
{
    // Gives the accessible description of a channel radio button, for example "Channel 2" for
    // channel 2. The button's visible caption is the channel's name.
    return QStringLiteral("Channel ") + QString::number(channel);
}

} // namespace

// CustomizeWindowHint drops the default frame hints, so only the listed title bar, system menu,
// minimize and close controls appear.
CDialog_DTU_SET::CDialog_DTU_SET(QWidget* parent, kelvor::Station& station, const kelvor::DesktopServices& desktop)
    : QDialog(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint
                          | Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint)
    , m_station(station)
    , m_desktop(desktop)
{
    // The controls must exist before OnInitDialog fills them. Building first also means no outcome
    // can reach a half-built window.
    buildWindow();
    // Queued: an outcome is shown after the server's handler has returned, never from inside it.
    connect(&m_station, &kelvor::Station::commandOutcome, this, &CDialog_DTU_SET::OnDtuResponse, Qt::QueuedConnection);
    // Loading the default file here means a parse error or interval prompt is shown while the
    // dialog is being constructed.
    OnInitDialog();
}

CDialog_DTU_SET::~CDialog_DTU_SET() = default;

// Places every control at fixed dialog-unit coordinates. It collects the focusable controls in
// creation order for the tab chain, then connects the buttons and looks up the nine command
// buttons by id.
void CDialog_DTU_SET::buildWindow()
{
    setWindowTitle(kCaption);
    setFont(kelvor::dialogFont(8));
    // The units are measured from the 8-point font set just above, so setting the font must come
    // first.
    const kelvor::DialogUnits du(font());

    auto* menu = new QMenuBar(this);
    QMenu* file = menu->addMenu(QStringLiteral("&File"));
    QAction* open = kelvor::addCommand(file, QStringLiteral("&Open"), ID_PARAMETER_FILE_OPEN);
    QAction* save = kelvor::addCommand(file, QStringLiteral("&Save"), ID_PARAMETER_FILE_SAVE);
    connect(open, &QAction::triggered, this, &CDialog_DTU_SET::OnParameterFileOpen);
    connect(save, &QAction::triggered, this, &CDialog_DTU_SET::OnParameterFileSave);

    // The client area is 473 by 326 dialog units, below the menu bar.
    QWidget* client = kelvor::fixedDialogClient(this, menu, du, 473, 326);

    QList<QWidget*> tabOrder;
    auto label = [&](const QString& text, int x, int y, int w, int h) {
        du.place(new QLabel(text, client), x, y, w, h);
    };
    auto group = [&](const QString& title, int x, int y, int w, int h) {
        auto* box = new QGroupBox(title, client);
        du.place(box, x, y, w, h);
        // The box is put beneath its sibling controls so that it never covers the fields drawn
        // inside its frame.
        box->lower();
    };
    auto button = [&](int id, const QString& text, const QString& accessible, int x, int y, int w, int h) {
        auto* b = new QPushButton(text, client);
        setControlId(b, id, accessible);
        // No button becomes the default on focus, so Enter is handled only by keyPressEvent.
        b->setAutoDefault(false);
        du.place(b, x, y, w, h);
        tabOrder.append(b);
        return b;
    };
    auto lineEdit = [&](int id, const QString& accessible, int x, int y, int w, int h) {
        auto* e = new QLineEdit(client);
        setControlId(e, id, accessible);
        du.place(e, x, y, w, h);
        tabOrder.append(e);
        return e;
    };

    // Top row: the DTU, the names, the channel and the single-sensor commands.
    label(QStringLiteral("DTU"), 7, 9, 18, 8);
    m_comboDtu = new QComboBox(client);
    setControlId(m_comboDtu, IDC_DTU, QStringLiteral("DTU"));
    du.place(m_comboDtu, 27, 7, 80, 13);
    tabOrder.append(m_comboDtu);
    QPushButton* readData = button(IDC_READ_DATA, QStringLiteral("Read Data"), QStringLiteral("Read Data"), 27, 26, 80, 14);

    group(QStringLiteral("Set name"), 113, 2, 118, 46);
    label(QStringLiteral("Collector name"), 119, 15, 54, 8);
    m_editCollectorName = lineEdit(IDC_COLLECTOR_NAME, QStringLiteral("Collector name"), 175, 13, 50, 12);
    // Installing the filter lets eventFilter run the name and interval checks when these fields
    // lose focus.
    m_editCollectorName->installEventFilter(this);
    label(QStringLiteral("Channel name"), 119, 31, 54, 8);
    m_editChannelName = lineEdit(IDC_CHANNEL_NAME, QStringLiteral("Channel name"), 175, 29, 50, 12);
    m_editChannelName->installEventFilter(this);

    group(QStringLiteral("Channel sel"), 235, 2, 110, 46);
    // The initial captions P001 and P002 are replaced by the channel names once
    // ShowSelectedChannel runs.
    for (int c = 0; c < 2; ++c) {
        auto* radio = new QRadioButton(client);
        setControlId(radio, c == 0 ? IDC_CHANNEL1 : IDC_CHANNEL2, channelWhat(c + 1));
        kelvor::setCaption(radio, c == 0 ? QStringLiteral("P001") : QStringLiteral("P002"), channelWhat(c + 1));
        du.place(radio, 241, c == 0 ? 13 : 29, 44, 12);
        tabOrder << radio;
        m_radioChannel[c] = radio;
    }
    // clicked is used rather than toggled because it is not emitted by setChecked, so programmatic
    // checks in OnInitDialog do not run the handlers.
    connect(m_radioChannel[0], &QRadioButton::clicked, this, &CDialog_DTU_SET::OnChannel1Selected);
    connect(m_radioChannel[1], &QRadioButton::clicked, this, &CDialog_DTU_SET::OnChannel2Selected);
    QPushButton* setSensors = button(IDC_SET_SENSORS, QStringLiteral("Set"), QStringLiteral("Set channel sensors"), 289, 11, 50, 14);
    QPushButton* readConfig = button(IDC_READ_CONFIG, QStringLiteral("Read"), QStringLiteral("Read channel configuration"), 289, 28, 50, 14);

    group(QStringLiteral("Single sensor setting"), 349, 2, 117, 46);
    label(QStringLiteral("old address"), 354, 15, 42, 8);
    m_editOldAddress = lineEdit(IDC_OLD_ADDRESS, QStringLiteral("old address"), 397, 13, 28, 12);
    label(QStringLiteral("new address"), 354, 31, 42, 8);
    m_editNewAddress = lineEdit(IDC_NEW_ADDRESS, QStringLiteral("new address"), 397, 29, 28, 12);
    QPushButton* readAddress = button(IDC_READ_ADDRESS, QStringLiteral("Read"), QStringLiteral("Read sensor address"), 429, 12, 32, 14);
    QPushButton* setAddress = button(IDC_SET_ADDRESS, QStringLiteral("Set"), QStringLiteral("Set sensor address"), 429, 28, 32, 14);

    // The grid: sensors 1 to 11, 12 to 22 and 23 to 32 from left to right.
    const int groupX[] = {7, 161, 315};
    const QString titles[] = {QStringLiteral("Sensor 1~11"), QStringLiteral("Sensor 12~22"),
                              QStringLiteral("Sensor 23~32")};
    // Each of the three groups gets a box and its three column headers at the same y.
    for (int g = 0; g < 3; ++g) {
        const int x = groupX[g];
        group(titles[g], x, 52, 151, 198);
        label(QStringLiteral("Number"), x + 6, 63, 34, 8);
        label(QStringLiteral("Address"), x + 44, 63, 48, 8);
        label(QStringLiteral("Length"), x + 97, 63, 48, 8);
    }
    // Worked example: n = 15 gives g = 1, row = 3, x = 161 and y = 74 + 48 = 122. Its controls are
    // stored at index 14 of the three arrays, and their ids come from the matching id tables.
    for (int n = 1; n <= kelvor::kSensorsPerChannel; ++n) {
        const int g = n <= 11 ? 0 : (n <= 22 ? 1 : 2);
        const int row = n - 1 - g * 11;
        const int x = groupX[g];
        const int y = 74 + row * 16;
        const size_t i = static_cast<size_t>(n - 1);
        auto* check = new QCheckBox(QString::number(n), client);
        setControlId(check, kelvor::kSensorCheckIds[i], QStringLiteral("Sensor %1 in use").arg(n));
        du.place(check, x + 6, y, 34, 12);
        tabOrder.append(check);
        m_checks[i] = check;
        m_addresses[i] = lineEdit(kelvor::kSensorAddressIds[i], QStringLiteral("Sensor %1 address").arg(n), x + 44, y, 48, 12);
        m_lengths[i] = lineEdit(kelvor::kSensorLengthIds[i], QStringLiteral("Sensor %1 length").arg(n), x + 97, y, 48, 12);
    }

    // Bottom: checking the grid, the collector's own settings, interval and clock.
    QPushButton* paraCheck = button(IDC_PARA_CHECK, QStringLiteral("Para Check"), QStringLiteral("Para Check"), 7, 256, 55, 14);
    QPushButton* reset = button(IDC_RESET_GRID, QStringLiteral("Reset"), QStringLiteral("Reset grid"), 66, 256, 45, 14);
    QPushButton* clear = button(IDC_CLEAR_CHECKS, QStringLiteral("Clear"), QStringLiteral("Clear checks"), 115, 256, 45, 14);

    group(QStringLiteral("Collector setting"), 7, 274, 226, 48);
    label(QStringLiteral("collector voltage"), 13, 287, 74, 8);
    m_editVoltage = lineEdit(IDC_VOLTAGE, QStringLiteral("collector voltage"), 89, 285, 48, 12);
    QPushButton* readCollector = button(IDC_READ_COLLECTOR, QStringLiteral("Read"), QStringLiteral("Read collector voltage and temperature"), 143, 284, 40, 14);
    label(QStringLiteral("collector temperature"), 13, 304, 74, 8);
    m_editTemperature = lineEdit(IDC_TEMPERATURE, QStringLiteral("collector temperature"), 89, 302, 48, 12);
    QPushButton* calibrate = button(IDC_CALIBRATE, QStringLiteral("Calib"), QStringLiteral("Calibrate collector"), 143, 301, 40, 14);

    group(QStringLiteral("Interval time"), 237, 274, 110, 48);
    m_editInterval = lineEdit(IDC_INTERVAL, QStringLiteral("Interval time"), 245, 293, 45, 12);
    m_editInterval->installEventFilter(this);
    QPushButton* timeSet = button(IDC_TIME_SET, QStringLiteral("Time Set"), QStringLiteral("Set interval time"), 295, 292, 45, 14);

    group(QStringLiteral("RTC set"), 351, 274, 115, 48);
    QPushButton* rtcSet = button(IDC_RTC_SET, QStringLiteral("RTC Set"), QStringLiteral("Set collector clock"), 381, 292, 55, 14);

    // The controls' table order is the tab order.
    for (qsizetype i = 1; i < tabOrder.size(); ++i)
        setTabOrder(tabOrder[i - 1], tabOrder[i]);

    // Maps each button to its handler so that one loop makes the connections.
    const std::pair<QPushButton*, void (CDialog_DTU_SET::*)()> handlers[] = {
        {setSensors, &CDialog_DTU_SET::OnSetSensors},       {readConfig, &CDialog_DTU_SET::OnReadConfig},
        {timeSet, &CDialog_DTU_SET::OnTimeSet},             {rtcSet, &CDialog_DTU_SET::OnRtcSet},
        {readData, &CDialog_DTU_SET::OnReadData},           {readAddress, &CDialog_DTU_SET::OnReadAddress},
        {setAddress, &CDialog_DTU_SET::OnSetAddress},       {readCollector, &CDialog_DTU_SET::OnReadCollector},
        {calibrate, &CDialog_DTU_SET::OnCalibrate},         {paraCheck, &CDialog_DTU_SET::OnParaCheck},
        {clear, &CDialog_DTU_SET::OnClearChecks},           {reset, &CDialog_DTU_SET::OnResetGrid},
    };
    for (const auto& [b, handler] : handlers)
        connect(b, &QPushButton::clicked, this, handler);
    // Buttons are found by the ids setControlId gave them, so this must run after they are
    // created. m_commandButtons keeps the order of kCommandButtons.
    for (size_t i = 0; i < std::size(kCommandButtons); ++i)
        m_commandButtons[i] = kelvor::control<QPushButton>(this, kCommandButtons[i]);
}

// Lists the station's connection names in the DTU box and selects the first one when there are
// any. It starts on channel 1, then loads and shows the default parameter file.
void CDialog_DTU_SET::OnInitDialog()
{
    for (const QString& name : m_station.connectionNames())
        m_comboDtu->addItem(name);
    if (m_comboDtu->count() > 0)
        m_comboDtu->setCurrentIndex(0);
    // setChecked does not emit clicked, so m_nSelectedChannel is set directly to match.
    m_radioChannel[0]->setChecked(true);
    m_radioChannel[1]->setChecked(false);
    m_nSelectedChannel = 1;
    const QString path = defaultParameterPath();
    setCaptionPath(path);
    // A file that fails to parse shows "File error!" and leaves the fields as they were built.
    ParseParameterText(kelvor::paramfile::loadDefault(path));
    // Only checks the interval field. An interval outside 1 to 1000 prompts as soon as the dialog
    // opens.
    UpdateData(true);
}

void CDialog_DTU_SET::showMessage(const QString& text, MessageIcon icon)
{
    m_desktop.showMessage(this, text, icon);
}

// Reads the radio buttons, not m_nSelectedChannel; the channel handlers keep the two in step.
int CDialog_DTU_SET::selectedChannel() const
{
    return m_radioChannel[0]->isChecked() ? 1 : 2;
}

unsigned CDialog_DTU_SET::interval() const
{
    return static_cast<unsigned>(kelvor::readDecimal(m_editInterval->text()));
}

// With false, copies the selected channel's interval and names into their fields, leaving the
// sensor grid alone. With true, it only validates the interval field and never writes the model.
bool CDialog_DTU_SET::UpdateData(bool saveAndValidate)
{
    if (!saveAndValidate) {
        const kelvor::ChannelParameters& channel = m_params.channel(selectedChannel());
        // Passing through readDecimal and QString::number shows the stored interval as a plain
        // number.
        m_editInterval->setText(QString::number(kelvor::readDecimal(channel.intervalTime)));
        m_editCollectorName->setText(channel.collectorName);
        m_editChannelName->setText(channel.channelName);
        return true;
    }
    // Warns, then focuses and selects the interval field so the user can retype it.
    auto fail = [&](const QString& prompt) {
        showMessage(prompt, MessageIcon::Warning);
        m_editInterval->setFocus();
        m_editInterval->selectAll();
        return false;
    };
    unsigned value = 0;
    // The format is tested before the range. For example, "abc" gets the positive-integer prompt,
    // while "0" or "1500" gets the 1 to 1000 prompt.
    if (!kelvor::exchangeUnsigned(m_editInterval->text(), value))
        return fail(kelvor::promptPositiveInteger());
    if (value < 1 || value > 1000)
        return fail(kelvor::promptRange(1, 1000));
    return true;
}

// Fills every field from one channel. A check box is ticked only when enabled equals 1, and
// lengths pass through lengthForDisplay.
void CDialog_DTU_SET::ShowChannel(const kelvor::ChannelParameters& channel)
{
    m_editCollectorName->setText(channel.collectorName);
    m_editChannelName->setText(channel.channelName);
    m_editInterval->setText(channel.intervalTime);
    for (size_t i = 0; i < kelvor::kSensorsPerChannel; ++i) {
        const kelvor::SensorSlot& slot = channel.sensors[i];
        m_checks[i]->setChecked(slot.enabled == 1);
        m_addresses[i]->setText(slot.address);
        m_lengths[i]->setText(kelvor::lengthForDisplay(slot.length));
    }
}

// Besides the grid, both radio captions are refreshed from the model, so each shows its own
// channel's name.
void CDialog_DTU_SET::ShowSelectedChannel()
{
    ShowChannel(m_params.channel(selectedChannel()));
    for (int c = 1; c <= 2; ++c)
        kelvor::setCaption(m_radioChannel[c - 1], m_params.channel(c).channelName, channelWhat(c));
}

// A click on the channel already shown does nothing. A real switch overwrites the grid with the
// model, so edits not yet committed by CommitToModel are replaced.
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

// Only the ticks are cleared; addresses and lengths stay.
void CDialog_DTU_SET::OnClearChecks()
{
    for (QCheckBox* check : m_checks)
        check->setChecked(false);
}

// Every row is ticked and given its row number as address and "1.5m" as length; for example, row
// index 4 gets address "5".
void CDialog_DTU_SET::OnResetGrid()
{
    for (size_t i = 0; i < kelvor::kSensorsPerChannel; ++i) {
        m_checks[i]->setChecked(true);
        m_addresses[i]->setText(QString::number(i + 1));
        m_lengths[i]->setText(QStringLiteral("1.5m"));
    }
}

// Runs when the interval field loses focus; it rewrites an accepted entry in normalized form but
// never writes the model. A refused entry shows its message and falls through to the restore
// below.
void CDialog_DTU_SET::OnIntervalKillFocus()
{
    unsigned value = 0;
    switch (kelvor::checkIntervalEntry(m_editInterval->text(), value)) {
    case kelvor::IntervalEntry::NotDigits:
        showMessage(QStringLiteral("Input error"), MessageIcon::Error);
        break;
    case kelvor::IntervalEntry::OutOfRange:
        showMessage(QStringLiteral("Pls input 0~2000"), MessageIcon::Warning);
        break;
    case kelvor::IntervalEntry::Accepted:
        m_editInterval->setText(QString::number(value));
        return;
    }
    // Refused: the field shows the channel's interval again.
    m_editInterval->setText(QString::number(kelvor::readDecimal(m_params.channel(selectedChannel()).intervalTime)));
}

// A name passing isValidName with 'U' is stored through setCollectorName, then the interval field
// is re-checked. A refused name shows an error, and the field is reset to channel 1's collector
// name from the model.
void CDialog_DTU_SET::OnCollectorNameKillFocus()
{
    const QString text = m_editCollectorName->text();
    if (kelvor::isValidName(text, u'U')) {
        m_params.setCollectorName(text);
        UpdateData(true);
        return;
    }
    showMessage(QStringLiteral("Input error"), MessageIcon::Error);
    m_editCollectorName->setText(m_params.channel(1).collectorName);
}

// A name passing isValidName with 'P' goes straight into the selected channel and that channel's
// radio caption. A refused name is replaced by the channel's stored name.
void CDialog_DTU_SET::OnChannelNameKillFocus()
{
    const int channel = selectedChannel();
    const QString text = m_editChannelName->text();
    if (kelvor::isValidName(text, u'P')) {
        m_params.channel(channel).channelName = text;
        kelvor::setCaption(m_radioChannel[channel - 1], text, channelWhat(channel));
        UpdateData(true);
        return;
    }
    showMessage(QStringLiteral("Input error"), MessageIcon::Error);
    m_editChannelName->setText(m_params.channel(channel).channelName);
}

// Copies the grid's raw state, row by row, for the validator; nothing is converted here.
kelvor::SensorGrid CDialog_DTU_SET::gridRows() const
{
    kelvor::SensorGrid grid;
    for (size_t i = 0; i < kelvor::kSensorsPerChannel; ++i) {
        grid[i].checked = m_checks[i]->isChecked();
        grid[i].address = m_addresses[i]->text();
        grid[i].length = m_lengths[i]->text();
    }
    return grid;
}

// The validator returns an empty string on success; otherwise its text is the warning shown, and
// false is returned.
bool CDialog_DTU_SET::ReadSensorGrid(kelvor::ChannelParameters& target)
{
    UpdateData(true); // a failed interval shows its prompt; the grid is checked all the same
    const QString fault = kelvor::ReadSensorGrid(gridRows(), target);
    if (fault.isEmpty())
        return true;
    showMessage(fault, MessageIcon::Warning);
    return false;
}

// The grid is parsed into a scratch copy first, so a refused grid leaves the model untouched. On
// success the sensors, the interval text and both names go into the selected channel.
bool CDialog_DTU_SET::CommitToModel()
{
    kelvor::ChannelParameters scratch;
    if (!ReadSensorGrid(scratch))
        return false;
    kelvor::ChannelParameters& target = m_params.channel(selectedChannel());
    target.sensors = scratch.sensors;
    target.intervalTime = m_editInterval->text();
    m_params.setCollectorName(m_editCollectorName->text());
    target.channelName = m_editChannelName->text();
    return true;
}

// Validates the grid without committing; the scratch copy is discarded either way.
void CDialog_DTU_SET::OnParaCheck()
{
    kelvor::ChannelParameters scratch;
    if (ReadSensorGrid(scratch))
        showMessage(QStringLiteral("Input right"), MessageIcon::Information);
    else
        showMessage(QStringLiteral("Input error"), MessageIcon::Error);
}

// The default file is kDefaultFileName inside the station's data directory.
QString CDialog_DTU_SET::defaultParameterPath() const
{
    return QDir(m_station.config().dataDirectory).filePath(QString::fromLatin1(kelvor::paramfile::kDefaultFileName));
}

void CDialog_DTU_SET::setCaptionPath(const QString& path)
{
    // The title becomes the caption, three spaces and the path with the platform's separators.
    setWindowTitle(kCaption + QStringLiteral("   ") + QDir::toNativeSeparators(path));
}

// On success the selected channel is shown again. On failure only the message appears, and the
// fields are not refreshed.
bool CDialog_DTU_SET::ParseParameterText(const QString& text)
{
    if (!kelvor::ParseParameterText(text, m_params)) {
        showMessage(QStringLiteral("File error!"), MessageIcon::Error);
        return false;
    }
    ShowSelectedChannel();
    return true;
}

// Cancelling the file chooser changes nothing. The title takes the chosen path before the read, so
// it names that file even when it cannot be opened.
void CDialog_DTU_SET::OnParameterFileOpen()
{
    kelvor::FileDialogRequest request;
    request.mode = kelvor::FileDialogRequest::Mode::Open;
    request.filter = QStringLiteral("文件 (*.ini)|*.ini||");
    request.initialFolder = m_station.config().dataDirectory;
    const std::optional<QString> path = m_desktop.chooseFile(nullptr, request);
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

// Commits first, so a refused grid stops before any file dialog. The proposed file name is the
// station clock's 14-character time stamp, with an "ini" suffix and an overwrite prompt.
void CDialog_DTU_SET::OnParameterFileSave()
{
    if (!CommitToModel())
        return;
    kelvor::FileDialogRequest request;
    request.mode = kelvor::FileDialogRequest::Mode::Save;
    request.filter = QStringLiteral("文件 (*.ini)|*.ini||");
    request.proposedName = kelvor::timeStamp14(m_station.config().clock());
    request.defaultSuffix = QStringLiteral("ini");
    request.confirmOverwrite = true;
    const std::optional<QString> path = m_desktop.chooseFile(this, request);
    if (!path)
        return; // the commit stays
    setCaptionPath(*path);
    QString error;
    if (!kelvor::paramfile::save(*path, m_params, &error)) {
        // Nothing is read back: an older file there must not replace what was committed.
        showMessage(QStringLiteral("can not open file!\n%1\n%2").arg(QDir::toNativeSeparators(*path), error),
                    MessageIcon::Warning);
        return;
    }
    // Reading the saved file back shows exactly what was written. An unreadable file passes empty
    // text to the parser instead.
    ParseParameterText(kelvor::textfile::loadWithCrLf(*path).value_or(QString()));
}

// A refused build shows its fault and focuses the first input when faultInput is 1, and the second
// otherwise. Commands built without inputs pass null for both, so focus stays where it is.
void CDialog_DTU_SET::sendCommand(const kelvor::CommandBuild& command, QLineEdit* firstInput, QLineEdit* secondInput)
{
    if (!command.ok()) { // refused input: say why and go to the field
        showMessage(command.fault, MessageIcon::Warning);
        if (QLineEdit* input = command.faultInput == 1 ? firstInput : secondInput)
            input->setFocus();
        return;
    }
    // The buttons are off before the command leaves: an outcome given at once turns them on.
    DisableCommandButtons();
    // The request carries the frame text, the command code and the DTU named by the box's current
    // text.
    kelvor::DtuRequest request;
    request.text = command.text;
    request.commandCode = command.commandCode;
    request.dtuName = m_comboDtu->currentText();
    m_station.sendCommand(request);
}

// Acts on the nine buttons looked up in buildWindow.
void CDialog_DTU_SET::setCommandButtonsEnabled(bool enabled)
{
    for (QPushButton* button : m_commandButtons)
        button->setEnabled(enabled);
}

void CDialog_DTU_SET::DisableCommandButtons()
{
    setCommandButtonsEnabled(false);
}

void CDialog_DTU_SET::EnableCommandButtons()
{
    setCommandButtonsEnabled(true);
}

// Sends nothing, and leaves the buttons on, when the grid is refused. The frame is built from the
// freshly committed model.
void CDialog_DTU_SET::OnSetSensors()
{
    if (CommitToModel())
        sendCommand(kelvor::build::setSensors(m_params, selectedChannel(), m_station.config().clock()));
}

void CDialog_DTU_SET::OnTimeSet()
{
    if (CommitToModel())
        sendCommand(kelvor::build::setInterval(m_params, selectedChannel(), m_station.config().clock()));
}

// This and the other plain commands are built from the model as it stands, so uncommitted grid
// edits are not included.
void CDialog_DTU_SET::OnRtcSet()
{
    sendCommand(kelvor::build::plain(m_params, selectedChannel(), kelvor::command::SetClock, m_station.config().clock()));
}

void CDialog_DTU_SET::OnReadData()
{
    sendCommand(kelvor::build::plain(m_params, selectedChannel(), kelvor::command::ReadData, m_station.config().clock()));
}

void CDialog_DTU_SET::OnReadConfig()
{
    sendCommand(kelvor::build::plain(m_params, selectedChannel(), kelvor::command::ReadConfig, m_station.config().clock()));
}

void CDialog_DTU_SET::OnReadAddress()
{
    sendCommand(kelvor::build::plain(m_params, selectedChannel(), kelvor::command::ReadAddress, m_station.config().clock()));
}

void CDialog_DTU_SET::OnReadCollector()
{
    sendCommand(kelvor::build::plain(m_params, selectedChannel(), kelvor::command::ReadCollector, m_station.config().clock()));
}

// The builder checks the two address fields. Its faultInput picks the old field (1) or the new one
// for focus.
void CDialog_DTU_SET::OnSetAddress()
{
    sendCommand(kelvor::build::setAddress(m_params, selectedChannel(), m_editOldAddress->text(),
                                          m_editNewAddress->text(), m_station.config().clock()),
                m_editOldAddress, m_editNewAddress);
}

// The voltage and temperature fields are checked by the builder in the same way, in that order.
void CDialog_DTU_SET::OnCalibrate()
{
    sendCommand(kelvor::build::calibrate(m_params, selectedChannel(), m_editVoltage->text(),
                                         m_editTemperature->text(), m_station.config().clock()),
                m_editVoltage, m_editTemperature);
}

// Every outcome turns the buttons back on. A ReadConfig success fills the model; other codes go to
// ReadValueReply, which acts only on address and collector replies. A failed outcome's message
// uses the Question icon.
void CDialog_DTU_SET::OnDtuResponse(const kelvor::DtuRequest& response)
{
    if (m_closing)
        return;
    EnableCommandButtons();
    const int code = kelvor::responseCode(response);
    // A reading that fails says so and nothing else: never "Read OK" for a failure.
    if (code == kelvor::command::successCode(kelvor::command::ReadConfig)) {
        // The reply handler has already shown its own message, so returning here avoids a second
        // one.
        if (!ReadConfigReply(response.text))
            return;
    } else if (!ReadValueReply(code, response.text)) {
        return;
    }
    const kelvor::ReplyOutcome outcome = kelvor::outcomeForCode(code);
    showMessage(outcome.message, outcome.succeeded ? MessageIcon::Information : MessageIcon::Question);
}

// On success the reply replaces the parameters in m_params and the selected channel is redrawn,
// discarding uncommitted grid edits.
bool CDialog_DTU_SET::ReadConfigReply(const QString& text)
{
    if (!kelvor::ReadConfigReply(text, m_params)) {
        showMessage(QStringLiteral("Set fail"), MessageIcon::Question);
        return false;
    }
    ShowSelectedChannel();
    return true;
}

// Returns true without changing anything for codes other than the two reads.
bool CDialog_DTU_SET::ReadValueReply(int code, const QString& text)
{
    using kelvor::command::successCode;
    if (code == successCode(kelvor::command::ReadAddress)) {
        const std::optional<QString> address = kelvor::readAddressReply(text);
        if (!address) {
            showMessage(QStringLiteral("return error"), MessageIcon::Warning);
            return false;
        }
        m_editOldAddress->setText(*address);
        // Focusing the old address field puts it next to the new-address field, ready for Set.
        m_editOldAddress->setFocus();
    } else if (code == successCode(kelvor::command::ReadCollector)) {
        const std::optional<kelvor::CollectorReading> reading = kelvor::readCollectorReply(text);
        if (!reading) {
            showMessage(QStringLiteral("return error"), MessageIcon::Warning);
            return false;
        }
        m_editVoltage->setText(reading->voltage);
        m_editTemperature->setText(reading->temperature);
        m_editVoltage->setFocus();
    }
    return true;
}

// Runs the three field checks on FocusOut. m_inFieldCheck skips any FocusOut raised while a check
// is running, for example when its message box or UpdateData's refocus moves the keyboard.
bool CDialog_DTU_SET::eventFilter(QObject* watched, QEvent* event)
{
    // A menu opening takes the keyboard for a moment; the field has not been left.
    if (event->type() == QEvent::FocusOut && !m_inFieldCheck
        && static_cast<QFocusEvent*>(event)->reason() != Qt::PopupFocusReason) {
        m_inFieldCheck = true;
        if (watched == m_editInterval)
            OnIntervalKillFocus();
        else if (watched == m_editCollectorName)
            OnCollectorNameKillFocus();
        else if (watched == m_editChannelName)
            OnChannelNameKillFocus();
        m_inFieldCheck = false;
    }
    // The event is always passed on; the filter never consumes it, so normal focus handling
    // continues.
    return QDialog::eventFilter(watched, event);
}

void CDialog_DTU_SET::OnOK()
{
    // OnOK hides only when the interval passes; otherwise its prompt is shown and the dialog
    // stays.
    if (UpdateData(true))
        hide(); // a modeless dialog ends by hiding: everything it holds stays
}

void CDialog_DTU_SET::OnCancel()
{
    // m_closing is set first so that outcomes already queued are ignored. deleteLater defers
    // deletion until control returns to the event loop, so calling handlers such as keyPressEvent
    // can still finish.
    m_closing = true;
    emit closing();
    hide();
    deleteLater();
}

// Replaces QDialog's own Enter and Esc handling, which would accept or reject the dialog.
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

// Accepting the close and running OnCancel makes the close box destroy the dialog, just as Esc
// does.
void CDialog_DTU_SET::closeEvent(QCloseEvent* event)
{
    event->accept();
    OnCancel();
}
