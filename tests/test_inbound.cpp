// What DTUs send over real loopback connections, and commands relayed to them.
#include "support/testsupport.h"

#include "platform/wirecodec.h"
#include "protocol/frame.h"
#include "server/connection.h"

#include <QRandomGenerator>
#include <QtTest>

#include <algorithm>
#include <sys/socket.h>

using namespace kelvor;
using namespace kelvor::test;

namespace {

// A command frame written as lines ended by CR LF, closing with END. Tests post it as the request
// text and compare what a DTU receives with its Latin-1 bytes.
const QString kCommand = QStringLiteral(
    "KM-INFORMATION\r\nP001 = DATA FILE NAME\r\nU001 = DTU\r\n005 = CMD\r\n14/12/2026 = DATE\r\n"
    "16:56 = TIME\r\nEND\r\n");

// A station with its server open, a response sink in place of the settings dialog and a
// short reply interval.
struct Served : TestStation {
    // The sink is attached before the server opens, so no response posted after a connection
    // arrives can be missed.
    explicit Served(const std::function<void(StationConfig&)>& adjust = {})
        : TestStation(adjust)
    {
        sink.attach(station());
        port = openServer();
    }
    // Returns nullptr when the station does not count one more connection within 5 s or, for a
    // named client, does not find the name within 5 s. Callers check the result with QVERIFY. An
    // empty name leaves the connection unregistered.
    std::unique_ptr<DtuClient> connect(const QByteArray& name = {})
    {
        auto client = std::make_unique<DtuClient>(port);
        const int before = station().connectionCount();
        if (!QTest::qWaitFor([&] { return station().connectionCount() == before + 1; }, 5000))
            return nullptr;
        if (!name.isEmpty()) {
            client->registerName(name);
            if (!QTest::qWaitFor([&] { return station().server().findConnectionByName(QString::fromLatin1(name)); }, 5000))
                return nullptr;
        }
        return client;
    }
    ResponseSink sink;
    quint16 port = 0;
};

} // namespace

class TestInbound : public QObject {
    Q_OBJECT
private slots:
    void registrationKeepsAWaitingFrame();
    void framesInTheRegistrationsReadAreTaken_data();
    void framesInTheRegistrationsReadAreTaken();
    void replyFramesArePostedAsStatus801();
    void zeroByteEndsTheText();
    void strayLeadByteDoesNotSwallowTheNextMarker_data();
    void strayLeadByteDoesNotSwallowTheNextMarker();
    void chineseTextArrivesWhateverTheSplit();
    void hundredKilobytesAreReadCompletely();
    void serverClosedGives1002();
    void unknownNamesGive1003_data();
    void unknownNamesGive1003();
    void commandReachesTheNamedDtuInItsCodePage();
    void noNameReachesTheFirstUnregistered();
    void silentDtuGivesOneTimeOut();
    void secondSendRestartsTheTimer();
    void lateReplyFollowsTheTimeOut();
    void withoutReceiverNothingIsPosted();
    void hostileTrafficLeavesOthersServed();
    void onlyTheCommandedDtuAnswers();
    void onlyTheCommandedConnectionAnswers_data();
    void onlyTheCommandedConnectionAnswers();
    void olderConnectionIsReadBeforeItIsCutOff_data();
    void olderConnectionIsReadBeforeItIsCutOff();
    void readingInPassesStarvesNoDtu();
    void dtuThatStopsReadingHoldsUpNothing();
    void resetInTheMiddleOfAFrame();
    void droppedTextIsCountedInBytes_data();
    void droppedTextIsCountedInBytes();
    void namesReachTheLogAsTheyCame_data();
    void namesReachTheLogAsTheyCame();
};

void TestInbound::registrationKeepsAWaitingFrame()
{
    Served s;
    auto dtu = s.connect("U001");
    QVERIFY(dtu);
    dtu->send("KM-INFORMATION\r\nP001 = DATA FILE NAME\r\n"); // a partial frame waits
    // The pause lets the partial frame be read on its own, before the registration line arrives.
    QTest::qWait(50);
    dtu->send("DTU_NAME:U009\r\n");
    QTRY_VERIFY(s.station().server().findConnectionByName("U009"));
    QVERIFY(s.sink.responses.empty());
    // The rest of the frame arrives after the rename. The station joins it to the part held across
    // the registration, and the whole frame is posted once.
    dtu->send("U001 = DTU\r\n801 = CMD\r\nEND\r\n"); // the partial frame was kept
    QTRY_COMPARE(s.sink.responses.size(), size_t(1));
    QCOMPARE(s.sink.responses[0].text,
             QStringLiteral("KM-INFORMATION\r\nP001 = DATA FILE NAME\r\nU001 = DTU\r\n801 = CMD\r\nEND\r\n"));
}

