// The main window, its dialog units and the DTU server, with real loopback connections.
#include "support/windowtesting.h"

#include "app/aboutdlg.h"
#include "app/dialog_dtu_set.h"
#include "ui/controls.h"
#include "ui/dialogunits.h"

#include <QAccessible>
#include <QCheckBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QPushButton>
#include <QTableView>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QtTest>

using namespace kelvor;
using namespace kelvor::test;

namespace {

// Returns the text of the line edit registered under the control id; the tests read the port,
// total and current-DTU boxes through it.
QString fieldText(CKelvorDlg& dlg, int id)
{
    return control<QLineEdit>(&dlg, id)->text();
}

// The caption of Open/Close, and what a screen reader says for it where that differs.
QString buttonText(CKelvorDlg& dlg)
{
    // Finds the Open/Close button under its id, so the caption read here is the one the window
    // itself updates.
    auto* button = control<QPushButton>(&dlg, CKelvorDlg::IDC_OPEN_CLOSE);
    const QString said = QAccessible::queryAccessibleInterface(button)->text(QAccessible::Name);
    // When the accessible name matches the caption only the caption comes back; otherwise both
    // come back, e.g. "Open (said as "Close")", so a failing QCOMPARE shows where the two diverge.
    return said == button->text() ? said : button->text() + QStringLiteral(" (said as \"") + said + QStringLiteral("\")");
}

// A DTU side of a connection.
std::unique_ptr<QTcpSocket> connectClient(quint16 port)
{
    // The caller owns the socket; destroying the pointer closes the DTU side of the connection.
    auto socket = std::make_unique<QTcpSocket>();
    socket->connectToHost(QHostAddress::LocalHost, port);
    // Returns null after 5 s without a connection, which is why every caller checks the pointer
    // before use.
    if (!socket->waitForConnected(5000))
        return nullptr;
    return socket;
}

// True when a connection attempt to the port is refused.
bool connectionRefused(quint16 port)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    // A connection that succeeds, or a wait that only times out, both yield false: only an
    // explicit refusal counts as proof that nothing listens.
    if (socket.waitForConnected(3000))
        return false;
    // After the wait has failed, the socket's error tells a refusal apart from a timeout.
    return socket.error() == QAbstractSocket::ConnectionRefusedError;
}

// Each call builds its own shared header, and only the number varies, so two rows made with 1 and
// 2 are distinct entries in the list model.
ListRow sampleRow(int number)
{
    auto header = std::make_shared<ReportHeader>(ReportHeader{"17/12/01", "11:24", "U001", "P001", 1});
    return ListRow{header, MeasurementRecord{number, 1500, 100, 200, 20}};
}

// A request text of CRLF-terminated lines ending with END, posted to a DTU in
// reportFrameShowsItsDtu.
const QString kCommand = QStringLiteral(
    "KM-INFORMATION\r\nP001 = DATA FILE NAME\r\nU001 = DTU\r\n005 = CMD\r\n14/12/2026 = DATE\r\n"
    "16:56 = TIME\r\nEND\r\n");

// The window with its server open and a response sink in place of the settings dialog: what
// the window shows of the DTUs that connect.
struct Served : StationFixture {
    // The sink is attached before the server opens, so it is already in place when the first DTU
    // can connect.
    Served()
    {
        sink.attach(station());
        port = openServer();
    }
    // Returns a client only once the station has accepted it and, when a name is given, once the
    // server can find it by that name; any 5 s timeout yields null.
    std::unique_ptr<DtuClient> connect(const QByteArray& name = {})
    {
        auto client = std::make_unique<DtuClient>(port);
        // The count is taken after the client is created, and the wait below demands exactly one
        // more connection.
        const int before = station().connectionCount();
        if (!QTest::qWaitFor([&] { return station().connectionCount() == before + 1; }, 5000))
            return nullptr;
        // An empty name leaves the connection unregistered, shown as "NO NAME" in connectionNames.
        if (!name.isEmpty()) {
            client->registerName(name);
            if (!QTest::qWaitFor([&] { return station().server().findConnectionByName(QString::fromLatin1(name)); }, 5000))
                return nullptr;
        }
        return client;
    }
    // Collects the responses the station delivers; reportFrameShowsItsDtu expects it to stay
    // empty.
    ResponseSink sink;
    // Stays 0 until openServer returns the port that is actually listening.
    quint16 port = 0;
};

} // namespace

