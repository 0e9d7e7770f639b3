// The alarm list, the acknowledgement dialog, the levels editor and the alarm limits on the
// profile window, offscreen over an in-memory store.
#include "analysis/analysiscsv.h"
#include "app/alarmlevelsdialog.h"
#include "app/alarmlistwindow.h"
#include "app/alarmprofile.h"
#include "app/siteview.h"
#include "alarms/palette.h"
#include "alarmreplay.h"
#include "site/sitemodel.h"

#include <QCheckBox>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTableView>
#include <QTimer>
#include <QTreeView>
#include <QTemporaryDir>
#include <QtTest>
#include <qcustomplot.h>

#include <set>

using namespace kelvor;
using namespace kelvor::alarms;
using namespace kelvor::alarms::test;

namespace {

LevelsFile levels()
{
    return *parseLevels(R"({"boreholes": [{"collector": "C12", "channel": "P001", "fixed": "top",
        "levels": {"cum_x": {"alert": 5, "alarm": 10}, "resultant": {"action": 30}}}]})");
}

// The replay with the alarm list and what the windows take.
struct Alarms : Replay {
    AlarmListModel model{engine};
    std::vector<QString> messages;
    WindowContext context;

    Alarms()
        : Replay(levels())
    {
        context.clock = [this] { return QDateTime::fromMSecsSinceEpoch(now); };
        context.desktop.messageHook = [this](const QString& text, MessageIcon) { messages.push_back(text); };
    }
};

ReceivedReport readingOf(const Borehole& borehole, qint64 ms, double mm)
{
    ReceivedReport r = reading(ms, mm);
    r.report.collector = borehole.collector;
    r.report.channel = borehole.channel;
    return r;
}

// Every control that takes the keyboard says its name to a screen reader.
void checkNames(QWidget* window)
{
    for (QWidget* w : window->findChildren<QWidget*>())
        if ((w->focusPolicy() & Qt::TabFocus) && !w->inherits("QCustomPlot") && w->isVisibleTo(window)
            && !w->parentWidget()->inherits("QAbstractSpinBox") && !w->parentWidget()->inherits("QDateTimeEdit"))
            QVERIFY2(!w->accessibleName().isEmpty(), qPrintable(QString::fromLatin1(w->metaObject()->className()) + u' ' + w->objectName()));
}

} // namespace

class TestAlarmWindows : public QObject {
    Q_OBJECT
private slots:
    void listShowsAndAcknowledges();
    void groupsExpandAndAcknowledgeTogether();
    void acknowledgeDialogNeedsAName();
    void editorWritesWhatReadsBack();
    void editorEditsThroughTheForm();
    void editorRefuses_data();
    void editorRefuses();
    void editorShowsARefusedFile();
    void profileShowsLevels();
    void limitLinesGoWithTheBorehole();
    void onePaletteForLevels_data();
    void onePaletteForLevels();
    void curvesKeepClearOfThePalette();
};