void TestInbound::framesInTheRegistrationsReadAreTaken_data()
{
    QTest::addColumn<QByteArray>("first");  // what the DTU sent before, when anything
    QTest::addColumn<QByteArray>("joined"); // one write, so one read of the station
    QTest::addColumn<QStringList>("reports"); // the DTU name each report came under, in order
    QTest::addColumn<QString>("name");        // the name the connection bears after
    QTest::addColumn<int>("replies");
    const QByteArray report = sampleReport("U001");
    const QByteArray marker = "\r\t\x01";
    // Here the name runs straight into the report with no line end, so the report's first bytes
    // mark where the name stops.
    QTest::newRow("a report") << QByteArray() << "DTU_NAME:J1" + report << QStringList{"J1"} << "J1" << 0;
    QTest::newRow("after the name's line end")
        << QByteArray() << "DTU_NAME:J1\r\n" + report << QStringList{"J1"} << "J1" << 0;
    // The reply frame between the reports counts as one response, not as a report.
    QTest::newRow("three reports and a reply")
        << QByteArray() << "DTU_NAME:J1\n" + report + report + replyFrame(805) + report
        << QStringList{"J1", "J1", "J1"} << "J1" << 1;
    QTest::newRow("marked") << QByteArray() << marker + "13800000001" + report << QStringList{"13800000001"}
                            << "13800000001" << 0;
    // The connection is already registered as J0 from the earlier write. The first report comes
    // under J0 and the one after the new name under J1.
    QTest::newRow("a report, the name, a report")
        << QByteArray("DTU_NAME:J0") << report + "DTU_NAME:J1\r\n" + report << QStringList{"J0", "J1"} << "J1" << 0;
    // The first 100 bytes of a report arrive under J0. The rest completes it under J0, and the
    // name J1 that follows has no report after it.
    QTest::newRow("the end of a report before the name")
        << "DTU_NAME:J0\r\n" + report.left(100) << report.mid(100) + "DTU_NAME:J1" << QStringList{"J0"} << "J1" << 0;
}

// A DTU that sends its first report without a pause has it in the read that registers it.
void TestInbound::framesInTheRegistrationsReadAreTaken()
{
    QFETCH(QByteArray, first);
    QFETCH(QByteArray, joined);
    QFETCH(QStringList, reports);
    QFETCH(QString, name);
    QFETCH(int, replies);
    QStringList log;
    // Every log line is captured, so the registration line can be found below.
    Served s([&](StationConfig& config) { config.log = [&](const QString& l) { log.append(l); }; });
    QStringList received;
    QObject::connect(&s.station(), &Station::reportReceived,
                     [&](quint64, const ReceivedReport& r) { received.append(r.dtu); });
    qint64 dropped = 0;
    QObject::connect(&s.station(), &Station::textDropped, [&](qint64 n) { dropped += n; });
    auto dtu = s.connect();
    QVERIFY(dtu);
    if (!first.isEmpty()) {
        dtu->send(first);
        QTRY_COMPARE(s.station().connectionNames(), QStringList{"J0"});
    }
    dtu->send(joined);
    QTRY_COMPARE(received, reports);
    // Only one connection exists, bearing the last name sent.
    QCOMPARE(s.station().connectionNames(), QStringList{name});
    QTRY_COMPARE(int(s.sink.responses.size()), replies);
    // Each report adds three rows to the list.
    QCOMPARE(s.station().recorder().listModel()->size(), 3 * int(reports.size()));
    QVERIFY2(log.contains(QStringLiteral("register %1 (connections: 1)").arg(name)), qPrintable(log.join(u'\n')));
    // Closing the connection makes any text still held unread count through textDropped before the
    // total is checked.
    dtu->socket().disconnectFromHost();
    QTRY_COMPARE(s.station().connectionCount(), 0);
    QCOMPARE(dropped, qint64(0)); // nothing became part of a name, nothing was stray
}

void TestInbound::replyFramesArePostedAsStatus801()
{
    Served s;
    auto dtu = s.connect("U001");
    QVERIFY(dtu);
    postRequest(s.station(), "U001", kCommand);
    QTRY_VERIFY(s.station().isWaitingForReply());
    const QByteArray reply = replyFrame(805);
    // Split in three and merged with the next reply: both arrive whole.
    dtu->send(reply.left(20));
    QTest::qWait(20);
    dtu->send(reply.mid(20, 30));
    QTest::qWait(20);
    dtu->send(reply.mid(50) + replyFrame(905));
    QTRY_COMPARE(s.sink.responses.size(), size_t(2));
    // The first reply ends the wait. The second is still posted, as any frame is when no command
    // waits.
    QVERIFY(!s.station().isWaitingForReply());
    QCOMPARE(s.sink.responses[0].status, DtuStatus::ReplyFrame);
    QCOMPARE(s.sink.responses[0].text, QString::fromLatin1(reply));
    QCOMPARE(s.sink.responses[1].text, QString::fromLatin1(replyFrame(905)));
    // A posted reply frame carries neither a DTU name nor a command code.
    QVERIFY(s.sink.responses[0].dtuName.isEmpty());
    QVERIFY(s.sink.responses[0].commandCode.isEmpty());
}