// Each slot builds its own fixture, so no server, connection or message carries over from one test
// to the next; each _data slot feeds rows to the slot of the same name.
class TestMainWindow : public QObject {
    Q_OBJECT
private slots:
    void startsWithPort8000AndClosedServer();
    void controlsCarryTheirIdsInTabOrder();
    void menuHoldsTheCommands();
    void columnWidths_data();
    void columnWidths();
    void listColumnsFillTheClientArea();
    void enterAndEscapeKeepTheWindowOpen();
    void clearEmptiesTheListOnly();
    void aboutBoxIsModal();
    void openCloseAndReopenOnOnePort();
    void portHeldElsewhereIsReported();
    void portsOutOfRangeAreRefused_data();
    void portsOutOfRangeAreRefused();
    void portTextNotAnIntegerKeepsThePreviousPort();
    void collectorParameterReadsThePortBox();
    void countsFollowAcceptCloseAndServerClose();
    void duplicateNamesAreCutOff();
    void unregisteredConnectionsKeepEachOther();
    void registrationsShowNameAndTotal_data();
    void registrationsShowNameAndTotal();
    void reRegistrationCutsOffTheOlderConnection();
    void reportFrameShowsItsDtu();
    void dialogUnitsScaleWithTheFont();
    void everyControlHasAnAccessibleName_data();
    void everyControlHasAnAccessibleName();
};

void TestMainWindow::startsWithPort8000AndClosedServer()
{
    StationFixture f;
    QCOMPARE(fieldText(f.dlg(), CKelvorDlg::IDC_PORT), QStringLiteral("8000"));
    QCOMPARE(f.dlg().windowTitle(), QStringLiteral("QRM-TL600"));
    QCOMPARE(buttonText(f.dlg()), QStringLiteral("Open"));
    QVERIFY(!f.station().isOpen());
    QVERIFY(!control<QCheckBox>(&f.dlg(), CKelvorDlg::IDC_AUTOSAVE)->isChecked());
    QVERIFY(control<QLineEdit>(&f.dlg(), CKelvorDlg::IDC_CONNECTION_TOTAL)->isReadOnly());
    QVERIFY(control<QLineEdit>(&f.dlg(), CKelvorDlg::IDC_CURRENT_DTU)->isReadOnly());
    // The sizes are read only after show, once the window has laid itself out.
    f.dlg().show();
    // It opens at the template's size, the least it shrinks to; it may grow, and then the
    // list grows with it while "Clear" keeps to the bottom right.
    const QSize size = f.dlg().size();
    QCOMPARE(f.dlg().minimumSize(), size);
    QVERIFY(f.dlg().maximumSize().width() > size.width());
    auto* list = control<QTableView>(&f.dlg(), CKelvorDlg::IDC_LIST);
    auto* clear = control<QPushButton>(&f.dlg(), CKelvorDlg::IDC_CLEAR);
    const QSize listSize = list->size();
    const QPoint clearAt = clear->mapTo(&f.dlg(), QPoint());
    // Growing by 200 by 100 must grow the list by exactly that amount and move Clear by the same
    // offset; QTRY_COMPARE waits for the layout to apply it.
    f.dlg().resize(size + QSize(200, 100));
    QTRY_COMPARE(list->size(), listSize + QSize(200, 100));
    QCOMPARE(clear->mapTo(&f.dlg(), QPoint()), clearAt + QPoint(200, 100));
}

void TestMainWindow::controlsCarryTheirIdsInTabOrder()
{
    StationFixture f;
    const int order[] = {CKelvorDlg::IDC_PORT, CKelvorDlg::IDC_OPEN_CLOSE, CKelvorDlg::IDC_LIST,
                         CKelvorDlg::IDC_AUTOSAVE, CKelvorDlg::IDC_CLEAR,
                         CKelvorDlg::IDC_CONNECTION_TOTAL, CKelvorDlg::IDC_CURRENT_DTU};
    QStringList expected;
    for (int id : order) {
        // Each id must resolve to a control; on failure the message names the missing id.
        QVERIFY2(control(&f.dlg(), id), qPrintable(QString::number(id)));
        // Controls carry their decimal id as object name, which is what the focus walk below
        // compares against.
        expected.append(QString::number(id));
    }
    // Walk the focus chain from the port box and keep the controls with identifiers.
    QStringList chain;
    QWidget* start = control(&f.dlg(), CKelvorDlg::IDC_PORT);
    QWidget* w = start;
    // The focus chain is circular, so the walk stops back at the port box; controls without an id
    // are ignored and repeats are kept out, leaving the id'd controls in tab order.
    do {
        if (expected.contains(w->objectName()) && !chain.contains(w->objectName()))
            chain.append(w->objectName());
        w = w->nextInFocusChain();
    } while (w != start);
    QCOMPARE(chain, expected);
    QCOMPARE(control<QPushButton>(&f.dlg(), CKelvorDlg::IDC_CLEAR)->text(), QStringLiteral("Clear"));
}

