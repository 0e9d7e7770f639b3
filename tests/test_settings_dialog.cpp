// The collector settings dialog, offscreen, with its default parameter file in a temporary
// folder standing in for the executable's folder.
#include "support/windowtesting.h"

#include "ui/controls.h"
#include "platform/textfile.h"
#include "app/dialog_dtu_set.h"
#include "settings/paramfile.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QtTest>

using namespace kelvor;
using namespace kelvor::test;
using Dlg = CDialog_DTU_SET;

namespace {

// The dialog is opened through the main dialog's OnCollectorParameter handler and then fetched
// from the main dialog, which owns the pointer. The default parameter file lives in moduleDir.
struct Settings : StationFixture {
    Dlg* open()
    {
        dlg().OnCollectorParameter();
        return dlg().settingsDialog();
    }
    QString iniPath() const { return moduleDir() + "/DTU_PARAMETER.ini"; }
    void writeIni(const QByteArray& bytes) const { QVERIFY(textfile::write(iniPath(), bytes)); }
};

QLineEdit* field(Dlg* d, int id)
{
    return control<QLineEdit>(d, id);
}
// Sensor numbers are 1-based while the control id tables are 0-based, hence the subtraction in
// these helpers.
QCheckBox* check(Dlg* d, int sensor)
{
    return control<QCheckBox>(d, kSensorCheckIds[size_t(sensor - 1)]);
}
QLineEdit* address(Dlg* d, int sensor)
{
    return field(d, kSensorAddressIds[size_t(sensor - 1)]);
}
QLineEdit* length(Dlg* d, int sensor)
{
    return field(d, kSensorLengthIds[size_t(sensor - 1)]);
}
QRadioButton* radio(Dlg* d, int channel)
{
    // Any channel number other than 1 selects the channel 2 button.
    return control<QRadioButton>(d, channel == 1 ? Dlg::IDC_CHANNEL1 : Dlg::IDC_CHANNEL2);
}

// A default file whose channel 2 differs: sensors enabled only when odd, addresses 100+n.
QByteArray twoChannelFile()
{
    QString text = crlf(paramfile::defaultText());
    // Splitting at the channel 2 marker keeps the replacements away from channel 1's identical
    // lines.
    const qsizetype ch2 = text.indexOf("CHANNEL2 PARAMETER");
    QString second = text.mid(ch2);
    // Each default line becomes, for example for n = 2, "NO.2 FALSE 102 200", which the dialog
    // shows as "0.2m".
    for (int n = 32; n >= 1; --n)
        second.replace(QString("NO.%1 TRUE %1 1500").arg(n),
                       QString("NO.%1 %2 %3 %4").arg(n).arg(n % 2 ? "TRUE" : "FALSE").arg(100 + n).arg(n * 100));
    text = text.left(ch2) + second;
    text.replace("P002 = CHANNEL2 NAME", "P009 = CHANNEL2 NAME");
    text.replace("5 = CHANNEL 2 INTERVAL TIME", "60 = CHANNEL 2 INTERVAL TIME");
    return text.toLatin1();
}

} // namespace

class TestSettingsDialog : public QObject {
    Q_OBJECT
private slots:
    void createdOnceAndShownAgain();
    void escapeOrCloseBoxDestroys_data();
    void escapeOrCloseBoxDestroys();
    void enterHidesAndKeepsEverything();
    void enterWithABadIntervalStays();
    void mainWindowTakesTheDialogWithIt();
    void dtuListComesFromTheRegistry();
    void defaultFileIsWrittenWhenMissing_data();
    void defaultFileIsWrittenWhenMissing();
    void channelSwitchShowsTheStoredChannel();
    void clearAndReset();
    void paraCheck_data();
    void paraCheck();
    void intervalField_data();
    void intervalField();
    void collectorNameField();
    void channelNameFieldRenamesTheSelectedChannel();
    void commitChangesOnlyTheSelectedChannel();
    void fileSaveThenOpenGivesTheSameValues();
    void fileSaveCancelledKeepsTheCommit();
    void unwritableSaveKeepsTheOperatorsValues_data();
    void unwritableSaveKeepsTheOperatorsValues();
    void fileOpenErrors();
    void menuOpeningIsNoLeavingOfAField();
    void enterPressesTheFocusedButton();
    void responsesQueuedBeforeEscAreNotShown();
    void namesAFileCannotHoldAreNotSaved();
};