void TestInbound::zeroByteEndsTheText()
{
    Served s;
    auto dtu = s.connect("U001");
    QVERIFY(dtu);
    // The length 30 cuts the literal after EN: 16 bytes of the first line, 11 of the second, the
    // zero byte, then EN. None of the bytes from the zero on appear in the posted text. The frame
    // is completed only by the END sent next.
    dtu->send(QByteArray("KM-INFORMATION\r\n801 = CMD\r\n\0END\r\n", 30));
    QTest::qWait(100);
    QVERIFY(s.sink.responses.empty());
    dtu->send("END\r\n");
    QTRY_COMPARE(s.sink.responses.size(), size_t(1));
    QCOMPARE(s.sink.responses[0].text, QStringLiteral("KM-INFORMATION\r\n801 = CMD\r\nEND\r\n"));
}

void TestInbound::strayLeadByteDoesNotSwallowTheNextMarker_data()
{
    QTest::addColumn<QByteArray>("next");
    QTest::addColumn<QString>("name");
    QTest::newRow("textual registration") << QByteArray("DTU_NAME:U777") << "U777";
    // A marked registration's name is the whole of what was sent, marker bytes included.
    QTest::newRow("marked registration") << QByteArray("\r\t\x01" "12345678") << "\r\t\x01" "12345678";
    // A report does not rename the connection: it keeps U001, and its three rows reach the list.
    QTest::newRow("report") << sampleReport("U777") << "U001";
}

void TestInbound::strayLeadByteDoesNotSwallowTheNextMarker()
{
    // The stray byte is a lead byte only in that code page, so the test means nothing under
    // another.
    if (wireCodePageName() != "GBK")
        QSKIP("code page overridden in the environment");
    QFETCH(QByteArray, next);
    QFETCH(QString, name);
    Served s;
    auto dtu = s.connect("U001");
    QVERIFY(dtu);
    dtu->send("ping\xFE"); // a read that ends in the first byte of a two-byte character
    // The pause makes the lone byte end a read before the next marker arrives.
    QTest::qWait(100);
    dtu->send(next);
    QTRY_VERIFY(s.station().server().findConnectionByName(name));
    if (next.startsWith("KM-INFORMATION"))
        QTRY_COMPARE(s.station().recorder().listModel()->size(), 3);
}

void TestInbound::chineseTextArrivesWhateverTheSplit()
{
    if (wireCodePageName() != "GBK")
        QSKIP("code page overridden in the environment");
    Served s;
    auto dtu = s.connect("U001");
    QVERIFY(dtu);
    const QString text = QStringLiteral("KM-INFORMATION\r\n测点一 = DATA FILE NAME\r\n801 = CMD\r\nEND\r\n");
    const QByteArray bytes = encodeForWire(text);
    const qsizetype cut = bytes.indexOf('\r', 16) - 3; // inside the second character
    dtu->send(bytes.left(cut));
    QTest::qWait(50);
    // The appended frame holds two bytes that decode to no character. The second check shows each
    // one arrives as U+FFFD.
    dtu->send(bytes.mid(cut) + QByteArray("KM-INFORMATION\r\n\xFF\xFF = DTU\r\nEND\r\n"));
    QTRY_COMPARE(s.sink.responses.size(), size_t(2));
    QCOMPARE(s.sink.responses[0].text, text);
    QCOMPARE(s.sink.responses[1].text, QStringLiteral("KM-INFORMATION\r\n\uFFFD\uFFFD = DTU\r\nEND\r\n"));
}

void TestInbound::hundredKilobytesAreReadCompletely()
{
    Served s;
    auto dtu = s.connect("U001");
    QVERIFY(dtu);
    QByteArray burst;
    int frames = 0;
    while (burst.size() < 100 * 1024) {
        // Frame bodies run from 0 to 240 bytes of x in steps of 40, and codes cycle through 800 to
        // 819. Frames are added until the burst reaches 100 KiB, and the whole burst goes in one
        // write.
        burst += replyFrame(800 + frames % 20, QByteArray(frames % 7 * 40, 'x') + "\r\n");
        ++frames;
    }
    dtu->send(burst);
    QTRY_COMPARE_WITH_TIMEOUT(s.sink.responses.size(), size_t(frames), 10000);
    // Responses must arrive in the order sent: frame i carries code 800 + i % 20.
    for (int i = 0; i < frames; ++i)
        QCOMPARE(frame::readReplyCode(s.sink.responses[size_t(i)].text), 800 + i % 20);
}

