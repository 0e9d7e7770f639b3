// Cutting frames out of a connection's stream, and registrations.
#include "server/frameassembler.h"

#include <QtTest>

using namespace kelvor;

namespace {

// Drives FrameAssembler and findRegistration with fixed protocol texts cut into reads in many
// ways. Each test checks which whole frames come out, what stays pending and how many stray
// characters are counted as dropped. kReport and kReply are complete frames, each opening with a
// KM-INFORMATION header and closing with an END line. feedAll keeps one assembler across all
// reads, so text left pending by one feed is joined with the next, and split makes the cuts.
const QString kReport = QStringLiteral(
    "KM-INFORMATION\r\nP001 = DATA FILE NAME\r\nU001 = DTU\r\n000 = CMD\r\n17/12/01 = DATE\r\n"
    "11:24 = TIME\r\n3 = TOTAL\r\n001, 15, -01234, +00567, -05\r\n002, 15, +00010, -00020, +21\r\n"
    "003, 20, -88888, +00000, +20\r\nEND\r\n");
// Has no data lines, so chopped(2) leaves it ending exactly at END; several tests use this to
// finish a frame at the very end of a read.
const QString kReply = QStringLiteral(
    "KM-INFORMATION\r\nP001 = DATA FILE NAME\r\nU001 = DTU\r\n803 = CMD\r\n14/12/2026 = DATE\r\n"
    "16:56 = TIME\r\nEND\r\n");

// Concatenates the frames from every feed in read order, so a frame completed only by a later read
// still appears in its place in the stream.
QStringList feedAll(FrameAssembler& assembler, const QStringList& chunks)
{
    QStringList frames;
    for (const QString& chunk : chunks)
        frames += assembler.feed(chunk);
    return frames;
}

// Splits text into `pieces` reads of nearly equal size.
QStringList split(const QString& text, int pieces)
{
    QStringList chunks;
    // Rounds the read size up so no tail is lost: 100 characters in 3 pieces gives step 34 and
    // reads of 34, 34 and 32. A short text can yield fewer reads than asked: 9 characters in 4
    // pieces gives step 3 and three reads.
    const qsizetype step = (text.size() + pieces - 1) / pieces;
    for (qsizetype at = 0; at < text.size(); at += step)
        chunks.append(text.mid(at, step));
    return chunks;
}

} // namespace

class TestAssembly : public QObject {
    Q_OBJECT
private slots:
    void registration_data();
    void registration();
    void registrationLineEndIsNoStrayText_data();
    void registrationLineEndIsNoStrayText();
    void frames_data();
    void frames();
    void reportSplitAtEveryPosition();
    void pendingTextIsBounded();
};

void TestAssembly::registration_data()
{
    // Columns: the chunk handed to findRegistration, whether a registration is reported, its name,
    // and the chunk text before its start and after its end.
    QTest::addColumn<QString>("chunk");
    QTest::addColumn<bool>("registers");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("before"); // the stream's text ahead of the registration
    QTest::addColumn<QString>("after");  // and after it
    // Where at least eleven characters follow this sequence, the last eleven are the name and the
    // registration starts at the sequence. With fewer, the name runs from the chunk's start,
    // sequence included, up to a line end, a frame or the chunk's end.
    const QString marker = QStringLiteral("\r\t\x01");
    // A textual name ends at CR, LF, the start of a complete frame header or the chunk's end; the
    // line end itself stays in the after text.
    QTest::newRow("textual takes the rest") << "DTU_NAME:U001" << true << "U001" << "" << "";
    QTest::newRow("textual ends at CR") << "DTU_NAME:A1\r\n" << true << "A1" << "" << "\r\n";
    QTest::newRow("textual ends at LF") << "DTU_NAME:A1\nx" << true << "A1" << "" << "\nx";
    QTest::newRow("textual ends where a frame starts")
        << "DTU_NAME:U001" + kReport + kReply << true << "U001" << "" << kReport + kReply;
    QTest::newRow("textual, its line end, a frame")
        << "DTU_NAME:U001\r\n" + kReport << true << "U001" << "" << "\r\n" + kReport;
    QTest::newRow("textual after other text") << "xxDTU_NAME:U7" << true << "U7" << "xx" << "";
    QTest::newRow("between two frames")
        << kReply + "DTU_NAME:U7\r\n" + kReport << true << "U7" << kReply << "\r\n" + kReport;
    QTest::newRow("textual empty name") << "DTU_NAME:" << true << "" << "" << "";
    QTest::newRow("textual empty name before a frame") << "DTU_NAME:" + kReply << true << "" << "" << kReply;
    // Only a complete header ends the name, so a header cut short by the read becomes part of it.
    QTest::newRow("a header cut by the read is the name's")
        << "DTU_NAME:U1KM-INFOR" << true << "U1KM-INFOR" << "" << "";
    QTest::newRow("marked: last eleven") << marker + "13912345678" << true << "13912345678" << "" << "";
    QTest::newRow("marked with prefix") << "hello" + marker + "ab13912345678" << true << "13912345678"
                                         << "hello" << "";
    QTest::newRow("marked short chunk whole") << marker + "12345678" << true << marker + "12345678" << "" << "";
    QTest::newRow("marked short, text before") << "ab" + marker + "123456" << true << "ab" + marker + "123456"
                                               << "" << "";
    QTest::newRow("marked then a frame") << marker + "13912345678" + kReport << true << "13912345678" << ""
                                         << kReport;
    QTest::newRow("marked short then its line end")
        << marker + "12345678\r\n" + kReply << true << marker + "12345678" << "" << "\r\n" + kReply;
    // When both forms appear the marked one is reported, and the DTU_NAME: text ahead of it is
    // left as ordinary stream text.
    QTest::newRow("marker wins over DTU_NAME:") << "DTU_NAME:ZZ" + marker + "00000000001" << true
                                                 << "00000000001" << "DTU_NAME:ZZ" << "";
    QTest::newRow("frame is no registration") << kReport << false << "" << "" << "";
    QTest::newRow("lower case is no registration") << "dtu_name:A" << false << "" << "" << "";
}

