#include "singleinstance.h"

#include <QDir>
#include <QLockFile>
#include <QStandardPaths>

namespace kelvor {

SingleInstanceGuard::SingleInstanceGuard(const QString& name)
{
    // The per-user runtime folder when the session has one (a service often has not).
    QString folder;
    if (qEnvironmentVariableIsSet("XDG_RUNTIME_DIR"))
        folder = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (folder.isEmpty() || !QDir(folder).exists())
        folder = QDir::tempPath();
    m_path = QDir(folder).filePath(name + QStringLiteral(".lock"));
    m_lock = std::make_unique<QLockFile>(m_path);
    // Staleness is decided by whether the holder still runs, never by the lock's age.
    m_lock->setStaleLockTime(0);
}

SingleInstanceGuard::~SingleInstanceGuard() = default;

bool SingleInstanceGuard::tryAcquire()
{
    return m_lock->tryLock(0);
}

QString SingleInstanceGuard::lockPath() const
{
    return m_path;
}

} // namespace kelvor
