// The site table, offscreen: its order, the state in words and colour, sorting by a header
// click, ages that move on without a reset, and what it tells assistive technology.
#include "sitescript.h"

#include "app/siteview.h"
#include "site/sitesortmodel.h"

#include <QAccessible>
#include <QHeaderView>
#include <QSignalSpy>
#include <QTableView>
#include <QtTest>

using namespace kelvor;
using kelvor::test::Site;

namespace {

// Reads the DTU column of the table's own model row by row, so the list follows the order shown
// after sorting, not the site model's order.
QStringList shownNames(const SiteView& view)
{
    QStringList names;
    const QAbstractItemModel* model = view.table()->model();
    for (int r = 0; r < model->rowCount(); ++r)
        names << model->index(r, SiteModel::ColDtu).data().toString();
    return names;
}

// A site view on the five DTUs of the script, shown offscreen.
struct Shown {
    // Declared before the view so it is built first and destroyed last; the view holds a pointer
    // to site.model for its whole life.
    Site site;
    SiteView view{&site.model};

    explicit Shown(const QStringList& script = kelvor::test::fiveDtus())
    {
        site.run(script);
        // The view re-sorts only when changes are announced, so without this the rows would keep
        // their order from before the script ran.
        site.registry.announceChanges();
        // A fixed size fixes how many rows fit in the viewport, which the age test relies on when
        // it counts visible rows.
        view.resize(1000, 300);
        view.show();
    }
};

} // namespace

class TestSiteView : public QObject {
    Q_OBJECT
private slots:
    void stateInWordsAndColour_data();
    void stateInWordsAndColour();
    void aDtuThatGoesOfflineMovesUp();
    void theMostSeriousAlarmFirst();
    void aRowLeadsToItsBorehole();
    void headerClickSorts();
    void oneSortPerBatch();
    void agesMoveOnWithoutAReset();
    void namedForAssistiveTechnology();
};

void TestSiteView::stateInWordsAndColour_data()
{
    QTest::addColumn<int>("row");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("state");
    // With no alarms set, the default alarm sort falls back to state (offline, quiet, online) and
    // then to name, giving B, D, C, A, E.
    QTest::newRow("offline first") << 0 << "B" << "offline";
    QTest::newRow("offline by name") << 1 << "D" << "offline";
    QTest::newRow("then quiet") << 2 << "C" << "quiet";
    QTest::newRow("then online") << 3 << "A" << "online";
    QTest::newRow("online by name") << 4 << "E" << "online";
}

void TestSiteView::stateInWordsAndColour()
{
    QFETCH(int, row);
    QFETCH(QString, state);
    Shown shown;
    QVERIFY(QTest::qWaitForWindowExposed(&shown.view));
    const QAbstractItemModel* model = shown.view.table()->model();
    QFETCH(QString, name);
    QCOMPARE(model->index(row, SiteModel::ColDtu).data().toString(), name);
    const QModelIndex cell = model->index(row, SiteModel::ColState);
    QCOMPARE(cell.data().toString(), state);

    // Each state has a colour of its own, and the cell is painted in it.
    const QColor colour = cell.data(Qt::BackgroundRole).value<QBrush>().color();
    QVERIFY(colour.isValid());
    QSet<QRgb> colours;
    // Only the five named DTUs are checked: each cell must share this cell's colour exactly when
    // it shows the same state word.
    for (int r = 0; r < 5; ++r) {
        const QModelIndex other = model->index(r, SiteModel::ColState);
        const QRgb rgb = other.data(Qt::BackgroundRole).value<QBrush>().color().rgb();
        colours.insert(rgb);
        QCOMPARE(rgb == colour.rgb(), other.data().toString() == state);
    }
    // Three distinct colours for the three states present among the five, offline, quiet and
    // online.
    QCOMPARE(colours.size(), 3);
    // Reads the painted pixels rather than the model, to prove the view draws the background role;
    // the 2-pixel offset keeps the sample off the cell's edge.
    const QImage painted = shown.view.table()->viewport()->grab().toImage();
    const QRect rect = shown.view.table()->visualRect(cell);
    QCOMPARE(QColor(painted.pixel(rect.topLeft() + QPoint(2, 2))).rgb(), colour.rgb());
    // And the text is dark on it, readable whatever the state.
    QCOMPARE(cell.data(Qt::ForegroundRole).value<QBrush>().color(), QColor(Qt::black));
}