void TestInbound::serverClosedGives1002()
{
    Served s;
    s.station().close();
    QVERIFY(!s.station().isOpen());
    postRequest(s.station(), "U001", kCommand);
    QTRY_COMPARE(s.sink.statuses(), std::vector<int>{DtuStatus::ServerClosed});
    QVERIFY(!s.station().isWaitingForReply());
    // The wait makes sure no second response follows the ServerClosed one.
    QTest::qWait(50);
    QCOMPARE(s.sink.responses.size(), size_t(1));
    QVERIFY(s.sink.responses[0].text.isEmpty());
}

void TestInbound::unknownNamesGive1003_data()
{
    QTest::addColumn<QString>("requested");
    QTest::newRow("unknown") << "U404";
    // Names are matched exactly: a different case, a trailing line end or an empty name finds no
    // DTU.
    QTest::newRow("other case") << "u001";
    QTest::newRow("trailing line end") << "U001\r\n";
    QTest::newRow("empty") << "";
}

void TestInbound::unknownNamesGive1003()
{
    QFETCH(QString, requested);
    Served s;
    auto dtu = s.connect("U001");
    QVERIFY(dtu);
    postRequest(s.station(), requested, kCommand);
    QTRY_COMPARE(s.sink.statuses(), std::vector<int>{DtuStatus::DtuNotConnected});
    QVERIFY(!s.station().isWaitingForReply());
    QTest::qWait(50);
    // The registered DTU receives nothing. waitForBytes gives an empty array when no byte arrives
    // within 10 ms.
    QCOMPARE(dtu->waitForBytes(1, 10), QByteArray());
}

void TestInbound::commandReachesTheNamedDtuInItsCodePage()
{
    if (wireCodePageName() != "GBK")
        QSKIP("code page overridden in the environment");
    Served s;
    auto first = s.connect("U001");
    auto second = s.connect("U002");
    QVERIFY(first && second);
    const QString text = kCommand + QStringLiteral("中文");
    postRequest(s.station(), "U002", text);
    // The command's text goes out as its Latin-1 bytes followed by the two characters' GBK bytes,
    // with no other conversion.
    const QByteArray expected = kCommand.toLatin1() + "\xD6\xD0\xCE\xC4";
    QCOMPARE(second->waitForBytes(expected.size()), expected);
    QVERIFY(s.station().isWaitingForReply());
    // U001 receives nothing within 50 ms. No response is posted while the station waits.
    QCOMPARE(first->waitForBytes(1, 50), QByteArray());
    QVERIFY(s.sink.responses.empty());
}

void TestInbound::noNameReachesTheFirstUnregistered()
{
    Served s;
    auto registered = s.connect("U001");
    auto anonymous = s.connect();
    auto anonymous2 = s.connect();
    QVERIFY(registered && anonymous && anonymous2);
    // NO NAME picks the first unregistered connection. The registered DTU is passed over, and the
    // second unregistered one receives nothing.
    postRequest(s.station(), "NO NAME", kCommand);
    QCOMPARE(anonymous->waitForBytes(kCommand.size()), kCommand.toLatin1());
    QCOMPARE(anonymous2->waitForBytes(1, 50), QByteArray());
}

void TestInbound::silentDtuGivesOneTimeOut()
{
    Served s;
    auto dtu = s.connect("U001");
    QVERIFY(dtu);
    postRequest(s.station(), "U001", kCommand);
    QTRY_VERIFY(s.station().isWaitingForReply());
    QTRY_COMPARE(s.sink.statuses(), std::vector<int>{DtuStatus::TimedOut});
    QVERIFY(!s.station().isWaitingForReply());
    // Two tenths of the reply interval later there is still only the one time-out.
    QTest::qWait(2 * s.station().config().replyTimeoutMs / 10);
    QCOMPARE(s.sink.responses.size(), size_t(1));
}

void TestInbound::secondSendRestartsTheTimer()
{
    Served s;
    auto dtu = s.connect("U001");
    QVERIFY(dtu);
    QElapsedTimer clock;
    clock.start();
    postRequest(s.station(), "U001", kCommand);
    QTRY_VERIFY(s.station().isWaitingForReply());
    const int interval = s.station().config().replyTimeoutMs;
    // For example, with a 1000 ms interval the second send comes at 600 ms. The time-out then may
    // come no earlier than 1600 ms, checked as at least 1550 to allow 50 ms of slack.
    QTest::qWait(interval * 6 / 10);
    postRequest(s.station(), "U001", kCommand);
    QTRY_COMPARE_WITH_TIMEOUT(s.sink.responses.size(), size_t(1), 3 * interval);
    QVERIFY(clock.elapsed() >= interval * 16 / 10 - 50); // counted from the second send
    // Half an interval later the statuses still hold one TimedOut, so the first send's timer did
    // not fire as well.
    QTest::qWait(interval / 2);
    QCOMPARE(s.sink.statuses(), std::vector<int>{DtuStatus::TimedOut});
}

