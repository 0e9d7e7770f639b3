/*
 * Wraps the DTU server and the measurement recorder, passing their signals on and turning each
 * report frame into a parsed report. Registrations and report frames set the current DTU, and a
 * change of the server's open state clears it. A report frame goes to the recorder first; only a
 * frame the recorder takes is logged and sent on as reportReceived, stamped with the configured
 * clock's time.
 */
#include "station.h"

#include "platform/printable.h"

#include <QMetaMethod>

namespace kelvor {

Station::Station(StationConfig config, QObject* parent)
    : QObject(parent)
    , m_config(std::move(config))
    , m_server({m_config.replyTimeoutMs, m_config.keepAliveSeconds, m_config.readPassMs, m_config.log})
    , m_recorder({m_config.clock, m_config.dataDirectory, m_config.maxUnsavedRows, m_config.log})
{
    connect(&m_server, &DtuServer::openChanged, this, [this](bool open) {
        setCurrentDtu(QString()); // no connection outlives a closed server, so none is current
        emit openChanged(open);
    });
    connect(&m_server, &DtuServer::connectionOpened, this, &Station::connectionOpened);
    // currentDtuChanged goes out before dtuRegistered, so listeners of the registration already
    // see the new current DTU.
    connect(&m_server, &DtuServer::dtuRegistered, this, [this](quint64 id, const QString& name) {
        setCurrentDtu(name);
        emit dtuRegistered(id, name);
    });
    connect(&m_server, &DtuServer::connectionClosed, this, &Station::connectionClosed);
    connect(&m_server, &DtuServer::reportFrameReceived, this, &Station::onReportFrame);
    connect(&m_server, &DtuServer::commandOutcome, this, &Station::commandOutcome);
    connect(&m_server, &DtuServer::textDropped, this, &Station::textDropped);
    connect(&m_recorder, &MeasurementRecorder::autosaveFailing, this, &Station::autosaveFailing);
    connect(&m_recorder, &MeasurementRecorder::autosaveRecovered, this, &Station::autosaveRecovered);
}

Station::~Station() = default;

bool Station::open(int port, QString* failure, QString* reason)
{
    QString text;
    QString detail;
    // On success nothing is logged, and failure and reason are left untouched.
    if (m_server.open(port, &text, &detail))
        return true;
    logLine(QStringLiteral("open port %1: %2 (%3)").arg(QString::number(port), text, detail));
    // Either out-parameter may be null.
    if (failure)
        *failure = text;
    if (reason)
        *reason = QStringLiteral("port %1: %2").arg(QString::number(port), detail);
    return false;
}

void Station::close()
{
    m_server.close();
}

void Station::setCurrentDtu(const QString& name)
{
    // Setting the same name again emits nothing.
    if (m_currentDtu == name)
        return;
    m_currentDtu = name;
    emit currentDtuChanged(name);
}

void Station::onReportFrame(quint64 id, const QString& dtuName, const QString& frame)
{
    setCurrentDtu(dtuName);
    // A frame the recorder rejects is logged and goes no further.
    if (!m_recorder.recordReport(frame)) {
        logLine(QStringLiteral("report dtu=%1 not shown").arg(printable(dtuName)));
        return;
    }
    const MeasurementReport& report = m_recorder.currentReport();
    // The log callback may be empty, and a negative total logs as 0 rows.
    if (m_config.log) {
        m_config.log(QStringLiteral("report dtu=%1 collector=%2 channel=%3 rows=%4")
                         .arg(printable(dtuName), printable(report.collector), printable(report.channel),
                              QString::number(std::max(report.total, 0))));
    }
    // The lookup is done once. The report is built only when something listens to reportReceived,
    // so frames with no listener skip it.
    static const QMetaMethod received = QMetaMethod::fromSignal(&Station::reportReceived);
    if (isSignalConnected(received))
        emit reportReceived(id, ReceivedReport{dtuName, report, m_config.nowUtcMs()});
}

} // namespace kelvor
