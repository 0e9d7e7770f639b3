#include "alarmsystem.h"

namespace kelvor::alarms {

AlarmSystem::AlarmSystem(const analysis::ReadingSource& source, Settings settings, AlarmJournal* journal, QObject* parent)
    : QObject(parent)
    , m_log(settings.log)
{
    if (!settings.options.command.isEmpty()) {
        AlarmNotifier::Settings program;
        program.program = settings.options.command;
        program.timeoutMs = settings.commandTimeoutMs;
        program.log = settings.log;
        m_notifier = std::make_unique<AlarmNotifier>(std::move(program));
    }
    m_bases = std::make_unique<BaseBook>(source, settings.clock, settings.log);
    AlarmEngine::Settings judging;
    judging.clock = settings.clock;
    judging.defaultExpectedIntervalMs = 2 * settings.quietLimitMs;
    judging.log = settings.log;
    judging.registry = settings.registry;
    judging.bases = m_bases.get();
    m_engine = std::make_unique<AlarmEngine>(source, std::move(judging));
    m_engine->setJournal(journal);
    m_engine->setNotifier(m_notifier.get());
    m_watcher = std::make_unique<LevelsWatcher>(settings.options.levelsPath);
    m_model = std::make_unique<AlarmListModel>(*m_engine);
    // The views take base and chain from the book, the engine judges with its own copy.
    connect(m_watcher.get(), &LevelsWatcher::levelsChanged, m_bases.get(), &BaseBook::setLevels);
    connect(m_watcher.get(), &LevelsWatcher::levelsChanged, m_engine.get(), &AlarmEngine::setLevels);
    connect(m_watcher.get(), &LevelsWatcher::levelsChanged, this, [this](const LevelsFile& levels) {
        if (m_log) {
            const size_t n = levels.boreholes.size();
            m_log(QStringLiteral("alarm: alarm levels: %1: %2 %3")
                      .arg(m_watcher->path())
                      .arg(n)
                      .arg(n == 1 ? QStringLiteral("borehole") : QStringLiteral("boreholes")));
        }
    });
    connect(m_watcher.get(), &LevelsWatcher::refused, this, [this](const QString& reason) {
        const QString text = QStringLiteral("alarm levels refused, those in force stay: ") + reason;
        if (m_log)
            m_log(QStringLiteral("alarm: ") + text);
        emit warning(text);
    });
    connect(m_engine.get(), &AlarmEngine::warning, this, &AlarmSystem::warning);
}

AlarmSystem::~AlarmSystem() = default;

bool AlarmSystem::start()
{
    // At once, on this thread: the journal's alarms are taken back against these levels (an
    // alarm of a borehole without levels is cleared), and the first reports are judged by them.
    return m_watcher->load();
}

} // namespace kelvor::alarms