void TestInbound::lateReplyFollowsTheTimeOut()
{
    Served s;
    auto dtu = s.connect("U001");
    QVERIFY(dtu);
    postRequest(s.station(), "U001", kCommand);
    QTRY_COMPARE(s.sink.statuses(), std::vector<int>{DtuStatus::TimedOut});
    dtu->send(replyFrame(805));
    // After a time-out, a reply still arrives as a ReplyFrame, posted after it.
    QTRY_COMPARE(s.sink.statuses(), (std::vector<int>{DtuStatus::TimedOut, DtuStatus::ReplyFrame}));
}

void TestInbound::withoutReceiverNothingIsPosted()
{
    Served s;
    // The sink is detached before any request, so the station has no receiver to post to.
    s.sink.detach();
    auto dtu = s.connect("U001");
    QVERIFY(dtu);
    postRequest(s.station(), "U001", kCommand);
    QTRY_VERIFY(s.station().isWaitingForReply());
    dtu->send(replyFrame(805));
    QTRY_VERIFY(!s.station().isWaitingForReply()); // the reply still stops the timer
    postRequest(s.station(), "U001", kCommand);
    QTRY_VERIFY(s.station().isWaitingForReply());
    QTRY_VERIFY(!s.station().isWaitingForReply()); // and the time-out goes nowhere
    QVERIFY(s.sink.responses.empty());
}

void TestInbound::hostileTrafficLeavesOthersServed()
{
    Served s;
    auto good = s.connect("GOOD");
    QVERIFY(good);
    std::vector<std::unique_ptr<DtuClient>> hostile;
    auto add = [&] {
        hostile.push_back(s.connect());
        return hostile.back().get();
    };
    // The fixed seed gives the same noise on every run.
    QRandomGenerator random(7);
    QByteArray noise(64 * 1024, Qt::Uninitialized);
    for (char& c : noise)
        c = static_cast<char>(random.bounded(256));
    add()->send(noise);                                        // random bytes, zero bytes
    add()->send(QByteArray(1024 * 1024, 'z'));                  // 1 MB without markers
    add()->send(QByteArray(4096, '\xFF') + "\x81");              // invalid GBK, a dangling lead byte
    add();                                                       // connects and never sends
    // The slow client sends one byte per round below, never completing a frame.
    DtuClient* slow = add();
    DtuClient* reset = add();
    reset->send("KM-INFORMATION\r\nP001 = DATA FILE NAME\r\n");
    QTest::qWait(20);
    reset->socket().abort();                                     // peer reset mid-frame

    for (int round = 0; round < 5; ++round) {
        slow->send(QByteArray(1, "KM-INFORMATION"[round]));      // one byte at a time
        postRequest(s.station(), "GOOD", kCommand);
        QTRY_VERIFY(s.station().isWaitingForReply());
        good->send(replyFrame(801 + round));
        QTRY_COMPARE(s.sink.responses.size(), size_t(round + 1));
        QCOMPARE(s.sink.responses.back().text, QString::fromLatin1(replyFrame(801 + round)));
    }
    // GOOD plus the noise, 1 MB, invalid, silent and slow clients make 6. The aborted connection
    // is gone.
    QTRY_COMPARE(s.station().connectionCount(), 6); // the reset connection is gone
    QVERIFY(s.station().server().findConnectionByName("GOOD"));
}

void TestInbound::onlyTheCommandedDtuAnswers()
{
    Served s;
    auto commanded = s.connect("U001");
    auto other = s.connect("U002");
    QVERIFY(commanded && other);
    postRequest(s.station(), "U001", kCommand);
    QVERIFY(s.station().isWaitingForReply());
    // This frame arrives while the station waits for U001. It is not posted, and the wait goes on.
    other->send(replyFrame(806, "9 = INTERVAL\r\n")); // another collector's frame
    QTest::qWait(100);
    QVERIFY(s.sink.responses.empty());
    QVERIFY(s.station().isWaitingForReply());
    commanded->send(replyFrame(805));
    QTRY_COMPARE(s.sink.responses.size(), size_t(1));
    QCOMPARE(s.sink.responses[0].text, QString::fromLatin1(replyFrame(805)));
    // With no command waiting, a frame from any DTU is passed on as before.
    other->send(replyFrame(815));
    QTRY_COMPARE(s.sink.responses.size(), size_t(2));
}

void TestInbound::onlyTheCommandedConnectionAnswers_data()
{
    QTest::addColumn<QByteArray>("name"); // of the commanded DTU; empty: unregistered ("NO NAME")
    QTest::newRow("another unregistered connection") << QByteArray();
    QTest::newRow("the DTU registered again on a new connection") << QByteArray("U001");
}