void TestAssembly::registration()
{
    QFETCH(QString, chunk);
    QFETCH(bool, registers);
    QFETCH(QString, name);
    QFETCH(QString, before);
    QFETCH(QString, after);
    const std::optional<Registration> found = findRegistration(chunk);
    QCOMPARE(found.has_value(), registers);
    if (!registers)
        return;
    QCOMPARE(found->name, name);
    // Whatever lies outside start and end is what the stream keeps, compared with the before and
    // after columns.
    QVERIFY(found->start <= found->end);
    QCOMPARE(chunk.first(found->start), before);
    QCOMPARE(chunk.sliced(found->end), after);
}

// Each row places the line end after a registration differently, including a CR and its LF in
// separate reads and an empty read before the line end.
void TestAssembly::registrationLineEndIsNoStrayText_data()
{
    QTest::addColumn<QStringList>("chunks"); // what follows a registration, read by read
    QTest::newRow("CR LF") << QStringList{"\r\n" + kReport};
    QTest::newRow("LF") << QStringList{"\n" + kReport};
    QTest::newRow("CR, then LF in the next read") << QStringList{"\r", "\n" + kReport};
    QTest::newRow("the line end in the next read") << QStringList{"", "\r\n" + kReport};
    QTest::newRow("no line end") << QStringList{kReport};
}

// The line end of a registration is its own: no stray text to count before the next frame.
void TestAssembly::registrationLineEndIsNoStrayText()
{
    QFETCH(QStringList, chunks);
    FrameAssembler assembler;
    QCOMPARE(assembler.feed(kReply.chopped(2)), QStringList{kReply.chopped(2)}); // "END" waits for its line end
    // Marks that a registration was just taken from the stream, so the one line end that follows
    // it is absorbed rather than counted as stray text.
    assembler.registrationTaken();
    QCOMPARE(feedAll(assembler, chunks), QStringList{kReport});
    // Zero for every row: the line end, whole or split over reads, is not counted as dropped.
    QCOMPARE(assembler.takeDropped(), qint64(0));
    QCOMPARE(assembler.pending(), QString());
    // Only the one line end is the registration's.
    assembler.registrationTaken();
    QCOMPARE(assembler.feed(QStringLiteral("\r\n\r\n") + kReply), QStringList{kReply});
    // The second CR LF is stray text ahead of the frame, and its two characters are what
    // takeDropped reports.
    QCOMPARE(assembler.takeDropped(), qint64(2));
}