void TestAlarmWindows::listShowsAndAcknowledges()
{
    Alarms s;
    s.feedSteps(QStringLiteral("0 7 7"));
    AlarmListWindow window(s.engine, s.model, s.context);
    QVERIFY(!window.acknowledgeButton()->isEnabled()); // nothing chosen yet
    window.show();
    QVERIFY(QTest::qWaitForWindowActive(&window));
    checkNames(&window);
    QAbstractItemModel* model = window.view()->model();
    QCOMPARE(model->rowCount(), 1);
    QCOMPARE(model->index(0, AlarmListModel::LevelColumn).data().toString(), QStringLiteral("alert"));
    QCOMPARE(model->index(0, AlarmListModel::ValueRaised).data().toString(),
             QString::fromLatin1(analysis::fixed3(s.journal.events().front().value)) + QStringLiteral(" mm"));
    QVERIFY(std::abs(s.journal.events().front().value - 7) < 0.01);
    QVERIFY(model->index(0, 0).data(Qt::BackgroundRole).isValid()); // coloured while raised

    window.view()->setFocus();
    QTest::keyClick(window.view(), Qt::Key_Down); // the keyboard chooses the row
    QCOMPARE(window.currentIndex().row(), 0);
    QVERIFY(window.acknowledgeButton()->isEnabled());

    int asked = 0;
    QString askedAbout;
    window.askAcknowledgement = [&](const QString& what) -> std::optional<Acknowledgement> {
        ++asked;
        askedAbout = what;
        if (asked == 1)
            return std::nullopt; // cancelled
        if (asked == 2)
            return Acknowledgement{QStringLiteral(" "), {}}; // no name
        return Acknowledgement{QStringLiteral("Li Wei"), QStringLiteral("casing checked")};
    };
    window.acknowledgeButton()->click();
    QVERIFY(s.journal.events().back().kind == EventKind::Raise);
    window.acknowledgeButton()->click();
    QCOMPARE(s.messages.size(), size_t(1));
    QVERIFY(s.messages.front().contains(QStringLiteral("name")));
    QVERIFY(s.context.operatorName.isEmpty()); // nobody named yet
    QTest::keyClick(window.view(), Qt::Key_Tab); // from the list to Acknowledge…
    QVERIFY(window.acknowledgeButton()->hasFocus());
    QTest::keyClick(window.acknowledgeButton(), Qt::Key_Space);
    QCOMPARE(asked, 3);
    QVERIFY2(askedAbout.contains(QStringLiteral("C12 P001")), qPrintable(askedAbout));
    QCOMPARE(s.journal.events().back().kind, EventKind::Ack);
    QCOMPARE(s.journal.events().back().operatorName, QStringLiteral("Li Wei"));
    QCOMPARE(model->index(0, AlarmListModel::State).data().toString(), QStringLiteral("acknowledged by Li Wei"));
    QCOMPARE(s.engine.activeAlarms().size(), size_t(1)); // still raised
    QCOMPARE(s.context.operatorName, QStringLiteral("Li Wei")); // offered next time

    QSignalSpy profile(&window, &AlarmListWindow::profileRequested);
    window.profileButton()->click();
    QCOMPARE(profile.size(), 1);
    QCOMPARE(profile.front().front().value<Borehole>(), kHole);

    // Cleared: still listed, no longer coloured or acknowledged again.
    s.feed(reading(kT0 + 3 * kHour, 0));
    s.feed(reading(kT0 + 4 * kHour, 0));
    QCOMPARE(model->rowCount(), 1);
    QVERIFY(model->index(0, AlarmListModel::State).data().toString().startsWith(QStringLiteral("cleared")));
    QVERIFY(!model->index(0, 0).data(Qt::BackgroundRole).isValid());
    QVERIFY(!window.acknowledgeButton()->isEnabled());
}

