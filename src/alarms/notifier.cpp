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
    // Programs still running end with the station, and what they started with them; their
    // events are not notified either.
    const qsizetype untold = qsizetype(m_waiting.size()) + m_running + m_retrying;
    if (untold > 0 && m_settings.log) {
        const qsizetype lost = m_outbox ? std::min(untold, m_outbox->unsaved()) : untold;
        if (untold > lost)
            m_settings.log(QStringLiteral("alarm command: %1 events not notified yet: the history keeps them, "
                                          "they run after the next start")
                               .arg(untold - lost));
        if (lost > 0)
            m_settings.log(QStringLiteral("alarm command: %1 events not notified as the station ends").arg(lost));
    }
    for (QProcess* process : findChildren<QProcess*>(Qt::FindDirectChildrenOnly)) {
        disconnect(process, nullptr, this, nullptr);
        if (process->state() != QProcess::NotRunning) {
            killGroup(process);
            process->waitForFinished(1000); // SIGKILL makes it quick
        }
        delete process;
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
    env.insert(QStringLiteral("KELVOR_ALARM_ESTIMATED"), e.estimated ? QStringLiteral("1") : QStringLiteral("0"));
    return env;
}

void AlarmNotifier::notify(const AlarmEvent& event)
{
    if (m_settings.program.isEmpty())
        return;
    Pending pending{event, 0, 0, Backoff(m_settings.retryFirstMs, Backoff::kLongestMs)};
    if (m_outbox)
        pending.ticket = m_outbox->keep(event);
    m_waiting.push_back(std::move(pending));
    startWaiting();
    dropExcess();
}

void AlarmNotifier::resume(const std::vector<KeptEvent>& events)
{
    if (m_settings.program.isEmpty() || events.empty())
        return;
    for (auto it = events.rbegin(); it != events.rend(); ++it)
        m_waiting.push_front({it->event, it->ticket, 0, Backoff(m_settings.retryFirstMs, Backoff::kLongestMs)});
    startWaiting();
    dropExcess();
}

void AlarmNotifier::dropExcess()
{
    while (qsizetype(m_waiting.size()) > m_settings.maxWaiting) {
        const Pending dropped = std::move(m_waiting.front());
        m_waiting.pop_front();
        ++m_dropped;
        done(dropped);
        fail(QStringLiteral("%1: dropped, %2 events were waiting for the program")
                 .arg(eventText(dropped.event), QString::number(m_settings.maxWaiting)));
    }
}

void AlarmNotifier::startWaiting()
{
    // An event whose borehole is busy is passed over, and so are the later ones of that
    // borehole: it stays busy until its program ends. The queue is searched afresh for each
    // start, since a program that cannot start ends (and starts the next) at once.
    while (m_running < m_settings.maxRunning) {
        const auto next = std::find_if(m_waiting.begin(), m_waiting.end(),
                                       [this](const Pending& p) { return !m_busy.contains(p.event.key.borehole); });
        if (next == m_waiting.end())
            return;
        Pending pending = std::move(*next);
        m_waiting.erase(next);
        start(std::move(pending));
    }
}

void AlarmNotifier::start(Pending pending)
{
    auto* process = new QProcess(this);
    process->setProgram(m_settings.program);
    process->setArguments({});
    process->setProcessEnvironment(environmentOf(pending.event, m_base));
    // Nothing to read from it: its output must never fill a pipe and stop it. What it says on
    // standard error goes to the station's, beside the log.
    process->setStandardInputFile(QProcess::nullDevice());
    process->setStandardOutputFile(QProcess::nullDevice());
    process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process->setChildProcessModifier([] { ::setsid(); });
    ++m_running;
    ++m_started;
    ++pending.tries;
    m_busy.insert(pending.event.key.borehole);
    const QString what = eventText(pending.event);
    auto run = std::make_shared<Run>(Run{std::move(pending), what});
    auto* timer = new QTimer(process);
    timer->setSingleShot(true);
    timer->setTimerType(Qt::PreciseTimer); // a coarse timer may end it 5 % early
    connect(timer, &QTimer::timeout, process, [process, run] {
        run->timedOut = true;
        killGroup(process);
    });
    connect(process, &QProcess::errorOccurred, this, [this, process, run](QProcess::ProcessError error) {
        if (error == QProcess::FailedToStart)
            ended(process, *run, QStringLiteral("cannot start %1: %2").arg(m_settings.program, process->errorString()), true);
    });
    connect(process, &QProcess::finished, this, [this, process, run](int code, QProcess::ExitStatus status) {
        if (run->timedOut)
            ended(process, *run, QStringLiteral("killed after %1 s").arg(QString::number(m_settings.timeoutMs / 1000.0)), true);
        else if (status == QProcess::CrashExit)
            ended(process, *run, QStringLiteral("the program crashed"), false);
        else if (code != 0)
            ended(process, *run, QStringLiteral("the program ended with status %1").arg(code), false);
        else
            ended(process, *run, {}, false);
    });
    timer->start(m_settings.timeoutMs);
    process->start();
}

void AlarmNotifier::ended(QProcess* process, Run& run, const QString& reason, bool retry)
{
    if (run.ended)
        return; // a process that failed to start may report its end twice
    run.ended = true;
    process->deleteLater();
    --m_running;
    if (run.timedOut)
        ++m_timedOut;
    Pending& pending = run.pending;
    const Borehole& borehole = pending.event.key.borehole;
    if (reason.isEmpty()) {
        ++m_succeeded;
        m_busy.erase(borehole);
        done(pending);
        emit finished(true, {});
    } else if (retry && pending.tries <= m_settings.retries) {
        // The borehole stays busy meanwhile: its later events wait behind this one.
        const int waitMs = pending.backoff.next();
        if (m_settings.log)
            m_settings.log(QStringLiteral("alarm command: %1: %2; run again in %3 s")
                               .arg(run.what, reason, QString::number(waitMs / 1000.0)));
        ++m_retrying;
        QTimer::singleShot(waitMs, Qt::PreciseTimer, this, [this, again = pending] {
            --m_retrying;
            m_busy.erase(again.event.key.borehole);
            m_waiting.push_front(again); // before every later event of its borehole
            startWaiting();
        });
    } else {
        m_busy.erase(borehole);
        done(pending);
        QString failure = reason;
        if (retry) {
            if (pending.tries > 1)
                failure += QStringLiteral("; given up after %1 tries").arg(pending.tries);
            emit gaveUp(pending.event, failure);
        }
        fail(run.what + QStringLiteral(": ") + failure);
    }
    startWaiting();
}

void AlarmNotifier::done(const Pending& pending)
{
    if (m_outbox && pending.ticket != 0)
        m_outbox->forget(pending.ticket);
}

void AlarmNotifier::fail(const QString& failure)
{
    ++m_failed;
    if (m_settings.log)
        m_settings.log(QStringLiteral("alarm command: ") + failure);
    emit finished(false, failure);
}

} // namespace kelvor::alarms