void TestMainWindow::menuHoldsTheCommands()
{
    StationFixture f;
    auto* bar = f.dlg().findChild<QMenuBar*>();
    QVERIFY(bar);
    // The texts shown are the commands' names; each carries a mnemonic, for the keyboard.
    QStringList titles;
    for (QAction* action : bar->actions())
        titles.append(shownText(action->text()));
    QCOMPARE(titles, (QStringList{"File", "Setting", "Data Analyst"}));
    // Actions are looked up by their numeric object names; a missing one makes findChild return
    // null.
    QCOMPARE(shownText(f.dlg().findChild<QAction*>("32771")->text()), QStringLiteral("Open"));
    QCOMPARE(shownText(f.dlg().findChild<QAction*>("32772")->text()), QStringLiteral("Save"));
    QCOMPARE(shownText(f.dlg().findChild<QAction*>("32773")->text()), QStringLiteral("Collector parameter"));
    // mnemonicProblems is called a second time only to supply the failure message.
    QVERIFY2(mnemonicProblems(bar).isEmpty(), qPrintable(mnemonicProblems(bar)));
}

void TestMainWindow::columnWidths_data()
{
    QTest::addColumn<int>("clientWidth");
    QTest::addColumn<QList<int>>("widths");
    // At 1000 these add up exactly: six of 110, two of 80 and two of 90 give 1000.
    const QList<int> hundred{110, 110, 110, 110, 80, 90, 90, 110, 110, 80};
    QTest::newRow("1000") << 1000 << hundred;
    // 1005 gives the same widths as 1000, so the extra 5 pixels go to no column.
    QTest::newRow("1005") << 1005 << hundred;
    // Every column here is 17 narrower than at 1000, adding up to 830 of the 835.
    QTest::newRow("835") << 835 << QList<int>{93, 93, 93, 93, 63, 73, 73, 93, 93, 63};
}

void TestMainWindow::columnWidths()
{
    QFETCH(int, clientWidth);
    QFETCH(QList<int>, widths);
    const auto computed = CKelvorDlg::columnWidths(clientWidth);
    QCOMPARE(QList<int>(computed.begin(), computed.end()), widths);
}

void TestMainWindow::listColumnsFillTheClientArea()
{
    StationFixture f;
    auto* list = control<QTableView>(&f.dlg(), CKelvorDlg::IDC_LIST);
    // Adding both frame widths leaves a client area of exactly 1000, matching the first row of
    // columnWidths_data.
    list->resize(1000 + 2 * list->frameWidth(), list->height());
    // Called directly so the widths do not depend on a resize event being delivered.
    f.dlg().applyColumnWidths();
    const QList<int> expected{110, 110, 110, 110, 80, 90, 90, 110, 110, 80};
    QList<int> actual;
    for (int i = 0; i < kListColumns; ++i)
        actual.append(list->columnWidth(i));
    QCOMPARE(actual, expected);
    QStringList headers;
    for (int i = 0; i < kListColumns; ++i)
        headers.append(list->model()->headerData(i, Qt::Horizontal).toString());
    // Headers are compared in column order, one per column of the ten-width list above.
    QCOMPARE(headers, (QStringList{"Date", "Time", "Collector", "Channel", "Total", "NO.",
                                   "Length(m)", "X(°)", "Y(°)", "T(℃)"}));
}