// Another connection bearing the commanded DTU's name is not the one the command went to:
// its frame is no reply.
void TestInbound::onlyTheCommandedConnectionAnswers()
{
    QFETCH(QByteArray, name);
    // NO NAME stands for an unregistered connection, as postRequest expects.
    const QString dtu = name.isEmpty() ? QStringLiteral("NO NAME") : QString::fromLatin1(name);
    Served s;
    auto commanded = s.connect(name);
    QVERIFY(commanded);
    // The connection's id is taken before the command, so a later connection bearing the same name
    // can be told apart from it.
    const quint64 commandedId = s.station().server().findConnectionByName(dtu)->id();
    postRequest(s.station(), dtu, kCommand);
    QCOMPARE(commanded->waitForBytes(kCommand.size()), kCommand.toLatin1());
    QVERIFY(s.station().isWaitingForReply());

    auto other = s.connect();
    QVERIFY(other);
    if (!name.isEmpty()) {
        other->registerName(name); // the older connection is cut off
        QTRY_VERIFY(s.station().server().findConnectionByName(dtu)
                    && s.station().server().findConnectionByName(dtu)->id() != commandedId);
    }
    other->send(replyFrame(806, "9 = INTERVAL\r\n"));
    if (!name.isEmpty()) {
        // The commanded connection is gone: nothing can answer the command.
        QTRY_COMPARE(s.sink.statuses(), std::vector<int>{DtuStatus::TimedOut});
        return;
    }
    // Without a name, the other connection's frame is not posted and the wait goes on until the
    // commanded connection replies.
    QTest::qWait(100);
    QVERIFY(s.sink.responses.empty());
    QVERIFY(s.station().isWaitingForReply());
    commanded->send(replyFrame(805));
    QTRY_COMPARE(s.sink.responses.size(), size_t(1));
    QCOMPARE(s.sink.responses[0].text, QString::fromLatin1(replyFrame(805)));
}

void TestInbound::olderConnectionIsReadBeforeItIsCutOff_data()
{
    QTest::addColumn<QByteArray>("lastWords"); // what the older connection sent before it was cut off
    QTest::addColumn<int>("reports");
    QTest::addColumn<int>("replies"); // to the command that went to it
    QTest::addColumn<qint64>("dropped");
    const QByteArray report = sampleReport("U001");
    // dropped is the number of bytes that never became a frame. Half a report is its first 60
    // bytes, so 60 are counted.
    QTest::newRow("nothing") << QByteArray() << 0 << 0 << qint64(0);
    QTest::newRow("a report") << report << 1 << 0 << qint64(0);
    // The reply answers the command that went to the older connection, so it counts as one reply
    // alongside the two reports.
    QTest::newRow("the reply and two reports") << replyFrame(805) + report + report << 2 << 1 << qint64(0);
    QTest::newRow("more than a read") << report.repeated(20) << 20 << 0 << qint64(0);
    QTest::newRow("half a report") << report.left(60) << 0 << 0 << qint64(60);
    // It is cut off for the name it bore: it takes no other on its way out.
    QTest::newRow("a registration between reports") << report + "DTU_NAME:U002\r\n" + report << 2 << 0 << qint64(0);
}

// A DTU comes back on a new connection while what it sent on the old one waits unread.
void TestInbound::olderConnectionIsReadBeforeItIsCutOff()
{
    QFETCH(QByteArray, lastWords);
    QFETCH(int, reports);
    QFETCH(int, replies);
    QFETCH(qint64, dropped);
    Served s;
    std::vector<std::pair<quint64, QString>> received; // connection, DTU of each report
    QObject::connect(&s.station(), &Station::reportReceived,
                     [&](quint64 id, const ReceivedReport& r) { received.emplace_back(id, r.dtu); });
    qint64 counted = 0;
    QObject::connect(&s.station(), &Station::textDropped, [&](qint64 n) { counted += n; });
    auto older = s.connect("U001");
    QVERIFY(older);
    // The older connection's id is kept, so every report received below can be checked as having
    // come from it.
    const quint64 olderId = s.station().server().findConnectionByName("U001")->id();
    postRequest(s.station(), "U001", kCommand);
    QCOMPARE(older->waitForBytes(kCommand.size()), kCommand.toLatin1());
    auto newer = s.connect();
    QVERIFY(newer);
    // Both wait in the kernel before the station reads either; it learns of the registration
    // first.
    newer->registerName("U001");
    // Sending an empty array sends nothing, which is the nothing row.
    older->send(lastWords);
    QTRY_COMPARE(s.station().connectionCount(), 1);
    QCOMPARE(s.station().connectionNames(), QStringList{"U001"});
    // The remaining connection bearing U001 is the newer one.
    QVERIFY(s.station().server().findConnectionByName("U001")->id() != olderId);
    QCOMPARE(int(received.size()), reports);
    // Every report came from the older connection and under U001, even those read after the newer
    // connection took the name.
    for (const auto& [id, dtu] : received) {
        QCOMPARE(id, olderId);
        QCOMPARE(dtu, QStringLiteral("U001"));
    }
    QCOMPARE(s.station().recorder().listModel()->size(), 3 * reports);
    const std::vector<int> statuses = s.sink.statuses();
    // Only ReplyFrame statuses are counted, so a time-out for the command is not taken for a
    // reply.
    QCOMPARE(int(std::count(statuses.begin(), statuses.end(), int(DtuStatus::ReplyFrame))), replies);
    QCOMPARE(counted, dropped);
}

