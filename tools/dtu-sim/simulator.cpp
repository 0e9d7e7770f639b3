/*
 * Simulates DTUs that connect to a station over TCP, register, send text measurement frames and
 * answer command frames. Simulator owns one SimulatedDtu per DTU, starts them all, adds up the
 * reports, bytes and replies they pass back, and emits finished once each has emitted done. Each
 * SimulatedDtu runs a chain of timers: connected registers and schedules sendReports, which builds
 * reports and cuts them with split. writeNextPiece then writes one piece per timer tick and
 * afterwards schedules the next sendReports. Well-behaved DTUs also pass the data-file rows the
 * station should produce to Simulator::expectRows.
 */
#include "simulator.h"

#include "analysis/demosite.h"
#include "platform/wirecodec.h"

#include <QDateTime>
#include <QTimer>

#include <cstdio>

namespace {

// Frames and expected rows both use this date and the time below. The time has minutes only, so
// reports within one minute carry the same stamp.
QByteArray dateText(const QDateTime& now)
{
    return now.toString(QStringLiteral("dd/MM/yy")).toLatin1();
}

QByteArray timeText(const QDateTime& now)
{
    return now.toString(QStringLiteral("HH:mm")).toLatin1();
}

// The six lines that open every frame a collector sends, up to and including TIME.
QByteArray frameHead(const QByteArray& channel, const QByteArray& collector, const QByteArray& code,
                     const QByteArray& date, const QByteArray& time)
{
    return "KM-INFORMATION\r\n" + channel + " = DATA FILE NAME\r\n" + collector + " = DTU\r\n" + code
        + " = CMD\r\n" + date + " = DATE\r\n" + time + " = TIME\r\n";
}

// The station shows lengths, X and Y as printf prints the single-precision quotient of the
// reported integer by 1000; the simulator works that out on its own, as a second opinion.
QByteArray quotient(int value, int decimals)
{
    // A length of 1500 gives 1.5f, printed with one decimal as "1.5"; an X of -1234 prints as
    // "-1.234". The float cast makes the rounding that of a single-precision value, not of the
    // exact decimal.
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, static_cast<double>(static_cast<float>(value) / 1000.0f));
    return text;
}

// Magnitude of a failed reading. Either sign marks a failure, and report turns a failed sensor
// into a row of Error fields.
constexpr int kFailed = 88888;

} // namespace

// A DTU misbehaves only under --garbage and only when index % 4 == 3, which with numbering from 1
// means DTUs 3, 7, 11 and so on. Its random stream is seeded from --seed and its index, so the
// same seed repeats the same readings.
SimulatedDtu::SimulatedDtu(Simulator& sim, int index)
    : m_sim(sim)
    , m_index(index)
    , m_misbehaving(sim.options().garbage && index % 4 == 3)
    , m_random(sim.options().seed * 7919u + static_cast<quint32>(index))
{
    const SimOptions& o = sim.options();
    QString collector;
    if (o.marked) {
        const QString prefix = o.namePrefix.isNull() ? QStringLiteral("1380000") : o.namePrefix;
        // The number is zero-padded to fill 11 characters: prefix "1380000" with index 5 gives
        // "13800000005".
        m_name = prefix + QString::number(index).rightJustified(11 - prefix.size(), u'0');
        // The registration name and the collector name in the frames differ here; frames carry U
        // and three digits.
        collector = QStringLiteral("U%1").arg(index, 3, 10, QLatin1Char('0'));
    } else {
        const QString prefix = o.namePrefix.isNull() ? QStringLiteral("U") : o.namePrefix;
        // Index 7 with the default prefix becomes U007; past 999 the number just grows, as arg
        // pads but does not cut.
        m_name = prefix + QStringLiteral("%1").arg(index, 3, 10, QLatin1Char('0'));
        collector = m_name;
    }
    // Misbehaving DTUs put G and three digits in their frames instead.
    if (m_misbehaving)
        collector = QStringLiteral("G%1").arg(index, 3, 10, QLatin1Char('0'));
    QString channel = o.channel;
    if (o.site) { // the site's boreholes that still report, in order
        std::vector<const kelvor::analysis::demosite::Borehole*> live;
        for (const auto& borehole : kelvor::analysis::demosite::boreholes()) {
            if (!borehole.silent)
                live.push_back(&borehole);
        }
        // DTU 1 takes the first live borehole; the modulo wraps larger indexes round to the start.
        m_site = live[size_t(index - 1) % live.size()];
        m_name = m_site->dtu;
        collector = m_site->collector;
        channel = m_site->channel;
    }
    // In the wire code page once: every report and reply carries them.
    m_collector = kelvor::encodeForWire(collector);
    m_channel = kelvor::encodeForWire(channel);
    // Resting tilts (within ±1.5°) and temperatures (10-20 °C) of its own, so that the random
    // readings of --random stay as they were.
    QRandomGenerator steady(o.seed * 104729u + static_cast<quint32>(index));
    // Tilts are in thousandths of a degree, -1500 to 1500, that is ±1.5°. Temperatures run from 10
    // to 19 because the upper bound of bounded is exclusive.
    for (int i = 0; i < kelvor::kMaxSensors; ++i) {
        m_steadyTilt.emplace_back(steady.bounded(-1500, 1501), steady.bounded(-1500, 1501));
        m_steadyTemperature.push_back(steady.bounded(10, 20));
    }
    // Both channels start with a four-sensor setup. Commands 001 and 002 overwrite it, and command
    // 006 reports it back.
    m_channelLines[0] = m_channelLines[1] = "4 = TOTAL\r\n1,2,3,4 = SENSOR\r\n15,15,15,15 = LENGTH\r\n";
    connect(&m_socket, &QTcpSocket::connected, this, &SimulatedDtu::connected);
    connect(&m_socket, &QTcpSocket::readyRead, this, &SimulatedDtu::received);
    // A socket error counts as a failure only for a well-behaved DTU that had reports left to send
    // or was meant to stay connected (--reports 0). Errors after finish, and errors from
    // misbehaving DTUs, are not counted.
    connect(&m_socket, &QTcpSocket::errorOccurred, this, [this](QAbstractSocket::SocketError) {
        if (m_finished)
            return;
        if (!m_misbehaving && (m_sent < m_sim.options().reports || m_sim.options().reports == 0)) {
            std::fprintf(stderr, "dtu-sim: DTU %s: %s\n", qPrintable(m_name), qPrintable(m_socket.errorString()));
            m_sim.countFailure();
        }
        finish();
    });
}

