#include "levelswatcher.h"

#include <QFileInfo>

namespace kelvor::alarms {

void LevelsReader::read(quint64 request, const QString& path)
{
    emit done(request, readLevels(path));
}

LevelsWatcher::LevelsWatcher(QString path, QObject* parent)
    : QObject(parent)
    , m_path(QFileInfo(path).absoluteFilePath())
    , m_reader(std::make_unique<LevelsReader>())
{
    m_settle.setSingleShot(true);
    m_settle.setInterval(kSettleMs);
    connect(&m_settle, &QTimer::timeout, this, &LevelsWatcher::reload);
    // The folder as well as the file: a file replaced by a rename is a new file that the old
    // watch no longer sees, and one that does not exist yet cannot be watched at all.
    connect(&m_watcher, &QFileSystemWatcher::fileChanged, &m_settle, qOverload<>(&QTimer::start));
    connect(&m_watcher, &QFileSystemWatcher::directoryChanged, &m_settle, qOverload<>(&QTimer::start));
    watch();

    m_thread.setObjectName(QStringLiteral("alarm levels"));
    m_reader->moveToThread(&m_thread);
    connect(m_reader.get(), &LevelsReader::done, this, &LevelsWatcher::onRead, Qt::QueuedConnection);
    m_thread.start();
}

LevelsWatcher::~LevelsWatcher()
{
    m_thread.quit();
    m_thread.wait();
}

void LevelsWatcher::watch()
{
    const QString folder = QFileInfo(m_path).absolutePath();
    if (!m_watcher.directories().contains(folder))
        m_watcher.addPath(folder);
    if (QFileInfo::exists(m_path) && !m_watcher.files().contains(m_path))
        m_watcher.addPath(m_path);
}

bool LevelsWatcher::load()
{
    watch();
    ++m_request; // what the reader's thread is reading now is older than this
    m_readAgain = false;
    return apply(readLevels(m_path));
}

void LevelsWatcher::reload()
{
    watch();
    if (m_reading) {
        // One read at a time: the reader's thread is not worth a queue of files that are
        // already out of date. The one in progress is dropped when it ends, and this one read.
        m_readAgain = true;
        return;
    }
    startReading();
}

void LevelsWatcher::startReading()
{
    m_reading = true;
    const quint64 request = ++m_request;
    QMetaObject::invokeMethod(
        m_reader.get(), [reader = m_reader.get(), request, path = m_path] { reader->read(request, path); },
        Qt::QueuedConnection);
}

void LevelsWatcher::onRead(quint64 request, LevelsRead result)
{
    m_reading = false;
    if (m_readAgain) {
        m_readAgain = false;
        startReading();
        return;
    }
    if (request == m_request)
        apply(std::move(result));
}

bool LevelsWatcher::apply(LevelsRead result)
{
    auto refuse = [this](const LevelsError& error) {
        emit refused(error.line > 0 ? m_path + u' ' + error.text() : m_path + QStringLiteral(": ") + error.text());
        return false;
    };
    if (!result.text && !result.missing) {
        // Unreadable or too large: the next file that can be read is put in force even if it
        // holds what was in force before, so that whoever heard the refusal hears it mended.
        m_read = false;
        return refuse(result.error);
    }
    if (m_read && result.text == m_lastText)
        return !m_lastRefused; // another file of the folder changed, or the same text came again
    m_read = true;
    m_lastText = std::move(result.text);
    m_lastRefused = !result.levels;
    if (!result.levels)
        return refuse(result.error);
    m_levels = std::move(*result.levels);
    emit levelsChanged(m_levels);
    return true;
}

} // namespace kelvor::alarms