void TestInbound::readingInPassesStarvesNoDtu()
{
    // Every pass may read one connection only: the others wait their turn.
    Served s([](StationConfig& config) { config.readPassMs = 0; });
    std::vector<int> order; // DTU number of each report, in the order the station took them
    QObject::connect(&s.station(), &Station::reportReceived, [&](quint64, const ReceivedReport& r) {
        // Names are D0 to D5, so dropping the first letter gives the index used below.
        order.push_back(r.dtu.mid(1).toInt());
    });
    constexpr int kDtus = 6;
    constexpr int kReports = 40;
    std::vector<std::unique_ptr<DtuClient>> dtus;
    for (int d = 0; d < kDtus; ++d) {
        dtus.push_back(s.connect("D" + QByteArray::number(d)));
        QVERIFY(dtus.back());
    }
    // Each DTU's whole burst waits in the kernel before the station reads any of it.
    for (int d = 0; d < kDtus; ++d) {
        QByteArray burst;
        for (int r = 0; r < kReports; ++r)
            burst += sampleReport("D" + QByteArray::number(d), "P001", 2);
        dtus[size_t(d)]->send(burst);
    }
    // 6 DTUs each sending 40 reports make 240, awaited for up to 10 s.
    QTRY_COMPARE_WITH_TIMEOUT(order.size(), size_t(kDtus * kReports), 10000);
    // No DTU waited for another to finish: every one had reports in before any had its last.
    std::vector<size_t> first(kDtus, order.size()), last(kDtus, 0);
    for (size_t i = 0; i < order.size(); ++i) {
        first[size_t(order[i])] = std::min(first[size_t(order[i])], i);
        last[size_t(order[i])] = i;
    }
    // For example, if D0's reports took positions 0 to 39 and D1's first came at 40, D1's first
    // would exceed D0's last and the check would fail.
    QVERIFY2(*std::max_element(first.begin(), first.end()) < *std::min_element(last.begin(), last.end()),
             "a DTU waited for another one's whole burst");
}

void TestInbound::dtuThatStopsReadingHoldsUpNothing()
{
    Served s;
    // A DTU whose receive buffer is small and never read.
    QTcpSocket stalled;
    // The client reads at most one byte into its own buffer, and its kernel receive buffer is 4096
    // bytes. What the station writes therefore piles up unread.
    stalled.setReadBufferSize(1);
    stalled.setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, 4096);
    stalled.connectToHost(QHostAddress::LocalHost, s.port);
    QVERIFY(stalled.waitForConnected(5000));
    stalled.write("DTU_NAME:STALL");
    stalled.flush();
    QTRY_COMPARE(s.station().connectionCount(), 1);
    auto good = s.connect("GOOD");
    QVERIFY(good);
    QTRY_VERIFY(s.station().server().findConnectionByName("STALL"));
    // Far more than the kernel takes for a peer that does not read.
    const QString big = kCommand + QString(2 * 1024 * 1024, u'x');
    QElapsedTimer clock;
    clock.start();
    // Four commands of more than two million characters each are posted to the stalled DTU. All
    // four posts together must return within 2 s.
    for (int i = 0; i < 4; ++i)
        postRequest(s.station(), "STALL", big);
    QVERIFY2(clock.elapsed() < 2000, "writing to a DTU that does not read blocked the station");
    // The others go on: reports are taken and a command to another DTU is answered.
    good->send(sampleReport("GOOD", "P001", 2));
    // The report sent with a third argument of 2 gives two list rows.
    QTRY_COMPARE(s.station().recorder().listModel()->size(), 2);
    postRequest(s.station(), "GOOD", kCommand);
    good->send(replyFrame(805));
    QTRY_VERIFY(!s.sink.responses.empty());
    QCOMPARE(s.sink.responses.back().status, DtuStatus::ReplyFrame);
    // The stalled DTU is still connected next to GOOD.
    QCOMPARE(s.station().connectionCount(), 2);
}

