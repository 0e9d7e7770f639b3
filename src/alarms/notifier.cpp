#include "notifier.h"

#include "analysis/analysiscsv.h"
#include "platform/isotime.h"
#include "platform/secrets.h"

#include <QProcess>
#include <QTimer>

#include <algorithm>
#include <memory>

#include <csignal>
#include <unistd.h>

namespace kelvor::alarms {

namespace {

// An environment value cannot hold a NUL character; everything else passes unchanged.
QString envValue(QString text)
{
    return text.replace(QChar(u'\0'), QChar(QChar::ReplacementCharacter));
}

QString numberText(double v)
{
    return QString::fromLatin1(analysis::fixed3(v));
}

// The program runs in a process group of its own, so that a time-out ends what it started as
// well (a script's mail or curl), not only the program itself.
void killGroup(QProcess* process)
{
    if (const qint64 pid = process->processId(); pid > 0)
        ::kill(-pid_t(pid), SIGKILL);
    process->kill();
}

} // namespace

AlarmNotifier::AlarmNotifier(Settings settings, QObject* parent)
    : QObject(parent)
    , m_settings(std::move(settings))
    , m_base(QProcessEnvironment::systemEnvironment())
{
}

AlarmNotifier::~AlarmNotifier()
{
    if (!m_waiting.empty() && m_settings.log)
        m_settings.log(QStringLiteral("alarm command: %1 events not notified as the station ends").arg(m_waiting.size()));
    // Programs still running end with the station, and what they started with them.
    for (QProcess* process : findChildren<QProcess*>(Qt::FindDirectChildrenOnly)) {
        disconnect(process, nullptr, this, nullptr);
        if (process->state() != QProcess::NotRunning)
            killGroup(process);
        delete process; // waits for it to end, which SIGKILL makes quick
    }
}

QProcessEnvironment AlarmNotifier::environmentOf(const AlarmEvent& e, QProcessEnvironment env)
{
    // The program is the operator's and may pass its environment on (to a mail, a web hook):
    // the station's secrets stay with the station.
    for (const QString& name : env.keys()) {
        if (isSecretVariable(name))
            env.remove(name);
    }
    const bool silence = e.key.quantity == Quantity::None;
    env.insert(QStringLiteral("KELVOR_ALARM_EVENT"), eventName(e.kind));
    env.insert(QStringLiteral("KELVOR_ALARM_LEVEL"), levelName(e.key));
    env.insert(QStringLiteral("KELVOR_DTU"), envValue(e.dtu));
    env.insert(QStringLiteral("KELVOR_COLLECTOR"), envValue(e.key.borehole.collector));
    env.insert(QStringLiteral("KELVOR_CHANNEL"), envValue(e.key.borehole.channel));
    env.insert(QStringLiteral("KELVOR_SENSOR"), e.sensor > 0 && !silence ? QString::number(e.sensor) : QString());
    env.insert(QStringLiteral("KELVOR_DEPTH_M"), silence ? QString() : numberText(e.depthM));
    env.insert(QStringLiteral("KELVOR_QUANTITY"), quantityName(e.key.quantity));
    env.insert(QStringLiteral("KELVOR_VALUE"), numberText(e.value));
    env.insert(QStringLiteral("KELVOR_LIMIT"), numberText(e.limit));
    env.insert(QStringLiteral("KELVOR_TIME"), isoTime(e.timeMs, IsoZone::Local, IsoPrecision::Seconds));
    env.insert(QStringLiteral("KELVOR_OPERATOR"), envValue(e.operatorName));
    env.insert(QStringLiteral("KELVOR_COMMENT"), envValue(e.comment));
    return env;
}

void AlarmNotifier::notify(const AlarmEvent& event)
{
    if (m_settings.program.isEmpty())
        return;
    m_waiting.push_back(event);
    startWaiting();
    if (qsizetype(m_waiting.size()) > m_settings.maxWaiting) {
        const AlarmEvent dropped = m_waiting.front();
        m_waiting.pop_front();
        ++m_dropped;
        fail(QStringLiteral("%1: dropped, %2 events were waiting for the program")
                 .arg(eventText(dropped), QString::number(m_settings.maxWaiting)));
    }
}

void AlarmNotifier::startWaiting()
{
    // An event whose borehole is busy is passed over, and so are the later ones of that
    // borehole: it stays busy until its program ends. The queue is searched afresh for each
    // start, since a program that cannot start ends (and starts the next) at once.
    while (m_running < m_settings.maxRunning) {
        const auto next = std::find_if(m_waiting.begin(), m_waiting.end(),
                                       [this](const AlarmEvent& e) { return !m_busy.contains(e.key.borehole); });
        if (next == m_waiting.end())
            return;
        const AlarmEvent event = *next;
        m_waiting.erase(next);
        start(event);
    }
}

void AlarmNotifier::start(const AlarmEvent& event)
{
    auto* process = new QProcess(this);
    process->setProgram(m_settings.program);
    process->setArguments({});
    process->setProcessEnvironment(environmentOf(event, m_base));
    // Nothing to read from it: its output must never fill a pipe and stop it. What it says on
    // standard error goes to the station's, beside the log.
    process->setStandardInputFile(QProcess::nullDevice());
    process->setStandardOutputFile(QProcess::nullDevice());
    process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process->setChildProcessModifier([] { ::setsid(); });
    ++m_running;
    ++m_started;
    m_busy.insert(event.key.borehole);
    auto run = std::make_shared<Run>(Run{eventText(event), event.key.borehole});
    auto* timer = new QTimer(process);
    timer->setSingleShot(true);
    timer->setTimerType(Qt::PreciseTimer); // a coarse timer may end it 5 % early
    connect(timer, &QTimer::timeout, process, [process, run] {
        run->timedOut = true;
        killGroup(process);
    });
    connect(process, &QProcess::errorOccurred, this, [this, process, run](QProcess::ProcessError error) {
        if (error == QProcess::FailedToStart)
            ended(process, *run, QStringLiteral("%1: cannot start %2: %3").arg(run->what, m_settings.program, process->errorString()));
    });
    connect(process, &QProcess::finished, this, [this, process, run](int code, QProcess::ExitStatus status) {
        QString failure;
        if (run->timedOut)
            failure = QStringLiteral("%1: killed after %2 s").arg(run->what, QString::number(m_settings.timeoutMs / 1000.0));
        else if (status == QProcess::CrashExit)
            failure = QStringLiteral("%1: the program crashed").arg(run->what);
        else if (code != 0)
            failure = QStringLiteral("%1: the program ended with status %2").arg(run->what, QString::number(code));
        ended(process, *run, failure);
    });
    timer->start(m_settings.timeoutMs);
    process->start();
}

void AlarmNotifier::ended(QProcess* process, Run& run, const QString& failure)
{
    if (run.ended)
        return; // a process that failed to start may report its end twice
    run.ended = true;
    process->deleteLater();
    --m_running;
    m_busy.erase(run.borehole);
    if (run.timedOut)
        ++m_timedOut;
    if (failure.isEmpty()) {
        ++m_succeeded;
        emit finished(true, {});
    } else {
        fail(failure);
    }
    startWaiting();
}

void AlarmNotifier::fail(const QString& failure)
{
    ++m_failed;
    if (m_settings.log)
        m_settings.log(QStringLiteral("alarm command: ") + failure);
    emit finished(false, failure);
}

} // namespace kelvor::alarms