void TestSiteView::aDtuThatGoesOfflineMovesUp()
{
    Shown shown;
    // The unnamed row sorts last and is left out of the summary's count of five.
    QCOMPARE(shownNames(shown.view), (QStringList{"B", "D", "C", "A", "E", "NO NAME"}));
    QCOMPARE(shown.view.summaryText(), "DTUs: 5 — offline 2, quiet 1, online 2");
    // Closing connection 5 takes E offline, so it joins B and D and sorts between them by name.
    shown.site.run({"close 5"});
    shown.site.registry.announceChanges();
    QCOMPARE(shownNames(shown.view), (QStringList{"B", "D", "E", "C", "A", "NO NAME"}));
    QCOMPARE(shown.view.summaryText(), "DTUs: 5 — offline 3, quiet 1, online 1");
}

// The alarm column sorts first by default: the most serious alarm of a DTU's boreholes on top,
// then, among DTUs alike, offline and quiet first; a new alarm moves its DTU up in the batch.
void TestSiteView::theMostSeriousAlarmFirst()
{
    Shown shown;
    // A new view starts with the alarm column as the sort column.
    QCOMPARE(shown.view.table()->horizontalHeader()->sortIndicatorSection(), int(SiteModel::ColAlarm));
    shown.site.registry.setAlarm("E", "alert", 3);
    shown.site.registry.setAlarm("A", "action", 5);
    shown.site.registry.setAlarm("D", "offline", 2);
    shown.site.registry.announceChanges();
    // A higher alarm number sorts first: A (5), E (3), D (2); then B and C, which have no alarm,
    // by state.
    QCOMPARE(shownNames(shown.view), (QStringList{"A", "E", "D", "B", "C", "NO NAME"}));
    const QAbstractItemModel* model = shown.view.table()->model();
    QCOMPARE(model->index(0, SiteModel::ColAlarm).data().toString(), "action");
    QCOMPARE(model->index(0, SiteModel::ColState).data().toString(), "online"); // the link state alone
    // Row 3 is B, which has no alarm.
    QVERIFY(!model->index(3, SiteModel::ColAlarm).data(Qt::BackgroundRole).isValid()); // no alarm, no colour
    shown.site.registry.setAlarm("C", "alarm", 4);
    // A cleared alarm drops A to the online group at the bottom, while C (4) now leads.
    shown.site.registry.setAlarm("A", QString(), 0); // cleared
    shown.site.registry.announceChanges();
    QCOMPARE(shownNames(shown.view), (QStringList{"C", "E", "D", "B", "A", "NO NAME"}));
}

// A double click on a row, or Enter on it, asks for the DTU's borehole.
void TestSiteView::aRowLeadsToItsBorehole()
{
    Shown shown;
    QVERIFY(QTest::qWaitForWindowExposed(&shown.view));
    QSignalSpy asked(&shown.view, &SiteView::dtuActivated);
    QTableView* table = shown.view.table();
    // Row 3 is A in the default order.
    const QRect row = table->visualRect(table->model()->index(3, SiteModel::ColPeer)); // A
    // The single click makes A the current row, so the Down key below moves to E in row 4.
    QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, row.center());
    QTest::mouseDClick(table->viewport(), Qt::LeftButton, {}, row.center());
    QCOMPARE(asked.size(), 1);
    QCOMPARE(asked.front().front().toString(), "A");
    table->setFocus();
    QTest::keyClick(table, Qt::Key_Down);
    QTest::keyClick(table, Qt::Key_Return);
    QCOMPARE(asked.size(), 2);
    QCOMPARE(asked.back().front().toString(), "E");
}

void TestSiteView::headerClickSorts()
{
    Shown shown;
    QVERIFY(QTest::qWaitForWindowExposed(&shown.view));
    QHeaderView* header = shown.view.table()->horizontalHeader();
    const auto click = [&](int column) {
        const QPoint at(header->sectionViewportPosition(column) + header->sectionSize(column) / 2, header->height() / 2);
        QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, at);
    };
    // The first click sorts ascending and a second click on the same section reverses it.
    click(SiteModel::ColDtu);
    QCOMPARE(shownNames(shown.view), (QStringList{"A", "B", "C", "D", "E", "NO NAME"}));
    click(SiteModel::ColDtu);
    QCOMPARE(shownNames(shown.view), (QStringList{"NO NAME", "E", "D", "C", "B", "A"}));
    click(SiteModel::ColReportsToday);
    QCOMPARE(shownNames(shown.view), (QStringList{"C", "D", "NO NAME", "A", "B", "E"}));
}