// The dialog is created on the first open only. Hiding it and opening again returns the same
// object and shows it, with no message boxes along the way.
void TestSettingsDialog::createdOnceAndShownAgain()
{
    Settings s;
    QVERIFY(!s.dlg().settingsDialog());
    Dlg* first = s.open();
    QVERIFY(first && first->isVisible());
    first->hide();
    QCOMPARE(s.open(), first);
    QVERIFY(first->isVisible());
    QCOMPARE(s.desktop.messages.size(), size_t(0));
}

void TestSettingsDialog::escapeOrCloseBoxDestroys_data()
{
    QTest::addColumn<bool>("escape");
    QTest::newRow("Esc") << true;
    QTest::newRow("close box") << false;
}

// Esc and the close box both destroy the dialog. The main dialog forgets its pointer at once, but
// the object is deleted only once events run, so QTRY_VERIFY waits on the QPointer. The next open
// builds a fresh dialog from the file, and the unsaved name is gone.
void TestSettingsDialog::escapeOrCloseBoxDestroys()
{
    QFETCH(bool, escape);
    Settings s;
    QPointer<Dlg> first = s.open();
    field(first, Dlg::IDC_COLLECTOR_NAME)->setText("U777"); // not saved: lost
    if (escape)
        QTest::keyClick(first, Qt::Key_Escape);
    else
        first->close();
    QVERIFY(!s.dlg().settingsDialog());
    QTRY_VERIFY(!first);
    Dlg* second = s.open();
    QVERIFY(second);
    QCOMPARE(field(second, Dlg::IDC_COLLECTOR_NAME)->text(), QString("U001"));
}

// Return in an ordinary field hides the dialog without destroying it, so the selected channel and
// the uncommitted grid text are still there when it is shown again.
void TestSettingsDialog::enterHidesAndKeepsEverything()
{
    Settings s;
    Dlg* d = s.open();
    radio(d, 2)->click();
    address(d, 3)->setText("33");
    QTest::keyClick(field(d, Dlg::IDC_OLD_ADDRESS), Qt::Key_Return);
    QVERIFY(!d->isVisible());
    QCOMPARE(s.dlg().settingsDialog(), d);
    QCOMPARE(s.open(), d);
    QCOMPARE(d->selectedChannel(), 2);
    QCOMPARE(address(d, 3)->text(), QString("33"));
}

// The Enter path runs its own interval check, which refuses 0, while the field's kill-focus check
// in intervalField accepts 0. Each refusal shows one message and keeps the dialog open.
void TestSettingsDialog::enterWithABadIntervalStays()
{
    Settings s;
    Dlg* d = s.open();
    field(d, Dlg::IDC_INTERVAL)->setText("0");
    QTest::keyClick(d, Qt::Key_Enter);
    QCOMPARE(s.desktop.texts(), QStringList{"请输入一个 1 至 1000 之间的整数。"});
    QVERIFY(d->isVisible());
    field(d, Dlg::IDC_INTERVAL)->setText("x");
    QTest::keyClick(d, Qt::Key_Enter);
    QCOMPARE(s.desktop.texts().constLast(), QString("请输入一个正整数。"));
    QVERIFY(d->isVisible());
}

// Destroying the fixture, and with it the main window, must delete the dialog, which the QPointer
// reports.
void TestSettingsDialog::mainWindowTakesTheDialogWithIt()
{
    auto s = std::make_unique<Settings>();
    QPointer<Dlg> d = s->open();
    s.reset(); // closing the main window destroys the dialog once
    QVERIFY(!d);
}