void SimulatedDtu::start()
{
    m_socket.connectToHost(m_sim.options().host, m_sim.options().port);
}

void SimulatedDtu::connected()
{
    // Turns off Nagle's algorithm so each small piece goes out as written instead of being joined
    // with the next.
    m_socket.setSocketOption(QAbstractSocket::LowDelayOption, 1);
    // Names go out in the wire code page, as a DTU sends them (a Chinese name as GBK).
    const QByteArray registration = m_sim.options().marked ? QByteArray("\r\t\x01") + kelvor::encodeForWire(m_name)
                                                           : "DTU_NAME:" + kelvor::encodeForWire(m_name);
    m_socket.write(registration);
    m_sim.countBytes(registration.size());
    // A DTU pauses between registering and its first report; without the pause (0) both
    // reach the station together.
    QTimer::singleShot(m_sim.options().registerWaitMs, this, &SimulatedDtu::sendReports);
}

// Readings come from the demosite module under --site, and otherwise from the resting tilts,
// --shear or --random, with --fault-rate failures. Returns the frame ending in END; each call
// advances the shear counter, shear plane or not.
QByteArray SimulatedDtu::report()
{
    const SimOptions& o = m_sim.options();
    const QDateTime now = QDateTime::currentDateTime();
    const QByteArray& collector = m_collector;
    const QByteArray& channel = m_channel;
    kelvor::MeasurementReport readings;
    if (m_site) {
        readings = kelvor::analysis::demosite::reading(*m_site, now.toMSecsSinceEpoch(),
                                                       o.siteEndMs.value_or(now.toMSecsSinceEpoch()), m_random);
    } else {
        readings.total = o.sensors;
        for (int i = 1; i <= o.sensors; ++i) {
            kelvor::MeasurementRecord& r = readings.records[size_t(i - 1)];
            r.number = i;
            // A length in millimetres from 1000 to 2900 in steps of 100, shifted per DTU: DTU 1,
            // sensor 1 gives (10 + 2 % 20) * 100 = 1200.
            r.length = (10 + (m_index + i) % 20) * 100;
            const auto [steadyX, steadyY] = m_steadyTilt[size_t(i - 1)];
            if (o.shear) {
                // The shift depends on the sensor and on how many reports have been built so far,
                // so the displacement grows report by report.
                r.x = kelvor::analysis::shiftedTilt(steadyX + m_random.bounded(-2, 3), r.length,
                                                    kelvor::analysis::shearShiftMm(*o.shear, i, m_shearReports));
                r.y = steadyY + m_random.bounded(-2, 3);
                r.temperature = m_random.bounded(-10, 41);
            } else if (o.random) {
                r.x = m_random.bounded(-20000, 20001);
                r.y = m_random.bounded(-20000, 20001);
                r.temperature = m_random.bounded(-10, 41);
            } else { // a string at rest: a few thousandths of noise, a degree now and then
                r.x = steadyX + m_random.bounded(-3, 4);
                r.y = steadyY + m_random.bounded(-3, 4);
                r.temperature = m_steadyTemperature[size_t(i - 1)] + (m_random.bounded(10) == 0 ? 1 : 0);
            }
            // A failed reading puts +88888 or -88888 into either X or Y, each chosen at random.
            if (m_random.generateDouble() < o.faultRate) {
                const int fault = m_random.bounded(2) ? kFailed : -kFailed;
                (m_random.bounded(2) ? r.x : r.y) = fault;
            }
        }
    }
    const QByteArray date = dateText(now);
    const QByteArray time = timeText(now);
    const int sensors = readings.total;
    QByteArray text = frameHead(channel, collector, "000", date, time) + QByteArray::number(sensors) + " = TOTAL\r\n";
    QByteArray rows;
    const QByteArray rowHead = date + ',' + time + ',' + collector + ',' + channel + ',' + QByteArray::number(sensors) + ',';
    for (int i = 1; i <= sensors; ++i) {
        const kelvor::MeasurementRecord& r = readings.records[size_t(i - 1)];
        // Integer division: 1200 mm becomes 12 in the frame and quotient(1200, 1) = "1.2" in the
        // expected row; 1250 would also give 12.
        const int length = r.length / 100; // tenths of a metre
        const int x = r.x;
        const int y = r.y;
        const int temperature = r.temperature;
        char line[64];
        // Sensor number to three digits, length to two, X and Y signed to five, temperature signed
        // to two. Sensor 3, length 12, X -1234, Y 56 and 15 °C give "003  12  -01234  +00056
        // +15".
        std::snprintf(line, sizeof line, "%03d  %02d  %c%05d  %c%05d  %c%02d\r\n", i, length, x < 0 ? '-' : '+',
                      std::abs(x), y < 0 ? '-' : '+', std::abs(y), temperature < 0 ? '-' : '+', std::abs(temperature));
        text += line;
        rows += rowHead + QByteArray::number(i) + ',';
        // One failed axis turns the whole expected row into four Error fields.
        if (std::abs(x) == kFailed || std::abs(y) == kFailed)
            rows += "Error,Error,Error,Error\r\n";
        else
            rows += quotient(length * 100, 1) + ',' + quotient(x, 3) + ',' + quotient(y, 3) + ','
                + QByteArray::number(temperature) + "\r\n";
    }
    if (!m_misbehaving)
        m_sim.expectRows(rows);
    ++m_shearReports;
    return text + "END\r\n";
}