void TestMainWindow::enterAndEscapeKeepTheWindowOpen()
{
    StationFixture f;
    f.dlg().show();
    QVERIFY(QTest::qWaitForWindowExposed(&f.dlg()));
    auto* port = control<QLineEdit>(&f.dlg(), CKelvorDlg::IDC_PORT);
    port->setFocus();
    // Both Return and keypad Enter are sent, since a dialog reacts to each as a default-button
    // press.
    QTest::keyClick(port, Qt::Key_Return);
    QTest::keyClick(port, Qt::Key_Enter);
    // Escape would reject a plain dialog and hide it; the window must stay visible.
    QTest::keyClick(port, Qt::Key_Escape);
    QVERIFY(f.dlg().isVisible());
    QVERIFY(!f.station().isOpen()); // Enter pressed no button either
    // An explicit close still hides it, so only the keys are kept from closing the window.
    f.dlg().close();
    QVERIFY(!f.dlg().isVisible());
}

void TestMainWindow::clearEmptiesTheListOnly()
{
    StationFixture f;
    // Clearing an empty list must be harmless before anything is connected.
    f.dlg().OnClearList();
    QCOMPARE(f.station().recorder().listModel()->size(), 0);
    const quint16 port = f.openServer();
    QVERIFY(port);
    auto client = connectClient(port);
    QVERIFY(client);
    QTRY_COMPARE(f.station().connectionCount(), 1);
    const ListRow rows[] = {sampleRow(1), sampleRow(2)};
    // Rows go straight into the model, bypassing any DTU, so only the effect of Clear is tested.
    f.station().recorder().listModel()->insertAtTop(rows);
    QCOMPARE(f.station().recorder().listModel()->size(), 2);
    f.dlg().OnClearList();
    QCOMPARE(f.station().recorder().listModel()->size(), 0);
    // Both the model's own size and the row count it reports to the view must drop to zero.
    QCOMPARE(f.station().recorder().listModel()->rowCount(), 0);
    // The connection and the open server survive the clear.
    QCOMPARE(f.station().connectionCount(), 1);
    QVERIFY(f.station().isOpen());
}

void TestMainWindow::aboutBoxIsModal()
{
    StationFixture f;
    QString title;
    bool modal = false;
    // A zero-delay timer runs only once an event loop spins, i.e. inside the about box's modal
    // loop; it records the title and modality and accepts so the call below returns. Without an
    // about box, title stays empty and the comparison fails.
    QTimer::singleShot(0, [&] {
        auto* about = qobject_cast<CAboutDlg*>(QApplication::activeModalWidget());
        if (about) {
            title = about->windowTitle();
            modal = about->isModal();
            about->accept();
        }
    });
    f.dlg().OnSysCommand(CKelvorDlg::IDM_ABOUTBOX);
    QCOMPARE(title, QStringLiteral("关于 QRM-TL600"));
    QVERIFY(modal);
}

void TestMainWindow::openCloseAndReopenOnOnePort()
{
    StationFixture f;
    const quint16 port = f.openServer();
    QVERIFY(port);
    QCOMPARE(buttonText(f.dlg()), QStringLiteral("Close"));
    QCOMPARE(fieldText(f.dlg(), CKelvorDlg::IDC_CONNECTION_TOTAL), QStringLiteral("0"));
    // The temporary socket is destroyed at the end of this statement, so it is not counted later.
    QVERIFY(connectClient(port));

    f.dlg().OnOpenCloseServer();
    QVERIFY(!f.station().isOpen());
    QCOMPARE(buttonText(f.dlg()), QStringLiteral("Open"));
    // Closing really stops listening on the port, and drops the accepted connection with it.
    QVERIFY(connectionRefused(port));
    QCOMPARE(f.station().connectionCount(), 0);

    f.dlg().OnOpenCloseServer(); // same port box, same port
    QVERIFY(f.station().isOpen());
    QCOMPARE(f.station().listeningPort(), port);
    // Reopening on the same port raises no message box.
    QVERIFY(f.desktop.messages.empty());
    auto client = connectClient(port);
    QVERIFY(client);
    QTRY_COMPARE(f.station().connectionCount(), 1);
}