// The DTU list is filled from the station's connections when the dialog is built. A connection
// that never registered shows as "NO NAME", and the first entry is selected.
void TestSettingsDialog::dtuListComesFromTheRegistry()
{
    Settings s;
    {
        Dlg* empty = s.open();
        QCOMPARE(control<QComboBox>(empty, Dlg::IDC_DTU)->count(), 0);
        // OnCancel destroys the empty dialog, so the next open builds a new one that reads the
        // three connections.
        empty->OnCancel();
    }
    const quint16 port = s.openServer();
    DtuClient a(port), b(port), c(port);
    QTRY_COMPARE(s.station().connectionCount(), 3);
    a.registerName("U001");
    b.registerName("U002");
    QTRY_COMPARE(s.station().connectionNames(), (QStringList{"U001", "U002", "NO NAME"}));
    Dlg* d = s.open();
    auto* combo = control<QComboBox>(d, Dlg::IDC_DTU);
    QCOMPARE(combo->count(), 3);
    QCOMPARE(combo->itemText(0), QString("U001"));
    QCOMPARE(combo->itemText(2), QString("NO NAME"));
    QCOMPARE(combo->currentText(), QString("U001"));
    DtuClient late(port);
    QTRY_COMPARE(s.station().connectionCount(), 4);
    // Connections made later are not added to a dialog that already exists.
    QCOMPARE(combo->count(), 3); // until the dialog is created again
}

// A missing file, or one without the marker, is replaced by the default bytes. A file with the
// marker on a later line is kept, which matches the parser's rule.
void TestSettingsDialog::defaultFileIsWrittenWhenMissing_data()
{
    QTest::addColumn<QByteArray>("existing");
    QTest::addColumn<bool>("kept");
    QTest::newRow("missing") << QByteArray() << false;
    QTest::newRow("not a parameter file") << QByteArray("hello\r\n") << false;
    QByteArray elsewhere = twoChannelFile();
    elsewhere.replace("KM_DTU_PARAMETER\r\nKM_DEMO = DTU SN", "first\r\nKM_DTU_PARAMETER");
    QTest::newRow("marker not on line 1") << elsewhere << true;
}

void TestSettingsDialog::defaultFileIsWrittenWhenMissing()
{
    QFETCH(QByteArray, existing);
    QFETCH(bool, kept);
    Settings s;
    // An empty byte array means no file is written at all.
    if (!existing.isEmpty())
        s.writeIni(existing);
    Dlg* d = s.open();
    // The caption always names the parameter file in use.
    QCOMPARE(d->windowTitle(), "Collector set   " + s.iniPath());
    const QByteArray expected = kept ? existing : textfile::encode(paramfile::defaultText());
    QCOMPARE(fileBytes(s.iniPath()), expected);
    QCOMPARE(d->parameters().channel(1).collectorName, QString("U001"));
    QCOMPARE(radio(d, 2)->text(), kept ? QString("P009") : QString("P002"));
    QVERIFY(s.desktop.messages.empty());
}

// The radio labels show the stored channel names. Switching channel reloads every field from that
// channel's model and drops grid text that was never committed.
void TestSettingsDialog::channelSwitchShowsTheStoredChannel()
{
    Settings s;
    s.writeIni(twoChannelFile());
    Dlg* d = s.open();
    QCOMPARE(radio(d, 1)->text(), QString("P001"));
    QCOMPARE(radio(d, 2)->text(), QString("P009"));
    address(d, 1)->setText("typed");
    radio(d, 2)->click();
    QCOMPARE(field(d, Dlg::IDC_CHANNEL_NAME)->text(), QString("P009"));
    QCOMPARE(field(d, Dlg::IDC_INTERVAL)->text(), QString("60"));
    QCOMPARE(d->interval(), 60u);
    QVERIFY(check(d, 1)->isChecked());
    QVERIFY(!check(d, 2)->isChecked());
    QCOMPARE(address(d, 2)->text(), QString("102"));
    QCOMPARE(length(d, 2)->text(), QString("0.2m"));
    // Clicking the already selected channel reloads the same stored values, so nothing visible
    // changes.
    radio(d, 2)->click(); // again: nothing changes
    QCOMPARE(address(d, 2)->text(), QString("102"));
    radio(d, 1)->click();
    QCOMPARE(address(d, 1)->text(), QString("1")); // the typed text is gone
    QVERIFY(check(d, 2)->isChecked());
}