// Cuts a write into the pieces that are sent one at a time. cutAt keeps only cuts that move
// forward and lie strictly inside the data, so repeated or out-of-range cuts are dropped, and it
// always yields at least one piece.
QList<QByteArray> SimulatedDtu::split(const QByteArray& bytes)
{
    const SimOptions& o = m_sim.options();
    QList<QByteArray> pieces;
    auto cutAt = [&](QList<qsizetype> cuts) {
        qsizetype from = 0;
        for (qsizetype cut : cuts) {
            if (cut > from && cut < bytes.size()) {
                pieces.append(bytes.mid(from, cut - from));
                from = cut;
            }
        }
        pieces.append(bytes.mid(from));
    };
    switch (o.split) {
    case SimOptions::Split::None:
        pieces.append(bytes);
        break;
    case SimOptions::Split::HeaderEnd:
        // Cuts just after the first "= TOTAL\r\n", which is 9 bytes long. With merged reports,
        // only the first frame is cut.
        cutAt({bytes.indexOf("= TOTAL\r\n") + 9});
        break;
    case SimOptions::Split::Three:
        // A 300-byte write becomes three pieces of 100 bytes.
        cutAt({bytes.size() / 3, 2 * bytes.size() / 3});
        break;
    case SimOptions::Split::Bytes:
        // Pieces of fixed size, the last holding the remainder: 250 bytes with bytes:100 give 100,
        // 100 and 50.
        for (qsizetype at = 0; at < bytes.size(); at += o.splitBytes)
            pieces.append(bytes.mid(at, o.splitBytes));
        break;
    case SimOptions::Split::Random: {
        QList<qsizetype> cuts;
        // Zero to four random cut positions, sorted so cutAt can take them in order.
        const int count = static_cast<int>(m_random.bounded(5));
        for (int i = 0; i < count; ++i)
            cuts.append(m_random.bounded(static_cast<quint32>(bytes.size())));
        std::sort(cuts.begin(), cuts.end());
        cutAt(cuts);
        break;
    }
    }
    return pieces;
}