void TestSiteView::oneSortPerBatch()
{
    Shown shown;
    QTableView* table = shown.view.table();
    // Ascending age puts the most recent report on top.
    table->sortByColumn(SiteModel::ColAge, Qt::AscendingOrder);
    QCOMPARE(shownNames(shown.view), (QStringList{"E", "A", "B", "C", "D", "NO NAME"}));
    QSignalSpy layouts(table->model(), &QAbstractItemModel::layoutChanged);

    // The three reports change sort keys, but the view keeps its order until the batch is
    // announced.
    shown.site.run({"wait 1", "report 4 A", "report 1 C", "report 1 C"}); // C comes back from quiet
    QCOMPARE(shownNames(shown.view), (QStringList{"E", "A", "B", "C", "D", "NO NAME"})); // not before the batch
    shown.site.registry.announceChanges();
    // The whole batch causes one re-sort, not one per report.
    QCOMPARE(layouts.size(), 1);
    QCOMPARE(shownNames(shown.view), (QStringList{"A", "C", "E", "B", "D", "NO NAME"}));

    // Sorted by state, reports that change no state move nothing.
    table->sortByColumn(SiteModel::ColState, Qt::AscendingOrder);
    layouts.clear();
    shown.site.run({"report 4 A", "report 5 E"});
    shown.site.registry.announceChanges();
    QCOMPARE(layouts.size(), 0);
    QCOMPARE(shownNames(shown.view), (QStringList{"B", "D", "A", "C", "E", "NO NAME"}));
}

void TestSiteView::agesMoveOnWithoutAReset()
{
    // Three hundred reporting DTUs in a table that shows a dozen of them.
    QStringList script;
    // Names are padded to three digits (D001 to D300) so that name order matches number order.
    for (int i = 1; i <= 300; ++i)
        script << QStringLiteral("open %1").arg(i) << QStringLiteral("reg %1 D%2").arg(i).arg(i, 3, 10, QChar('0'))
               << QStringLiteral("report %1 D%2").arg(i).arg(i, 3, 10, QChar('0'));
    Shown shown(script);
    QVERIFY(QTest::qWaitForWindowExposed(&shown.view));
    QTableView* table = shown.view.table();
    // The proxy index is kept across the refresh; it still points at the same row only because
    // nothing resets or re-sorts the model.
    const QModelIndex firstAge = table->model()->index(0, SiteModel::ColAge);
    QCOMPARE(firstAge.data().toString(), "0 s");

    QSignalSpy resets(&shown.site.model, &QAbstractItemModel::modelReset);
    QSignalSpy layouts(table->model(), &QAbstractItemModel::layoutChanged);
    QSignalSpy changed(&shown.site.model, &QAbstractItemModel::dataChanged);
    // Moving the clock 125 s makes the age read "2 min", so every visible age changes without any
    // new report.
    shown.site.now = shown.site.now.addSecs(125);
    shown.view.refreshVisibleAges();

    QCOMPARE(firstAge.data().toString(), "2 min");
    QCOMPARE(resets.size(), 0);
    QCOMPARE(layouts.size(), 0);
    const std::vector<int> visible = shown.view.visibleSourceRows();
    // The bounds allow for the fonts and styles of different platforms, so the test does not need
    // an exact row count in a 300-pixel view.
    QVERIFY2(visible.size() >= 5 && visible.size() < 30, qPrintable(QString::number(visible.size())));
    // One dataChanged per visible row, each covering only the age cell of that source row, in the
    // order visibleSourceRows gives.
    QCOMPARE(changed.size(), static_cast<qsizetype>(visible.size()));
    for (qsizetype i = 0; i < changed.size(); ++i) {
        const auto topLeft = changed[i][0].value<QModelIndex>();
        const auto bottomRight = changed[i][1].value<QModelIndex>();
        QCOMPARE(topLeft.column(), int(SiteModel::ColAge));
        QCOMPARE(bottomRight, topLeft);
        QCOMPARE(topLeft.row(), visible[static_cast<size_t>(i)]);
    }
    // A view out of sight costs nothing.
    shown.view.hide();
    changed.clear();
    shown.view.refreshVisibleAges();
    QCOMPARE(changed.size(), 0);
}

void TestSiteView::namedForAssistiveTechnology()
{
    Shown shown;
    QAccessibleInterface* table = QAccessible::queryAccessibleInterface(shown.view.table());
    QVERIFY(table);
    QCOMPARE(table->text(QAccessible::Name), "DTU site");
    QVERIFY(!table->text(QAccessible::Description).isEmpty());
    // The summary widget is found by its object name and must carry an accessible name.
    QVERIFY(!shown.view.findChild<QWidget*>("siteSummary")->accessibleName().isEmpty());
    // A cell reads out its state in words.
    const QModelIndex state = shown.view.table()->model()->index(0, SiteModel::ColState);
    // Row 0 is B, which is offline in the default order.
    QCOMPARE(state.data(Qt::AccessibleTextRole).toString(), "offline");
}

// QTEST_MAIN creates a full application object, which the widgets and the offscreen window need.
QTEST_MAIN(TestSiteView)
#include "test_siteview.moc"