void TestInbound::resetInTheMiddleOfAFrame()
{
    Served s;
    auto good = s.connect("GOOD");
    auto reset = s.connect("RESET");
    QVERIFY(good && reset);
    QString reason;
    QObject::connect(&s.station(), &Station::connectionClosed,
                     [&](quint64, const QString& name, const QString& why) {
                         if (name == "RESET")
                             reason = why;
                     });
    qint64 dropped = 0;
    QObject::connect(&s.station(), &Station::textDropped, [&](qint64 n) { dropped += n; });
    // Only the first 60 bytes of a report are sent, so the frame is never complete.
    const QByteArray half = sampleReport("RESET").left(60);
    reset->send(half);
    QTest::qWait(50);
    // Linger with a zero time-out: close sends a reset (RST), not an orderly end (FIN).
    const linger hard{1, 0};
    QCOMPARE(::setsockopt(int(reset->socket().socketDescriptor()), SOL_SOCKET, SO_LINGER, &hard, sizeof hard), 0);
    reset->socket().abort();
    QTRY_COMPARE(s.station().connectionCount(), 1);
    // The reason given for closing the RESET connection must mention the reset.
    QVERIFY2(reason.contains("reset", Qt::CaseInsensitive), qPrintable(reason));
    QCOMPARE(dropped, qint64(half.size())); // the half frame never became one
    QVERIFY(s.station().recorder().listModel()->size() == 0);
    good->send(sampleReport("GOOD"));
    // The other DTU's report is still taken, giving its three rows.
    QTRY_COMPARE(s.station().recorder().listModel()->size(), 3);
}

void TestInbound::droppedTextIsCountedInBytes_data()
{
    QTest::addColumn<QByteArray>("bytes"); // sent by a registered DTU before it hangs up
    QTest::addColumn<qint64>("dropped");
    const QByteArray tenChinese = QByteArray("\xD6\xD0\xCE\xC4").repeated(5); // 中文 five times in GBK
    // Counts are in bytes, not characters: ten Chinese characters take 20 bytes in GBK.
    QTest::newRow("ascii") << QByteArray("0123456789") << qint64(10);
    QTest::newRow("ten Chinese characters") << tenChinese << qint64(20);
    QTest::newRow("bytes no character has") << QByteArray("\xFF\xFF\xFF") << qint64(3);
    // The trailing lead byte has no second byte, and all 3 bytes count.
    QTest::newRow("a character cut by the end") << QByteArray("AB\xD6") << qint64(3);
    // The ten characters and CR LF, 20 + 2 = 22 bytes, are dropped. The report that follows is
    // taken and counts nothing.
    QTest::newRow("a line before a frame") << tenChinese + "\r\n" + sampleReport("U001") << qint64(22);
}

void TestInbound::droppedTextIsCountedInBytes()
{
    if (wireCodePageName() != "GBK")
        QSKIP("code page overridden in the environment");
    QFETCH(QByteArray, bytes);
    QFETCH(qint64, dropped);
    Served s;
    qint64 counted = 0;
    QObject::connect(&s.station(), &Station::textDropped, [&](qint64 n) { counted += n; });
    auto dtu = s.connect("U001");
    QVERIFY(dtu);
    dtu->send(bytes);
    // After the pause, hanging up makes the station count whatever it still holds for the
    // connection.
    QTest::qWait(50);
    dtu->socket().disconnectFromHost();
    QTRY_COMPARE(s.station().connectionCount(), 0);
    QCOMPARE(counted, dropped);
}

void TestInbound::namesReachTheLogAsTheyCame_data()
{
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<QString>("line");
    QTest::newRow("percent and digits") << QByteArray("a/b#?+%001") << "register a/b#?+%001 (connections: 1)";
    QTest::newRow("two place markers") << QByteArray("%2%1") << "register %2%1 (connections: 1)";
    // Control characters appear in the log line as \x followed by two hex digits, so a tab becomes
    // \x09 and DEL becomes \x7f.
    QTest::newRow("control characters spelled out") << QByteArray("A\tB\x7f") << "register A\\x09B\\x7f (connections: 1)";
}

void TestInbound::namesReachTheLogAsTheyCame()
{
    QFETCH(QByteArray, name);
    QFETCH(QString, line);
    QStringList log;
    Served s([&](StationConfig& config) { config.log = [&](const QString& l) { log.append(l); }; });
    auto dtu = s.connect(name);
    QVERIFY(dtu);
    QVERIFY2(log.contains(line), qPrintable(log.join(u'\n')));
    // The collector and channel hold %2 and %1. The check below shows they reach the report's log
    // line unreplaced.
    dtu->send(sampleReport("C%2", "%1"));
    QTRY_VERIFY(std::any_of(log.cbegin(), log.cend(), [&](const QString& l) { return l.startsWith("report "); }));
    // The wait above found such a line, so find_if does not return the end.
    const QString report = *std::find_if(log.cbegin(), log.cend(), [](const QString& l) { return l.startsWith("report "); });
    QVERIFY2(report.endsWith(" collector=C%2 channel=%1 rows=3"), qPrintable(report));
}

QTEST_GUILESS_MAIN(TestInbound)
#include "test_inbound.moc"
