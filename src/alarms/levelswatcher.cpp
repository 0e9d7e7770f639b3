#include "levelswatcher.h"

#include <QFile>
#include <QFileInfo>

namespace kelvor::alarms {

LevelsWatcher::LevelsWatcher(QString path, QObject* parent)
    : QObject(parent)
    , m_path(QFileInfo(path).absoluteFilePath())
{
    m_settle.setSingleShot(true);
    m_settle.setInterval(kSettleMs);
    connect(&m_settle, &QTimer::timeout, this, &LevelsWatcher::reload);
    // The folder as well as the file: a file replaced by a rename is a new file that the old
    // watch no longer sees, and one that does not exist yet cannot be watched at all.
    connect(&m_watcher, &QFileSystemWatcher::fileChanged, &m_settle, qOverload<>(&QTimer::start));
    connect(&m_watcher, &QFileSystemWatcher::directoryChanged, &m_settle, qOverload<>(&QTimer::start));
    watch();
}

void LevelsWatcher::watch()
{
    const QString folder = QFileInfo(m_path).absolutePath();
    if (!m_watcher.directories().contains(folder))
        m_watcher.addPath(folder);
    if (QFileInfo::exists(m_path) && !m_watcher.files().contains(m_path))
        m_watcher.addPath(m_path);
}

bool LevelsWatcher::reload()
{
    watch();
    std::optional<QByteArray> text;
    QFile file(m_path);
    if (file.exists()) {
        if (!file.open(QIODevice::ReadOnly)) {
            emit refused(QStringLiteral("%1: cannot read it: %2").arg(m_path, file.errorString()));
            return false;
        }
        text = file.readAll();
    }
    if (m_read && text == m_lastText)
        return !m_lastRefused; // another file of the folder changed, or the same text came again
    m_read = true;
    m_lastText = text;
    LevelsError error;
    std::optional<LevelsFile> levels = text ? parseLevels(*text, &error) : LevelsFile{};
    m_lastRefused = !levels;
    if (!levels) {
        emit refused(QStringLiteral("%1 %2").arg(m_path, error.text()));
        return false;
    }
    m_levels = std::move(*levels);
    emit levelsChanged(m_levels);
    return true;
}

} // namespace kelvor::alarms