void TestMainWindow::portHeldElsewhereIsReported()
{
    StationFixture f;
    QTcpServer other;
    // Port 0 lets the system pick a free port, which this server then holds while the station
    // tries to take it.
    QVERIFY(other.listen(QHostAddress::AnyIPv4, 0));
    f.setPortText(QString::number(other.serverPort()));
    f.dlg().OnOpenCloseServer();
    // A busy port gets the same message text as an out-of-range one.
    QCOMPARE(f.desktop.texts(), QStringList{"Create socket error！"});
    QCOMPARE(f.desktop.messages.front().icon, MessageIcon::Warning);
    QVERIFY(!f.station().isOpen());
    QCOMPARE(buttonText(f.dlg()), QStringLiteral("Open"));
    // The system's reason stays in the status bar until the server opens.
    auto* reason = f.dlg().findChild<QLabel*>("portFailure");
    QVERIFY(reason);
    QVERIFY(!reason->isHidden());
    // The label carries the port and the system's own reason.
    QCOMPARE(reason->text(), QStringLiteral("port %1: Address already in use").arg(other.serverPort()));
    f.desktop.clear();
    QVERIFY(f.openServer());
    // A successful open clears the earlier failure: no new message and the status label hidden.
    QVERIFY(f.desktop.messages.empty());
    QVERIFY(reason->isHidden());
}

void TestMainWindow::portsOutOfRangeAreRefused_data()
{
    QTest::addColumn<QString>("port");
    // Zero, negative and too-large values all meet the same refusal, with the server left closed.
    QTest::newRow("zero") << "0";
    QTest::newRow("negative") << "-1";
    QTest::newRow("above 65535") << "65536";
    QTest::newRow("far above") << "2000000";
}

void TestMainWindow::portsOutOfRangeAreRefused()
{
    QFETCH(QString, port);
    StationFixture f;
    f.setPortText(port);
    f.dlg().OnOpenCloseServer();
    QCOMPARE(f.desktop.texts(), QStringList{"Create socket error！"});
    QVERIFY(!f.station().isOpen());
    QCOMPARE(buttonText(f.dlg()), QStringLiteral("Open"));
}

void TestMainWindow::portTextNotAnIntegerKeepsThePreviousPort()
{
    StationFixture f;
    const quint16 port = f.openServer();
    QVERIFY(port);
    // Closes the server first, so the next call is an open attempt that parses the port box again.
    f.dlg().OnOpenCloseServer();
    f.setPortText(QStringLiteral("80a"));
    f.dlg().OnOpenCloseServer();
    // The bad text gets a warning, yet the open below still proceeds on the port used before.
    QCOMPARE(f.desktop.texts(), QStringList{"请输入一个整数。"});
    QCOMPARE(f.desktop.messages.front().icon, MessageIcon::Warning);
    QVERIFY(f.station().isOpen());
    QCOMPARE(f.station().listeningPort(), port);
}

void TestMainWindow::collectorParameterReadsThePortBox()
{
    StationFixture f;
    // The collector parameter command parses the port box too and warns the same way on text that
    // is not a number.
    f.setPortText(QStringLiteral("eight"));
    f.dlg().OnCollectorParameter();
    QCOMPARE(f.desktop.texts(), QStringList{"请输入一个整数。"});
}

void TestMainWindow::countsFollowAcceptCloseAndServerClose()
{
    StationFixture f;
    const quint16 port = f.openServer();
    QVERIFY(port);
    auto a = connectClient(port);
    auto b = connectClient(port);
    QVERIFY(a && b);
    QTRY_COMPARE(f.station().connectionCount(), 2);
    // Accepting shows nothing: the total waits for the next registration or close.
    QCOMPARE(fieldText(f.dlg(), CKelvorDlg::IDC_CONNECTION_TOTAL), QStringLiteral("0"));
    // Unregistered connections are listed as "NO NAME", in acceptance order.
    QCOMPARE(f.station().connectionNames(), (QStringList{"NO NAME", "NO NAME"}));

    a->disconnectFromHost();
    QTRY_COMPARE(f.station().connectionCount(), 1);
    // The close of one client updates the total shown, unlike the accepts before it.
    QCOMPARE(fieldText(f.dlg(), CKelvorDlg::IDC_CONNECTION_TOTAL), QStringLiteral("1"));

    auto c = connectClient(port);
    QVERIFY(c);
    QTRY_COMPARE(f.station().connectionCount(), 2);
    // Closing the server drops every connection and resets both boxes.
    f.dlg().OnOpenCloseServer();
    QCOMPARE(f.station().connectionCount(), 0);
    QCOMPARE(fieldText(f.dlg(), CKelvorDlg::IDC_CONNECTION_TOTAL), QStringLiteral("0"));
    QCOMPARE(fieldText(f.dlg(), CKelvorDlg::IDC_CURRENT_DTU), QString());
    // The clients see the disconnect only after their sockets process events, hence QTRY_COMPARE.
    QTRY_COMPARE(b->state(), QAbstractSocket::UnconnectedState);
    QTRY_COMPARE(c->state(), QAbstractSocket::UnconnectedState);
}