// OnClearChecks clears only the check boxes, leaving addresses and lengths, and the model does not
// change until a commit. OnResetGrid restores every row to checked, address n and "1.5m".
void TestSettingsDialog::clearAndReset()
{
    Settings s;
    Dlg* d = s.open();
    address(d, 5)->setText("55");
    length(d, 5)->setText("2m");
    d->OnClearChecks();
    for (int n = 1; n <= 32; ++n)
        QVERIFY(!check(d, n)->isChecked());
    QCOMPARE(address(d, 5)->text(), QString("55"));
    QCOMPARE(d->parameters().channel(1).sensors[4].enabled, 1); // the model waits for a commit
    d->OnResetGrid();
    for (int n = 1; n <= 32; ++n) {
        QVERIFY(check(d, n)->isChecked());
        QCOMPARE(address(d, n)->text(), QString::number(n));
        QCOMPARE(length(d, n)->text(), QString("1.5m"));
    }
}

// A passing check shows one information box, "Input right". A failing check shows the specific
// warning first and then an "Input error" error box. Setting sensor 9 to "5" clashes with sensor
// 5's default address.
void TestSettingsDialog::paraCheck_data()
{
    QTest::addColumn<int>("sensor");
    QTest::addColumn<QString>("addressText");
    QTest::addColumn<QString>("lengthText");
    QTest::addColumn<QStringList>("messages");
    QTest::newRow("default grid") << 0 << "" << "" << QStringList{"Input right"};
    QTest::newRow("bad address") << 4 << "4x" << "1.5m" << QStringList{"NO.4 input address error!", "Input error"};
    QTest::newRow("bad length") << 6 << "6" << "1.5" << QStringList{"NO.6 input length error!", "Input error"};
    QTest::newRow("duplicate") << 9 << "5" << "1.5m" << QStringList{"NO.5 and NO.9 input address error!", "Input error"};
}

void TestSettingsDialog::paraCheck()
{
    QFETCH(int, sensor);
    QFETCH(QString, addressText);
    QFETCH(QString, lengthText);
    QFETCH(QStringList, messages);
    Settings s;
    Dlg* d = s.open();
    if (sensor) {
        address(d, sensor)->setText(addressText);
        length(d, sensor)->setText(lengthText);
    }
    // The model is captured so the check can be shown to only validate; it must not commit the
    // grid.
    const CollectorParameters before = d->parameters();
    control<QPushButton>(d, Dlg::IDC_PARA_CHECK)->click();
    QCOMPARE(s.desktop.texts(), messages);
    QCOMPARE(s.desktop.messages.back().icon, sensor ? MessageIcon::Error : MessageIcon::Information);
    if (sensor)
        QCOMPARE(s.desktop.messages.front().icon, MessageIcon::Warning);
    QCOMPARE(FormatParameterText(d->parameters()), FormatParameterText(before));
    if (sensor)
        QCOMPARE(address(d, sensor)->text(), addressText);
}

// On leaving the interval field, values from 0 to 2000 are kept and empty text becomes "0". An
// out-of-range value gives a warning, and non-digits give an error; both restore the previous
// value, "5".
void TestSettingsDialog::intervalField_data()
{
    QTest::addColumn<QString>("entered");
    QTest::addColumn<QString>("shown");
    QTest::addColumn<QString>("message");
    QTest::addColumn<int>("icon");
    QTest::newRow("0") << "0" << "0" << "" << 0;
    QTest::newRow("2000") << "2000" << "2000" << "" << 0;
    QTest::newRow("empty becomes 0") << "" << "0" << "" << 0;
    QTest::newRow("2001") << "2001" << "5" << "Pls input 0~2000" << int(MessageIcon::Warning);
    QTest::newRow("12a") << "12a" << "5" << "Input error" << int(MessageIcon::Error);
}