void TestAssembly::frames_data()
{
    // Columns: the reads fed in order, every frame expected from them, and the text left pending
    // afterwards.
    QTest::addColumn<QStringList>("chunks");
    QTest::addColumn<QStringList>("frames");
    QTest::addColumn<QString>("pending");

    const QString header = "KM-INFORMATION\r\n";
    QTest::newRow("whole in one read") << QStringList{kReport} << QStringList{kReport} << "";
    QTest::newRow("header read then END read")
        << QStringList{kReport.left(40), kReport.mid(40)} << QStringList{kReport} << "";
    QTest::newRow("three pieces") << split(kReport, 3) << QStringList{kReport} << "";
    QTest::newRow("ten pieces") << split(kReport, 10) << QStringList{kReport} << "";
    QTest::newRow("two frames in one read") << QStringList{kReport + kReply} << QStringList{kReport, kReply} << "";
    QTest::newRow("five frames in one read")
        << QStringList{kReply + kReport + kReply + kReport + kReply}
        << QStringList{kReply, kReport, kReply, kReport, kReply} << "";
    QTest::newRow("text after END waits")
        << QStringList{kReply + header + "P0"} << QStringList{kReply} << header + "P0";
    QTest::newRow("header cut by a read")
        << QStringList{"KM-INFOR", kReply.mid(8)} << QStringList{kReply} << "";
    QTest::newRow("END cut by a read")
        << QStringList{kReply.left(kReply.size() - 3), kReply.right(3)} << QStringList{kReply} << "";
    // A second header discards the unfinished frame before it, so only kReply comes out.
    QTest::newRow("header restarts the frame")
        << QStringList{header + "P001 = DATA FILE NAME\r\n", kReply} << QStringList{kReply} << "";
    QTest::newRow("stray lines before the header")
        << QStringList{"garbage\r\n", "\x7f\x7f\n" + kReport} << QStringList{kReport} << "";
    // Characters on the header's own line are kept as part of the frame.
    QTest::newRow("stray bytes on the header line stay on it")
        << QStringList{"\x7f" + kReply} << QStringList{"\x7f" + kReply} << "";
    QTest::newRow("heartbeats between frames")
        << QStringList{kReply, "ping\r\n", "ping\r\n", kReport} << QStringList{kReply, kReport} << "";
    // Without a header, the text since the last frame up to END still forms a frame, stray line
    // included.
    QTest::newRow("END without header")
        << QStringList{"X\r\n", "905 = CMD\r\nEND\r\n"} << QStringList{"X\r\n905 = CMD\r\nEND\r\n"} << "";
    QTest::newRow("SEND ends a line and a frame")
        << QStringList{"KM-INFORMATION\r\nSEND\r\nrest"} << QStringList{"KM-INFORMATION\r\nSEND\r\n"} << "rest";
    // SEND ends a frame only as a whole line, so SENDER inside a line leaves the frame open.
    QTest::newRow("SENDER inside a line does not")
        << QStringList{"KM-INFORMATION\r\nSENDER = DTU\r\n", "END\r\n"}
        << QStringList{"KM-INFORMATION\r\nSENDER = DTU\r\nEND\r\n"} << "";
    QTest::newRow("END at the end of a read completes at once")
        << QStringList{kReply.chopped(2)} << QStringList{kReply.chopped(2)} << "";
    // The CR and LF arriving in later reads after a frame that ended at END are absorbed, so the
    // next frame starts at B.
    QTest::newRow("its late line end is not the next frame's")
        << QStringList{"A\r\nEND", "\r", "\n", "B\r\nEND\r\n"}
        << QStringList{"A\r\nEND", "B\r\nEND\r\n"} << "";
    QTest::newRow("LF line ends") << QStringList{"KM-INFORMATION\nA\nEND\nB"}
                                  << QStringList{"KM-INFORMATION\nA\nEND\n"} << "B";
    QTest::newRow("no END") << QStringList{header, "P001 = DATA FILE NAME\r\n"} << QStringList{}
                            << header + "P001 = DATA FILE NAME\r\n";
    QTest::newRow("empty read changes nothing") << QStringList{header, ""} << QStringList{} << header;
}

void TestAssembly::frames()
{
    QFETCH(QStringList, chunks);
    QFETCH(QStringList, frames);
    QFETCH(QString, pending);
    FrameAssembler assembler;
    QCOMPARE(feedAll(assembler, chunks), frames);
    QCOMPARE(assembler.pending(), pending);
}

void TestAssembly::reportSplitAtEveryPosition()
{
    // Whatever the split, the report comes out whole; only a split inside the END line's
    // own line end leaves that line end out of the frame.
    for (qsizetype cut = 1; cut < kReport.size(); ++cut) {
        FrameAssembler assembler;
        const QStringList frames = feedAll(assembler, {kReport.left(cut), kReport.mid(cut)});
        QString expected = kReport;
        // A cut at size minus 2 ends the first read at END, completing the frame without its CR
        // LF. A cut at size minus 1 ends it at END and CR, so only the LF is missing. In both
        // cases the second read is absorbed as the late line end.
        if (cut == kReport.size() - 2)
            expected.chop(2);
        else if (cut == kReport.size() - 1)
            expected.chop(1);
        QCOMPARE(frames, QStringList{expected});
        QCOMPARE(assembler.pending(), QString());
        // And the next report on the stream is again whole.
        QCOMPARE(assembler.feed(kReport), QStringList{kReport});
    }
}

void TestAssembly::pendingTextIsBounded()
{
    FrameAssembler assembler;
    const QString noise(2048, QChar(u'x'));
    for (int i = 0; i < 512; ++i) { // 1 MiB without a marker
        QVERIFY(assembler.feed(noise).isEmpty());
        // Pending text stays within kMaxPending after every read, so the noise is never kept
        // whole.
        QVERIFY(assembler.pending().size() <= FrameAssembler::kMaxPending);
    }
    // A header cut just before the bound is kept with its last characters...
    const QString head = "KM-INFORMATI";
    // Sized so the next feed, room plus head.size() characters, brings pending text to exactly
    // kMaxPending with the partial header as its final characters.
    const qsizetype room = FrameAssembler::kMaxPending - assembler.pending().size() - head.size();
    QVERIFY(assembler.feed(QString(room - 2, u'y') + "\r\n" + head).isEmpty());
    QCOMPARE(assembler.pending().size(), FrameAssembler::kMaxPending);
    // ...so the frame that follows across the bound is still cut out whole.
    QCOMPARE(assembler.feed(kReply.mid(head.size())), QStringList{kReply});
}

QTEST_APPLESS_MAIN(TestAssembly)
#include "test_assembly.moc"