void TestMainWindow::duplicateNamesAreCutOff()
{
    StationFixture f;
    const quint16 port = f.openServer();
    QVERIFY(port);
    std::vector<std::unique_ptr<QTcpSocket>> clients;
    for (int i = 0; i < 3; ++i) {
        clients.push_back(connectClient(port));
        QVERIFY(clients.back());
        QTRY_COMPARE(f.station().connectionCount(), i + 1);
    }
    // Named in acceptance order A, B, X; then the newest registers as "A".
    for (int i = 0; i < 3; ++i) {
        // "ABX"[i] is a single char appended to the prefix, giving DTU_NAME:A, DTU_NAME:B and
        // DTU_NAME:X.
        clients[size_t(i)]->write(QByteArray("DTU_NAME:") + "ABX"[i]);
        clients[size_t(i)]->flush();
        // The char16_t literal indexed the same way builds the one-letter name to look for.
        QTRY_VERIFY(f.station().server().findConnectionByName(QString(QChar(u"ABX"[i]))));
    }
    clients[2]->write("DTU_NAME:A");
    clients[2]->flush();
    // The oldest "A" is cut off and the newest takes its name at its own place in acceptance
    // order, so B comes before A.
    QTRY_COMPARE(f.station().connectionNames(), (QStringList{"B", "A"}));
    QCOMPARE(f.station().connectionCount(), 2);
    QTRY_COMPARE(clients[0]->state(), QAbstractSocket::UnconnectedState);
    QCOMPARE(clients[2]->state(), QAbstractSocket::ConnectedState);
}

void TestMainWindow::unregisteredConnectionsKeepEachOther()
{
    StationFixture f;
    const quint16 port = f.openServer();
    auto a = connectClient(port);
    auto b = connectClient(port);
    QTRY_COMPARE(f.station().connectionCount(), 2);
    // A short wait gives the server time to act before the count is checked again: two unnamed
    // connections must not evict each other.
    QTest::qWait(50);
    QCOMPARE(f.station().connectionCount(), 2);
    QCOMPARE(a->state(), QAbstractSocket::ConnectedState);
    QCOMPARE(b->state(), QAbstractSocket::ConnectedState);
}

void TestMainWindow::registrationsShowNameAndTotal_data()
{
    QTest::addColumn<QByteArray>("chunk");
    QTest::addColumn<QString>("name");
    QTest::newRow("textual") << QByteArray("DTU_NAME:U001") << "U001";
    // The trailing CRLF ends the name and is not part of it.
    QTest::newRow("textual ends at its line end") << QByteArray("DTU_NAME:A1\r\n") << "A1";
    // The literal is split so that \x01 stays a single byte; joined, the following digits would be
    // read as more hex digits of the escape.
    QTest::newRow("marked") << QByteArray("\r\t\x01" "13912345678") << "13912345678";
}

void TestMainWindow::registrationsShowNameAndTotal()
{
    QFETCH(QByteArray, chunk);
    QFETCH(QString, name);
    Served s;
    auto other = s.connect();
    auto dtu = s.connect();
    QVERIFY(other && dtu);
    // Neither accept changes the total box; only the registration below does.
    QCOMPARE(fieldText(s.dlg(), CKelvorDlg::IDC_CONNECTION_TOTAL), QStringLiteral("0"));
    dtu->send(chunk);
    QTRY_VERIFY(s.station().server().findConnectionByName(name));
    // The unnamed connection keeps its place ahead of the one that registered.
    QCOMPARE(s.station().connectionNames(), (QStringList{"NO NAME", name}));
    QCOMPARE(fieldText(s.dlg(), CKelvorDlg::IDC_CURRENT_DTU), name);
    // The total counts every connection, named or not.
    QCOMPARE(fieldText(s.dlg(), CKelvorDlg::IDC_CONNECTION_TOTAL), QStringLiteral("2"));
}