// Sends the next batch; once the pieces are out, writeNextPiece calls this again after intervalMs.
// Returns quietly once the DTU has finished or lost its connection.
void SimulatedDtu::sendReports()
{
    const SimOptions& o = m_sim.options();
    if (m_finished || m_socket.state() != QAbstractSocket::ConnectedState)
        return;
    if (o.reports == 0)
        return; // answer commands until stopped
    if (m_sent >= o.reports) {
        QTimer::singleShot(o.lingerMs, this, &SimulatedDtu::finish);
        return;
    }
    if (m_misbehaving) {
        misbehave();
        return;
    }
    // At most --merge reports go in one write, never more than are left: 10 reports with merge 4
    // go out as 4, 4, then 2.
    const int count = std::min(o.merge, o.reports - m_sent);
    QByteArray blob;
    for (int i = 0; i < count; ++i)
        blob += report();
    m_sent += count;
    m_sim.countReport(count, count * o.sensors, blob.size());
    writePieces(split(blob));
}

// writeNextPiece then takes the pieces one at a time, on timers.
void SimulatedDtu::writePieces(const QList<QByteArray>& pieces)
{
    m_pending = pieces;
    writeNextPiece();
}

void SimulatedDtu::writeNextPiece()
{
    // A lost connection ends the chain here: no further piece or report is scheduled.
    if (m_socket.state() != QAbstractSocket::ConnectedState)
        return;
    if (m_pending.isEmpty()) {
        QTimer::singleShot(m_sim.options().intervalMs, this, &SimulatedDtu::sendReports);
        return;
    }
    m_socket.write(m_pending.takeFirst());
    m_socket.flush();
    // After the last piece, the next step is scheduled at 0 ms, so intervalMs is measured from
    // when the last piece went out; between pieces the wait is pieceDelayMs.
    QTimer::singleShot(m_pending.isEmpty() ? 0 : m_sim.options().pieceDelayMs, this, &SimulatedDtu::writeNextPiece);
}

// A DTU whose link or firmware misbehaves: noise with zero bytes, half frames, a report of
// its own, a reset in the middle of a frame.
void SimulatedDtu::misbehave()
{
    // m_sent cycles through the four actions in order: noise, a half report, a whole report, then
    // a half report and a reset that ends the DTU.
    const int action = m_sent % 4;
    ++m_sent;
    QByteArray bytes;
    switch (action) {
    case 0:
        // 256 to 2047 random bytes, which may include zero bytes.
        bytes.resize(static_cast<qsizetype>(m_random.bounded(256, 2048)));
        for (char& c : bytes)
            c = static_cast<char>(m_random.bounded(256));
        break;
    case 1:
        bytes = report();
        bytes.truncate(bytes.size() / 2);
        break;
    case 2:
        bytes = report();
        break;
    case 3:
        bytes = report();
        m_socket.write(bytes.left(bytes.size() / 2));
        m_socket.flush();
        m_sim.countBytes(bytes.size() / 2);
        // The reset comes 20 ms after the half frame is flushed, and finish then reports the DTU
        // done.
        QTimer::singleShot(20, this, [this] {
            m_socket.abort();
            finish();
        });
        return;
    }
    m_sim.countBytes(bytes.size());
    writePieces({bytes});
}

// A frame is complete when END and CR LF arrive; a partial frame stays in m_inbound until the rest
// comes, and several frames in one read are answered in order.
void SimulatedDtu::received()
{
    m_inbound += m_socket.readAll();
    qsizetype end;
    while ((end = m_inbound.indexOf("END\r\n")) >= 0) {
        const QByteArray frame = m_inbound.left(end + 5);
        m_inbound.remove(0, end + 5);
        answer(frame);
    }
}