void TestSettingsDialog::intervalField()
{
    QFETCH(QString, entered);
    QFETCH(QString, shown);
    QFETCH(QString, message);
    QFETCH(int, icon);
    Settings s;
    Dlg* d = s.open();
    field(d, Dlg::IDC_INTERVAL)->setText(entered);
    d->OnIntervalKillFocus();
    QCOMPARE(field(d, Dlg::IDC_INTERVAL)->text(), shown);
    QCOMPARE(s.desktop.texts(), message.isEmpty() ? QStringList{} : QStringList{message});
    if (!message.isEmpty())
        QCOMPARE(int(s.desktop.messages.front().icon), icon);
    // The model keeps "5" even for accepted entries, because only a commit copies the field.
    QCOMPARE(d->parameters().channel(1).intervalTime, QString("5")); // the commit takes the field
}

// Leaving the collector field writes a valid name to both channels at once. A rejected name shows
// an error and puts back the last accepted name, here "U9", not the one from the file.
void TestSettingsDialog::collectorNameField()
{
    Settings s;
    Dlg* d = s.open();
    field(d, Dlg::IDC_COLLECTOR_NAME)->setText("U9");
    d->OnCollectorNameKillFocus();
    QCOMPARE(d->parameters().channel(1).collectorName, QString("U9"));
    QCOMPARE(d->parameters().channel(2).collectorName, QString("U9"));
    QVERIFY(s.desktop.messages.empty());
    for (const char* bad : {"U1000", "u001", "X001", "U0a1", ""}) {
        field(d, Dlg::IDC_COLLECTOR_NAME)->setText(bad);
        d->OnCollectorNameKillFocus();
        QCOMPARE(s.desktop.texts().constLast(), QString("Input error"));
        QCOMPARE(s.desktop.messages.back().icon, MessageIcon::Error);
        QCOMPARE(field(d, Dlg::IDC_COLLECTOR_NAME)->text(), QString("U9"));
        QCOMPARE(d->parameters().channel(2).collectorName, QString("U9"));
    }
}

// Leaving the channel name field renames only the selected channel, both its radio label and the
// model. A name that does not start with P is refused and the field is restored.
void TestSettingsDialog::channelNameFieldRenamesTheSelectedChannel()
{
    Settings s;
    Dlg* d = s.open();
    radio(d, 2)->click();
    field(d, Dlg::IDC_CHANNEL_NAME)->setText("P077");
    d->OnChannelNameKillFocus();
    QCOMPARE(radio(d, 2)->text(), QString("P077"));
    QCOMPARE(d->parameters().channel(2).channelName, QString("P077"));
    QCOMPARE(d->parameters().channel(1).channelName, QString("P001"));
    field(d, Dlg::IDC_INTERVAL)->setText("7");
    d->OnIntervalKillFocus();
    QCOMPARE(field(d, Dlg::IDC_CHANNEL_NAME)->text(), QString("P077"));
    field(d, Dlg::IDC_CHANNEL_NAME)->setText("Q1");
    d->OnChannelNameKillFocus();
    QCOMPARE(s.desktop.texts(), QStringList{"Input error"});
    QCOMPARE(field(d, Dlg::IDC_CHANNEL_NAME)->text(), QString("P077"));
}