void TestMainWindow::reRegistrationCutsOffTheOlderConnection()
{
    Served s;
    auto old = s.connect("U001");
    auto other = s.connect("U002");
    QVERIFY(old && other);
    auto fresh = s.connect();
    QVERIFY(fresh);
    fresh->registerName("U001");
    // The fresh connection keeps U001 and its own later place after U002, while the older U001 is
    // dropped.
    QTRY_COMPARE(s.station().connectionNames(), (QStringList{"U002", "U001"}));
    QCOMPARE(fieldText(s.dlg(), CKelvorDlg::IDC_CONNECTION_TOTAL), QStringLiteral("2"));
    QCOMPARE(fieldText(s.dlg(), CKelvorDlg::IDC_CURRENT_DTU), QStringLiteral("U001"));
    QTRY_COMPARE(old->socket().state(), QAbstractSocket::UnconnectedState);
    QCOMPARE(fresh->socket().state(), QAbstractSocket::ConnectedState);
}

void TestMainWindow::reportFrameShowsItsDtu()
{
    Served s;
    auto reporter = s.connect("U001");
    auto later = s.connect("U002");
    QVERIFY(reporter && later);
    // The box shows the most recently registered DTU.
    QCOMPARE(fieldText(s.dlg(), CKelvorDlg::IDC_CURRENT_DTU), QStringLiteral("U002"));
    postRequest(s.station(), "U002", kCommand);
    // The request to U002 leaves the station waiting for its reply.
    QTRY_VERIFY(s.station().isWaitingForReply());
    reporter->send(sampleReport());
    // A report frame from U001 makes it the current DTU even though U002 was asked.
    QTRY_COMPARE(fieldText(s.dlg(), CKelvorDlg::IDC_CURRENT_DTU), QStringLiteral("U001"));
    QVERIFY(s.station().isWaitingForReply()); // a report is no reply
    // The report neither ends the wait nor reaches the sink as a response.
    QVERIFY(s.sink.responses.empty());
}

void TestMainWindow::dialogUnitsScaleWithTheFont()
{
    QFont font = dialogFont(9);
    const DialogUnits du(font);
    QVERIFY(du.baseWidth() > 0);
    QVERIFY(du.baseHeight() > 0);
    // x counts quarters of the base width and y eighths of the base height, so x(4) and y(8) equal
    // one base unit each.
    QCOMPARE(du.x(4), du.baseWidth());
    QCOMPARE(du.y(8), du.baseHeight());
    // Worked case: (8,16,40,8) becomes 2 widths, 2 heights, 10 widths and 1 height.
    QCOMPARE(du.rect(8, 16, 40, 8), QRect(2 * du.baseWidth(), 2 * du.baseHeight(), 10 * du.baseWidth(), du.baseHeight()));
}

void TestMainWindow::everyControlHasAnAccessibleName_data()
{
    QTest::addColumn<QString>("window");
    QTest::addColumn<int>("controls"); // controls with a numeric id, at least
    QTest::newRow("main window") << "main" << 7;
    // These groups add up to 118 numbered controls.
    QTest::newRow("settings dialog") << "settings" << 9 + 3 + 7 + 1 + 2 + 3 * 32; // buttons, fields, DTU box, channels, grid
    QTest::newRow("About box") << "about" << 1;
}

void TestMainWindow::everyControlHasAnAccessibleName()
{
    QFETCH(QString, window);
    QFETCH(int, controls);
    StationFixture f;
    // Built in every row but only inspected in the About row; as a child of the main window it
    // holds numbered widgets of its own.
    CAboutDlg about(&f.dlg());
    QWidget* top = &f.dlg();
    if (window == "settings") {
        // Opens the settings dialog so its controls exist before they are counted.
        f.dlg().OnCollectorParameter();
        top = f.dlg().settingsDialog();
    } else if (window == "about") {
        top = &about;
    }
    int seen = 0;
    for (QWidget* w : top->findChildren<QWidget*>()) {
        bool numeric = false;
        w->objectName().toInt(&numeric);
        // findChildren also descends into windows owned by the main window, such as the about box;
        // in the main row their controls are skipped so only the main window's own are counted.
        if (!numeric || (window == "main" && w->window() != top))
            continue;
        ++seen;
        QVERIFY2(!w->accessibleName().isEmpty(), qPrintable(w->objectName()));
    }
    // The count is a lower bound, so controls added later do not break the test.
    QVERIFY2(seen >= controls, qPrintable(QString::number(seen)));
}

QTEST_MAIN(TestMainWindow)
#include "test_mainwindow.moc"