// Two boreholes with alarms: a group opens onto its alarms; two rows chosen are acknowledged
// with one answer, an event per alarm in force; the dialog then offers the same name.
void TestAlarmWindows::groupsExpandAndAcknowledgeTogether()
{
    const Borehole second{QStringLiteral("C12"), QStringLiteral("P002")};
    const Borehole third{QStringLiteral("C12"), QStringLiteral("P003")};
    Alarms s;
    LevelsFile three = levels();
    three.boreholes.front().consecutive = 1;
    for (const Borehole& b : {second, third}) {
        three.boreholes.push_back(three.boreholes.front());
        three.boreholes.back().borehole = b;
    }
    s.engine.setLevels(three);
    for (int h = 0; h < 2; ++h) {
        s.feed(readingOf(kHole, kT0 + h * kHour, h * 12)); // alert, alarm
        s.feed(readingOf(second, kT0 + h * kHour, h * 6)); // alert
        s.feed(readingOf(third, kT0 + h * kHour, h * 6));  // alert
    }
    AlarmListWindow window(s.engine, s.model, s.context);
    window.show();
    QVERIFY(QTest::qWaitForWindowActive(&window));
    QTreeView* view = window.view();
    QAbstractItemModel* model = view->model();
    QCOMPARE(model->rowCount(), 3);
    const QModelIndex hole = model->index(2, 0); // the oldest group lies lowest
    QCOMPARE(hole.data().toString(), QStringLiteral("C12 P001"));
    QCOMPARE(hole.siblingAtColumn(AlarmListModel::LevelColumn).data().toString(), QStringLiteral("alarm"));
    QCOMPARE(hole.siblingAtColumn(AlarmListModel::Zone).data().toString(), QStringLiteral("1.000–2.000"));

    // Expanded, the group shows each level and quantity alarm.
    QVERIFY(!view->isExpanded(hole));
    view->setFocus();
    view->setCurrentIndex(hole);
    QTest::keyClick(view, Qt::Key_Right);
    QVERIFY(view->isExpanded(hole));
    QCOMPARE(model->rowCount(hole), 2);
    QStringList levelsShown;
    for (int r = 0; r < model->rowCount(hole); ++r)
        levelsShown << model->index(r, AlarmListModel::LevelColumn, hole).data().toString();
    QCOMPARE(levelsShown, (QStringList{"alarm", "alert"}));

    // The first and the last group chosen, the middle one left.
    QItemSelectionModel* selection = view->selectionModel();
    selection->select(hole, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    selection->select(model->index(0, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
    QVERIFY(window.acknowledgeButton()->isEnabled());
    QString askedAbout;
    window.askAcknowledgement = [&](const QString& what) -> std::optional<Acknowledgement> {
        askedAbout = what;
        return Acknowledgement{QStringLiteral("Li Wei"), QStringLiteral("inspected")};
    };
    s.journal.clear();
    window.acknowledgeButton()->click();
    QVERIFY2(askedAbout.contains(u"C12 P001") && askedAbout.contains(u"C12 P003") && !askedAbout.contains(u"C12 P002"),
             qPrintable(askedAbout));
    QStringList acks;
    for (const AlarmEvent& e : s.journal.events())
        acks << QStringLiteral("%1 %2 %3 %4 %5")
                    .arg(eventName(e.kind), e.key.borehole.channel, levelName(e.key), e.operatorName, e.comment);
    acks.sort();
    QCOMPARE(acks, (QStringList{"ack P001 alarm Li Wei inspected", "ack P001 alert Li Wei inspected",
                                "ack P003 alert Li Wei inspected"}));
    QCOMPARE(hole.siblingAtColumn(AlarmListModel::State).data().toString(), QStringLiteral("acknowledged by Li Wei"));
    QCOMPARE(model->index(0, 0, hole).siblingAtColumn(AlarmListModel::State).data().toString(),
             QStringLiteral("acknowledged by Li Wei"));
    QCOMPARE(model->index(1, AlarmListModel::State).data().toString(), QStringLiteral("raised"));

    // The next acknowledgement, in a list opened anew, offers the name given: one alarm of the
    // middle group, chosen alone, is acknowledged on its own.
    AlarmListWindow fresh(s.engine, s.model, s.context); // its own default question: the dialog
    fresh.show();
    const QModelIndex middle = fresh.view()->model()->index(1, 0);
    fresh.view()->expand(middle);
    fresh.view()->selectionModel()->select(fresh.view()->model()->index(0, 0, middle),
                                           QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    QString offered;
    QTimer::singleShot(0, &fresh, [&] {
        auto* dialog = qobject_cast<AcknowledgeDialog*>(QApplication::activeModalWidget());
        if (!dialog)
            return;
        offered = dialog->nameEdit()->text();
        QTest::keyClicks(dialog->commentEdit(), QStringLiteral("checked"));
        dialog->okButton()->click();
    });
    fresh.acknowledgeButton()->click();
    QCOMPARE(offered, QStringLiteral("Li Wei"));
    QCOMPARE(s.journal.events().back().key.borehole, second);
    QCOMPARE(s.journal.events().back().comment, QStringLiteral("checked"));
    QCOMPARE(s.journal.events().size(), size_t(4));
}

void TestAlarmWindows::acknowledgeDialogNeedsAName()
{
    AcknowledgeDialog dialog(QStringLiteral("alert cum_x of C12 P001"));
    dialog.show();
    QVERIFY(QTest::qWaitForWindowActive(&dialog));
    checkNames(&dialog);
    QVERIFY(!dialog.okButton()->isEnabled());
    QTest::keyClicks(dialog.nameEdit(), QStringLiteral("   "));
    QVERIFY(!dialog.okButton()->isEnabled());
    QTest::keyClicks(dialog.nameEdit(), QStringLiteral("Li "));
    QVERIFY(dialog.okButton()->isEnabled());
    QTest::keyClick(dialog.nameEdit(), Qt::Key_Tab);
    QVERIFY(dialog.commentEdit()->hasFocus());
    QTest::keyClicks(dialog.commentEdit(), QStringLiteral("looked at it"));
    QCOMPARE(dialog.acknowledgement().operatorName, QStringLiteral("Li"));
    QCOMPARE(dialog.acknowledgement().comment, QStringLiteral("looked at it"));
    dialog.okButton()->click();
    QCOMPARE(dialog.result(), int(QDialog::Accepted));
}

void TestAlarmWindows::editorWritesWhatReadsBack()
{
    QTemporaryDir dir;
    const QString path = defaultLevelsPath(dir.path());
    Alarms s;
    AlarmLevelsDialog dialog(path, s.context);
    dialog.show();
    checkNames(&dialog);
    LevelsFile wanted = levels();
    BoreholeLevels other;
    other.borehole = {QStringLiteral("测斜2"), QStringLiteral("P002")};
    other.chain.reverse = true;
    other.baseMs = kT0 + 1500; // whole seconds in the editor: an untouched base keeps its milliseconds
    other.firstSensor = 4;
    other.lastSensor = 20;
    other.consecutive = 3;
    other.deadband = 0.05;
    other.rateWindowHours = 12;
    other.expectedIntervalMinutes = 90;
    other.limits[size_t(Quantity::Rate)] = {0.5, 1, 2};
    wanted.boreholes.push_back(other);
    dialog.setLevels(wanted);
    QCOMPARE(dialog.boreholeList()->count(), 2);
    dialog.boreholeList()->setCurrentRow(1); // shown and taken back unchanged
    dialog.boreholeList()->setCurrentRow(0);
    QSignalSpy saved(&dialog, &AlarmLevelsDialog::saved);
    QVERIFY(dialog.save());
    QCOMPARE(saved.size(), 1);
    LevelsError error;
    const std::optional<LevelsFile> back = readLevelsFile(path, &error);
    QVERIFY2(back, qPrintable(error.text()));
    QVERIFY(*back == wanted);
    QVERIFY(s.messages.empty());
    // The dialog reads the file it is opened on.
    AlarmLevelsDialog again(path, s.context);
    QCOMPARE(again.boreholeList()->count(), 2);
    QVERIFY(*again.levels() == wanted);
}

void TestAlarmWindows::editorEditsThroughTheForm()
{
    QTemporaryDir dir;
    const QString path = defaultLevelsPath(dir.path());
    Alarms s;
    AlarmLevelsDialog dialog(path, s.context);
    dialog.show();
    QVERIFY(QTest::qWaitForWindowActive(&dialog));
    QCOMPARE(dialog.boreholeList()->count(), 0);
    QVERIFY(!dialog.collectorEdit()->isEnabled());
    dialog.addButton()->setFocus();
    QTest::keyClick(dialog.addButton(), Qt::Key_Space);
    QCOMPARE(dialog.boreholeList()->count(), 1);
    QVERIFY(dialog.collectorEdit()->hasFocus());
    QTest::keyClicks(dialog.collectorEdit(), QStringLiteral("C7"));
    QTest::keyClick(dialog.collectorEdit(), Qt::Key_Tab);
    QTest::keyClicks(dialog.channelEdit(), QStringLiteral("P002"));
    QCOMPARE(dialog.boreholeList()->item(0)->text(), QStringLiteral("C7 P002"));
    dialog.limitEdit(Quantity::CumY, Severity::Alarm)->setText(QStringLiteral("12.5"));
    dialog.limitEdit(Quantity::CumY, Severity::Action)->setText(QStringLiteral("25"));
    dialog.lastSensorBox()->setValue(16);
    QTest::keyClick(dialog.lastSensorBox(), Qt::Key_Return); // Save is the default button
    const std::optional<LevelsFile> back = readLevelsFile(path);
    QVERIFY(back && back->boreholes.size() == 1);
    const BoreholeLevels& b = back->boreholes.front();
    QCOMPARE(b.borehole, (Borehole{QStringLiteral("C7"), QStringLiteral("P002")}));
    QCOMPARE(b.limit(Quantity::CumY, Severity::Alarm), std::optional<double>(12.5));
    QCOMPARE(b.limit(Quantity::CumY, Severity::Action), std::optional<double>(25));
    QVERIFY(!b.limit(Quantity::CumY, Severity::Alert));
    QCOMPARE(b.lastSensor, 16);
    QVERIFY(!b.baseMs && !b.expectedIntervalMinutes);
    // Removing the borehole and saving leaves a file without boreholes.
    dialog.removeButton()->click();
    QCOMPARE(dialog.boreholeList()->count(), 0);
    QVERIFY(dialog.save());
    QVERIFY(readLevelsFile(path)->boreholes.empty());
}

void TestAlarmWindows::editorRefuses_data()
{
    QTest::addColumn<QString>("field");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("message");
    QTest::newRow("limits falling") << "cum_x_alarm" << "4" << "alarm 4 lies below alert 5";
    QTest::newRow("a negative limit") << "rate_alert" << "-1" << "0 or more";
    QTest::newRow("not a number") << "resultant_alert" << "five" << "\"five\" is not a number";
    QTest::newRow("sensors the wrong way") << "firstSensor" << "30" << "not a range";
    QTest::newRow("a dead band of 1") << "deadband" << "1" << "dead band";
    QTest::newRow("no channel") << "channel" << "" << "no name";
}

void TestAlarmWindows::editorRefuses()
{
    QFETCH(QString, field);
    QFETCH(QString, text);
    QFETCH(QString, message);
    QTemporaryDir dir;
    const QString path = defaultLevelsPath(dir.path());
    QVERIFY(writeLevelsFile(path, levels()));
    const QByteArray before = [&] {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }();
    Alarms s;
    AlarmLevelsDialog dialog(path, s.context);
    dialog.show();
    dialog.lastSensorBox()->setValue(20);
    QWidget* edit = dialog.findChild<QWidget*>(field);
    QVERIFY(edit);
    if (auto* line = qobject_cast<QLineEdit*>(edit))
        line->setText(text);
    else
        qobject_cast<QSpinBox*>(edit)->setValue(text.toInt());
    QVERIFY(!dialog.save());
    QCOMPARE(s.messages.size(), size_t(1));
    QVERIFY2(s.messages.front().contains(message), qPrintable(s.messages.front()));
    QFile f(path);
    QVERIFY(f.open(QIODevice::ReadOnly));
    QCOMPARE(f.readAll(), before); // the file is left as it was
}

void TestAlarmWindows::editorShowsARefusedFile()
{
    QTemporaryDir dir;
    const QString path = defaultLevelsPath(dir.path());
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write("{\"boreholes\": [\n{\"collector\": 5}]}");
    f.close();
    Alarms s;
    AlarmLevelsDialog dialog(path, s.context);
    QCOMPARE(s.messages.size(), size_t(1));
    QVERIFY2(s.messages.front().contains(QStringLiteral("line 2: ")), qPrintable(s.messages.front()));
    QCOMPARE(dialog.boreholeList()->count(), 0);
}

// The profile opens at the base the alarms judge against, with the borehole's chain, and draws
// its limits.
void TestAlarmWindows::profileShowsLevels()
{
    Alarms s;
    s.feedSteps(QStringLiteral("1 3"));
    ProfileWindow window(s.source, s.context, &s.bases);
    QVERIFY(!showAlarmLevels(window, s.engine, {QStringLiteral("C99"), QStringLiteral("P001")}));
    QVERIFY(showAlarmLevels(window, s.engine, kHole));
    QCOMPARE(window.profiles().size(), size_t(1));
    const analysis::Profile& p = window.profiles().front();
    QVERIFY(p.hasBase);
    QCOMPARE(p.baseReceivedMs, kT0); // the first stored report
    QCOMPARE(p.fixedEnd, analysis::FixedEnd::Top);
    QVERIFY(std::abs(p.rows.back().cumX - 2.0) < 0.02); // against the base, from the top
    std::multiset<double> lines;
    for (int i = 0; i < window.plot()->itemCount(); ++i)
        if (auto* line = qobject_cast<QCPItemStraightLine*>(window.plot()->item(i)))
            lines.insert(line->point1->coords().x());
    QCOMPARE(lines, (std::multiset<double>{-10, -5, 5, 10, 30})); // ±X limits, none on Y, the resultant's
    // Each line says which level it is.
    QStringList labels;
    for (int i = 0; i < window.plot()->itemCount(); ++i)
        if (auto* text = qobject_cast<QCPItemText*>(window.plot()->item(i)))
            labels.append(text->text());
    labels.sort();
    QCOMPARE(labels, (QStringList{"action 30 mm", "alarm 10 mm", "alarm 10 mm", "alert 5 mm", "alert 5 mm"}));
    // A base stored since: the alarms and the profile both take it.
    QVERIFY(s.bases.storeBase(kHole, kT0 + kHour, QStringLiteral("Ann"), nullptr));
    s.feed(reading(kT0 + 2 * kHour, 3));
    QCOMPARE(s.engine.baseOf(kHole).report->receivedMs, kT0 + kHour);
    QCOMPARE(window.profiles().front().baseReceivedMs, kT0 + kHour);
}

namespace {

// The values of the limit lines drawn on the profile, by panel.
std::multiset<double> drawnLines(const ProfileWindow& window)
{
    std::multiset<double> lines;
    for (int i = 0; i < window.plot()->itemCount(); ++i)
        if (auto* line = qobject_cast<QCPItemStraightLine*>(window.plot()->item(i)))
            lines.insert(line->point1->coords().x());
    return lines;
}

} // namespace

// The lines on the profile are those of the borehole shown: another borehole brings its own,
// one without levels none, and a change of the levels shows at once.
void TestAlarmWindows::limitLinesGoWithTheBorehole()
{
    const Borehole second{QStringLiteral("C12"), QStringLiteral("P002")};
    const Borehole unjudged{QStringLiteral("C13"), QStringLiteral("P001")};
    Alarms s;
    s.engine.setLevels(*parseLevels(R"({"boreholes": [
        {"collector": "C12", "channel": "P001", "levels": {"cum_x": {"alert": 5, "alarm": 10}}},
        {"collector": "C12", "channel": "P002", "levels": {"cum_y": {"action": 25}, "resultant": {"alert": 12}}}]})"));
    for (int h = 0; h < 3; ++h)
        for (const Borehole& b : {kHole, second, unjudged})
            s.feed(readingOf(b, kT0 + h * kHour, h));
    ProfileWindow window(s.source, s.context);
    QVERIFY(showAlarmLevels(window, s.engine, kHole));
    QCOMPARE(drawnLines(window), (std::multiset<double>{-10, -5, 5, 10}));
    QVERIFY(window.setBorehole(second));
    QCOMPARE(drawnLines(window), (std::multiset<double>{-25, 12, 25}));
    QCOMPARE(window.limitLines(ProfileWindow::PanelY).size(), 2);
    QVERIFY(window.setBorehole(unjudged));
    QVERIFY(drawnLines(window).empty());
    QVERIFY(window.setBorehole(kHole));
    QCOMPARE(drawnLines(window), (std::multiset<double>{-10, -5, 5, 10}));
    s.engine.setLevels(levels()); // the file changed: C12 P001 gains an action level on the resultant
    window.refresh();
    QCOMPARE(drawnLines(window), (std::multiset<double>{-10, -5, 5, 10, 30}));
}

// A level has one colour wherever it shows: the alarm list's row, the site view's alarm cell
// (pale, behind dark text) and the profile's limit line (strong, on white).
void TestAlarmWindows::onePaletteForLevels_data()
{
    QTest::addColumn<QString>("level");
    QTest::addColumn<int>("rank");
    QTest::addColumn<QRgb>("strong");
    QTest::addColumn<QRgb>("pale");
    QTest::addColumn<QString>("hue"); // what the operator sees
    QTest::newRow("alert") << "alert" << severityRank(Severity::Alert) << QRgb(0xe0a000) << QRgb(0xffe7a0) << "amber";
    QTest::newRow("alarm") << "alarm" << severityRank(Severity::Alarm) << QRgb(0xf06c00) << QRgb(0xffc894) << "orange";
    QTest::newRow("action") << "action" << severityRank(Severity::Action) << QRgb(0xd01818) << QRgb(0xffa4a4) << "red";
    QTest::newRow("offline") << "offline" << 2 << QRgb(0x7a7a7a) << QRgb(0xdadada) << "grey";
    QTest::newRow("no data") << "no-data" << 1 << QRgb(0x7a7a7a) << QRgb(0xdadada) << "grey";
}

void TestAlarmWindows::onePaletteForLevels()
{
    QFETCH(QString, level);
    QFETCH(int, rank);
    QFETCH(QRgb, strong);
    QFETCH(QRgb, pale);
    QFETCH(QString, hue);
    const QColor strongColour = QColor::fromRgb(strong);
    // The tones are what they are named: amber, orange and red by hue, grey without colour.
    const int h = strongColour.hsvHue();
    if (hue == u"amber")
        QVERIFY(h >= 38 && h <= 50);
    else if (hue == u"orange")
        QVERIFY(h >= 20 && h < 35);
    else if (hue == u"red")
        QVERIFY(h <= 8 || h >= 352);
    else
        QCOMPARE(strongColour.hsvSaturation(), 0);

    // The site view's alarm cell.
    DtuRegistry registry;
    SiteModel site(registry);
    SiteView view(&site);
    registry.setAlarm(QStringLiteral("D1"), level, rank);
    registry.connectionOpened(1, QStringLiteral("10.0.0.1:4000"));
    registry.dtuRegistered(1, QStringLiteral("D1"));
    registry.announceChanges();
    const QModelIndex cell = view.table()->model()->index(0, SiteModel::ColAlarm);
    QCOMPARE(cell.data().toString(), level);
    QCOMPARE(cell.data(Qt::BackgroundRole).value<QBrush>().color().rgb() & 0xffffff, pale);
    QCOMPARE(cell.data(Qt::ForegroundRole).value<QBrush>().color(), QColor(Qt::black));
    // The state beside it never wears a level's colour.
    const QRgb state = view.table()->model()->index(0, SiteModel::ColState).data(Qt::BackgroundRole).value<QBrush>().color().rgb() & 0xffffff;
    for (int t = 0; t < kToneCount; ++t)
        QVERIFY(state != toneColours(Tone(t)).pale);

    // The alarm list's row, raised by readings that pass the limit or by silence.
    BoreholeLevels levels;
    levels.borehole = kHole;
    levels.expectedIntervalMinutes = 60;
    const std::optional<Severity> severity = severityFromName(level);
    if (severity)
        levels.limits[size_t(Quantity::Resultant)][size_t(*severity)] = 20;
    Alarms s;
    s.engine.setLevels(LevelsFile{{levels}});
    if (level == u"offline")
        return; // a kind without a severity, as no data is: the same row colour
    s.feedSteps(severity ? QStringLiteral("0 30 30") : QStringLiteral("0"));
    if (!severity) {
        s.now += 3 * kHour;
        s.engine.checkSilence();
    }
    AlarmListWindow list(s.engine, s.model, s.context);
    QCOMPARE(list.view()->model()->rowCount(), 1);
    QCOMPARE(list.view()->model()->index(0, AlarmListModel::LevelColumn).data().toString(), level);
    const QModelIndex member = list.view()->model()->index(0, 0, list.view()->model()->index(0, 0));
    QCOMPARE(member.data(Qt::BackgroundRole).value<QColor>().rgb() & 0xffffff, pale); // and its alarm's
    QCOMPARE(list.view()->model()->index(0, 0).data(Qt::BackgroundRole).value<QColor>().rgb() & 0xffffff, pale);
    // The profile's limit line of that level.
    if (!severity)
        return; // silence has no limit
    const ProfileWindow::LimitLines lines = alarmLimitLines(&levels);
    QCOMPARE(lines[ProfileWindow::PanelResultant].size(), 1);
    QCOMPARE(lines[ProfileWindow::PanelResultant].front().colour.rgb() & 0xffffff, strong);
}

// Data curves are never drawn in a level's colour: not amber, orange, red or grey, whatever
// their number, so that no curve passes for a limit line.
void TestAlarmWindows::curvesKeepClearOfThePalette()
{
    for (int n = 0; n < kCurveColours; ++n) {
        const QColor curve = curveColour(n);
        QVERIFY2(curve.hsvSaturation() > 80, qPrintable(curve.name())); // no grey
        for (const Tone tone : {Tone::Alert, Tone::Alarm, Tone::Action}) {
            const int toneHue = QColor::fromRgb(toneColours(tone).strong).hsvHue();
            const int apart = std::abs(curve.hsvHue() - toneHue);
            QVERIFY2(std::min(apart, 360 - apart) >= 30, qPrintable(curve.name()));
        }
        for (int m = 0; m < n; ++m)
            QVERIFY(curveColour(m) != curve); // and told apart from each other
    }
}

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    TestAlarmWindows test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_alarm_windows.moc"