// A commit writes the grid, interval and channel name into the selected channel only, and the
// collector name into the shared name. The lengths are stored in millimetres: "0.3m" becomes
// "300".
void TestSettingsDialog::commitChangesOnlyTheSelectedChannel()
{
    Settings s;
    Dlg* d = s.open();
    const ChannelParameters channel1 = d->parameters().channel(1);
    radio(d, 2)->click();
    check(d, 3)->setChecked(false);
    address(d, 4)->setText("44");
    length(d, 4)->setText("0.3m");
    field(d, Dlg::IDC_INTERVAL)->setText("30");
    field(d, Dlg::IDC_CHANNEL_NAME)->setText("P005");
    field(d, Dlg::IDC_COLLECTOR_NAME)->setText("U005");
    QVERIFY(d->CommitToModel());
    const ChannelParameters& ch2 = d->parameters().channel(2);
    QCOMPARE(ch2.sensors[2].enabled, 0);
    QCOMPARE(ch2.sensors[3].address, QString("44"));
    QCOMPARE(ch2.sensors[3].length, QString("300"));
    QCOMPARE(ch2.intervalTime, QString("30"));
    QCOMPARE(ch2.channelName, QString("P005"));
    QCOMPARE(d->parameters().channel(1).collectorName, QString("U005"));
    QCOMPARE(d->parameters().channel(1).channelName, channel1.channelName);
    QCOMPARE(d->parameters().channel(1).intervalTime, channel1.intervalTime);
    QCOMPARE(d->parameters().channel(1).sensors[3].address, QString("4"));

    // A failing grid changes nothing.
    const QString before = FormatParameterText(d->parameters());
    length(d, 1)->setText("bad");
    address(d, 2)->setText("99");
    // A failing grid makes the commit return false, and the formatted model stays identical.
    QVERIFY(!d->CommitToModel());
    QCOMPARE(FormatParameterText(d->parameters()), before);
}

// Saving commits the fields first, asks for a path with overwrite confirmation, writes 74 CR LF
// lines and switches the caption to the saved path. An empty address leaves two blanks, as in
// "NO.7 TRUE  2400".
void TestSettingsDialog::fileSaveThenOpenGivesTheSameValues()
{
    Settings s;
    Dlg* d = s.open();
    address(d, 7)->setText("");
    length(d, 7)->setText("2.4m");
    check(d, 8)->setChecked(false);
    field(d, Dlg::IDC_CHANNEL_NAME)->setText("P123");
    const QString path = s.moduleDir() + "/site.ini";
    // fileAnswers queues the reply for the next file dialog; a path answers it and nullopt
    // cancels.
    s.desktop.fileAnswers.push_back(path);
    d->OnParameterFileSave();
    QVERIFY(s.desktop.messages.empty());
    const FileDialogRequest& request = s.desktop.fileRequests.back();
    QCOMPARE(request.mode, FileDialogRequest::Mode::Save);
    QCOMPARE(request.filter, QStringLiteral("文件 (*.ini)|*.ini||"));
    QCOMPARE(request.proposedName, QString("20261214165607"));
    QVERIFY(request.confirmOverwrite);
    QCOMPARE(d->windowTitle(), "Collector set   " + path);
    const QByteArray saved = fileBytes(path);
    QCOMPARE(saved.count("\r\n"), 74);
    QVERIFY(saved.contains("NO.7 TRUE  2400\r\nNO.8 FALSE 8 1500\r\n"));
    const QString savedText = FormatParameterText(d->parameters());

    // The grid is reset and committed so the model differs from the saved file before it is opened
    // again. The open dialog starts in moduleDir.
    d->OnResetGrid();
    QVERIFY(d->CommitToModel());
    s.desktop.fileAnswers.push_back(path);
    d->OnParameterFileOpen();
    QCOMPARE(s.desktop.fileRequests.back().initialFolder, s.moduleDir());
    QCOMPARE(s.desktop.fileRequests.back().mode, FileDialogRequest::Mode::Open);
    QCOMPARE(FormatParameterText(d->parameters()), savedText);
    QCOMPARE(length(d, 7)->text(), QString("2.4m"));
    QVERIFY(!check(d, 8)->isChecked());
    QCOMPARE(radio(d, 1)->text(), QString("P123"));
}

// The commit happens before the file dialog, so cancelling keeps the committed address, while the
// caption still names the old file.
void TestSettingsDialog::fileSaveCancelledKeepsTheCommit()
{
    Settings s;
    Dlg* d = s.open();
    address(d, 1)->setText("71");
    s.desktop.fileAnswers.push_back(std::nullopt);
    d->OnParameterFileSave();
    QCOMPARE(d->parameters().channel(1).sensors[0].address, QString("71"));
    QCOMPARE(d->windowTitle(), "Collector set   " + s.iniPath());
}