// Answers a station command as a collector does.
void SimulatedDtu::answer(const QByteArray& frame)
{
    const SimOptions& o = m_sim.options();
    // The command number is the three characters before " = CMD"; frames without it, and all
    // frames under --silent, get no answer.
    const qsizetype at = frame.indexOf(" = CMD");
    if (at < 3 || o.silent)
        return;
    const int command = frame.mid(at - 3, 3).toInt();
    // Takes the text of the line ending in " = KEY", from after the previous newline up to the
    // key: a line "30 = INTERVAL" gives "30". A missing key gives an empty value.
    auto value = [&](const QByteArray& key) {
        const qsizetype k = frame.indexOf(" = " + key + "\r\n");
        if (k < 0)
            return QByteArray();
        return frame.mid(frame.lastIndexOf('\n', k) + 1, k - frame.lastIndexOf('\n', k) - 1);
    };
    QByteArray body;
    const bool fails = o.failCodes.contains(command);
    if (!fails) {
        switch (command) {
        case 1:
        case 2:
            // Stores the TOTAL, SENSOR and LENGTH lines of channel 1 or 2 for command 006 to
            // report.
            m_channelLines[command - 1] = value("TOTAL") + " = TOTAL\r\n" + value("SENSOR") + " = SENSOR\r\n"
                + value("LENGTH") + " = LENGTH\r\n";
            break;
        case 3:
            m_interval = value("INTERVAL");
            break;
        case 6:
            body = m_interval + " = INTERVAL\r\nCHANNEL1 SET\r\nP001 = DATA FILE NAME\r\n" + m_channelLines[0]
                + "CHANNEL2 SET\r\nP002 = DATA FILE NAME\r\n" + m_channelLines[1];
            break;
        case 15:
            body = QStringLiteral("S%1 = SNR\r\n").arg(m_address, 3, 10, QLatin1Char('0')).toLatin1();
            break;
        case 16:
            // Drops the first character of NSNR: "S012" sets the address to 12, and command 015
            // reports it back as "S012".
            m_address = value("NSNR").mid(1).toInt();
            break;
        case 18:
            body = "12.6 = VOL\r\n23 = TMP\r\n";
            break;
        default:
            break;
        }
    }
    const QDateTime now = QDateTime::currentDateTime();
    // A reply's code is the command plus 800, or plus 900 when the command is in --fail-codes:
    // command 6 answers 806, or 906 when listed.
    const QByteArray reply = frameHead(m_channel, m_collector,
                                       QByteArray::number((fails ? 900 : 800) + command), dateText(now), timeText(now))
        + body + "END\r\n";
    m_socket.write(reply);
    m_sim.countReply();
}

// Runs once: later calls, such as a socket error after the disconnect, return at once, so each DTU
// emits done a single time and Simulator's count holds.
void SimulatedDtu::finish()
{
    if (m_finished)
        return;
    m_finished = true;
    if (m_socket.state() == QAbstractSocket::ConnectedState)
        m_socket.disconnectFromHost();
    emit done();
}

Simulator::Simulator(SimOptions options)
    : m_options(std::move(options))
{
}

// Opens the expected-rows file, emptying it, before any DTU starts. Then it creates DTUs numbered
// from 1 and sets each connecting; the connections go on in the event loop after this returns.
bool Simulator::start(QString* error)
{
    if (!m_options.expectCsv.isEmpty()) {
        m_expect = std::make_unique<QFile>(m_options.expectCsv);
        if (!m_expect->open(QIODevice::WriteOnly | QIODevice::Truncate)) {
            *error = QStringLiteral("cannot write %1: %2").arg(m_options.expectCsv, m_expect->errorString());
            return false;
        }
    }
    m_clock.start();
    for (int i = 1; i <= m_options.dtus; ++i) {
        m_dtus.push_back(std::make_unique<SimulatedDtu>(*this, i));
        connect(m_dtus.back().get(), &SimulatedDtu::done, this, &Simulator::dtuDone);
        m_dtus.back()->start();
    }
    return true;
}

void Simulator::countReport(int reports, int rows, qint64 bytes)
{
    m_reports += reports;
    m_rows += rows;
    m_bytes += bytes;
}

void Simulator::expectRows(const QByteArray& rows)
{
    if (m_expect)
        m_expect->write(rows);
}

void Simulator::dtuDone()
{
    // The expected-rows file is flushed before finished, so its rows have been handed to the file
    // by the time main prints the summary.
    if (++m_done == static_cast<int>(m_dtus.size())) {
        if (m_expect)
            m_expect->flush();
        emit finished();
    }
}

void Simulator::summary() const
{
    // The time runs from start to this call, linger included.
    const double seconds = static_cast<double>(m_clock.elapsed()) / 1000.0;
    std::printf("dtu-sim: %d DTU(s), %d report(s) sent (%lld rows), %lld bytes, %d repl%s, %.2f s\n",
                m_options.dtus, m_reports, static_cast<long long>(m_rows), static_cast<long long>(m_bytes),
                m_replies, m_replies == 1 ? "y" : "ies", seconds);
}