void TestSettingsDialog::unwritableSaveKeepsTheOperatorsValues_data()
{
    QTest::addColumn<QString>("fault");
    QTest::newRow("read-only folder with an older file") << "read-only";
    QTest::newRow("path is a directory") << "directory";
}

// Whether the target is a read-only file in a read-only folder or a directory, saving shows
// exactly one warning that starts with the path. The operator's values stay both in the model and
// in the fields.
void TestSettingsDialog::unwritableSaveKeepsTheOperatorsValues()
{
    QFETCH(QString, fault);
    Settings s;
    Dlg* d = s.open();
    const QString folder = s.moduleDir() + "/site";
    QVERIFY(QDir().mkpath(folder));
    QString path = folder + "/old.ini";
    std::unique_ptr<ReadOnlyFolder> readOnly;
    if (fault == "directory") {
        QVERIFY(QDir().mkpath(path));
    } else {
        QByteArray older = textfile::encode(paramfile::defaultText());
        older.replace("U001 = DTU NAME", "U666 = DTU NAME");
        QVERIFY(textfile::write(path, older));
        QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::ReadGroup | QFileDevice::ReadOther);
        readOnly = std::make_unique<ReadOnlyFolder>(folder);
    }
    field(d, Dlg::IDC_COLLECTOR_NAME)->setText("U042");
    address(d, 2)->setText("77");
    s.desktop.fileAnswers.push_back(path);
    d->OnParameterFileSave();
    // The folder's permissions are restored right after the save, before the checks run.
    readOnly.reset();
    QCOMPARE(s.desktop.messages.size(), size_t(1));
    QVERIFY2(s.desktop.messages[0].text.startsWith("can not open file!\n" + path), qPrintable(s.desktop.messages[0].text));
    QCOMPARE(s.desktop.messages[0].icon, MessageIcon::Warning);
    QCOMPARE(d->parameters().channel(2).collectorName, QString("U042"));
    QCOMPARE(d->parameters().channel(1).sensors[1].address, QString("77"));
    QCOMPARE(field(d, Dlg::IDC_COLLECTOR_NAME)->text(), QString("U042"));
    QCOMPARE(address(d, 2)->text(), QString("77"));
}

// A missing file gives "can not open file!", yet the caption still switches to that path. A file
// without the marker gives a "File error!" error and leaves the model unchanged. Cancelling shows
// nothing new.
void TestSettingsDialog::fileOpenErrors()
{
    Settings s;
    Dlg* d = s.open();
    const QString missing = s.moduleDir() + "/missing.ini";
    s.desktop.fileAnswers.push_back(missing);
    d->OnParameterFileOpen();
    QCOMPARE(s.desktop.texts(), QStringList{"can not open file!"});
    QCOMPARE(d->windowTitle(), "Collector set   " + missing); // the caption names it all the same
    const QString other = s.moduleDir() + "/other.ini";
    QVERIFY(textfile::write(other, "U009 = DTU NAME\r\n"));
    s.desktop.fileAnswers.push_back(other);
    d->OnParameterFileOpen();
    QCOMPARE(s.desktop.texts(), (QStringList{"can not open file!", "File error!"}));
    QCOMPARE(s.desktop.messages.back().icon, MessageIcon::Error);
    QCOMPARE(d->parameters().channel(1).collectorName, QString("U001"));
    s.desktop.fileAnswers.push_back(std::nullopt);
    d->OnParameterFileOpen();
    QCOMPARE(s.desktop.messages.size(), size_t(2));
}

// A focus loss caused by a popup does not count as leaving the field, so the bad text is neither
// checked nor replaced. A tab-out validates the text and restores "U001".
void TestSettingsDialog::menuOpeningIsNoLeavingOfAField()
{
    Settings s;
    Dlg* d = s.open();
    QLineEdit* name = field(d, Dlg::IDC_COLLECTOR_NAME);
    name->setText("bad");
    QFocusEvent popup(QEvent::FocusOut, Qt::PopupFocusReason);
    QCoreApplication::sendEvent(name, &popup);
    QVERIFY(s.desktop.messages.empty());
    QCOMPARE(name->text(), QString("bad"));
    QFocusEvent left(QEvent::FocusOut, Qt::TabFocusReason);
    QCoreApplication::sendEvent(name, &left);
    QCOMPARE(s.desktop.texts(), QStringList{"Input error"});
    QCOMPARE(name->text(), QString("U001"));
}

// Return on a focused push button clicks that button and leaves the dialog open. The focus settles
// only after the window is activated, hence QTRY_COMPARE.
void TestSettingsDialog::enterPressesTheFocusedButton()
{
    Settings s;
    Dlg* d = s.open();
    d->activateWindow();
    auto* check = control<QPushButton>(d, Dlg::IDC_PARA_CHECK);
    check->setFocus();
    QTRY_COMPARE(d->focusWidget(), check);
    QTest::keyClick(check, Qt::Key_Return);
    QCOMPARE(s.desktop.texts(), QStringList{"Input right"});
    QVERIFY(d->isVisible());
    field(d, Dlg::IDC_OLD_ADDRESS)->setFocus();
    QTRY_COMPARE(d->focusWidget(), field(d, Dlg::IDC_OLD_ADDRESS));
    QTest::keyClick(field(d, Dlg::IDC_OLD_ADDRESS), Qt::Key_Return);
    QVERIFY(!d->isVisible()); // elsewhere Enter is the dialog's OK
}

// The queued outcome is still pending when Esc destroys the dialog, and by the time QTRY_VERIFY
// runs the event loop there is no receiver, so no message box appears.
void TestSettingsDialog::responsesQueuedBeforeEscAreNotShown()
{
    Settings s;
    QPointer<Dlg> d = s.open();
    DtuRequest response;
    response.status = DtuStatus::TimedOut;
    emit s.station().commandOutcome(response); // reaches the dialog after this handler

    QTest::keyClick(d, Qt::Key_Escape);
    QTRY_VERIFY(!d);
    QVERIFY(s.desktop.messages.empty());
}

// The reply puts a name into channel 1 that a parameter file cannot hold. Saving with channel 2
// selected still fails, so the whole model is checked, not just the selected channel. No file is
// left behind, and the message quotes the name.
void TestSettingsDialog::namesAFileCannotHoldAreNotSaved()
{
    Settings s;
    Dlg* d = s.open();
    // A collector may report its channel names in Chinese; a parameter file cannot hold them.
    QVERIFY(d->ReadConfigReply(QStringLiteral(
        "KM-INFORMATION\r\nU001 = DTU\r\n806 = CMD\r\n5 = INTERVAL\r\nCHANNEL1 SET\r\n测点 = DATA FILE NAME\r\n"
        "1 = TOTAL\r\n1 = SENSOR\r\n15 = LENGTH\r\nCHANNEL2 SET\r\nP002 = DATA FILE NAME\r\n0 = TOTAL\r\n"
        " = SENSOR\r\n = LENGTH\r\nEND\r\n")));
    radio(d, 2)->click();
    const QString path = s.moduleDir() + "/site.ini";
    s.desktop.fileAnswers.push_back(path);
    d->OnParameterFileSave();
    QCOMPARE(s.desktop.messages.size(), size_t(1));
    QVERIFY2(s.desktop.messages[0].text.startsWith("can not open file!\n" + path), qPrintable(s.desktop.messages[0].text));
    QVERIFY(s.desktop.messages[0].text.contains(QStringLiteral("测点")));
    QVERIFY(!QFile::exists(path));
    QCOMPARE(d->parameters().channel(1).channelName, QStringLiteral("测点"));
}

// QTEST_MAIN creates the application object that the widgets need.
QTEST_MAIN(TestSettingsDialog)
#include "test_settings_dialog.moc"
