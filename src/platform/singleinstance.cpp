#include "singleinstance.h"

#include "errnotext.h"

#include <QDir>
#include <QLockFile>
#include <QStandardPaths>

#include <cerrno>
#include <unistd.h>

namespace kelvor {

SingleInstanceGuard::SingleInstanceGuard(const QString& name)
{
    // The per-user runtime folder when the session has one (a service often has not).
    QString folder;
    if (qEnvironmentVariableIsSet("XDG_RUNTIME_DIR"))
        folder = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (!folder.isEmpty() && QDir(folder).exists()) {
        m_path = QDir(folder).filePath(name + QStringLiteral(".lock"));
    } else {
        // The shared temporary folder: one lock per user, so another user's station is no
        // reason for this one to stay away.
        m_path = QDir(QDir::tempPath()).filePath(QStringLiteral("%1-%2.lock").arg(name).arg(getuid()));
    }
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

DataFolderLock::DataFolderLock(const QString& folder)
    : m_lock(std::make_unique<QLockFile>(QDir(folder).filePath(QString::fromLatin1(kFileName))))
    , m_path(m_lock->fileName())
{
    // As for the single instance: stale only when its holder no longer runs.
    m_lock->setStaleLockTime(0);
}

DataFolderLock::~DataFolderLock() = default;

DataFolderLock::Outcome DataFolderLock::tryAcquire()
{
    if (m_lock->tryLock(0))
        return Outcome::Locked;
    switch (m_lock->error()) {
    case QLockFile::LockFailedError: {
        qint64 pid = 0;
        QString host;
        QString application;
        m_holder = m_lock->getLockInfo(&pid, &host, &application) ? pid : 0;
        return Outcome::Held;
    }
    case QLockFile::PermissionError:
        m_error = errnoText(EACCES);
        break;
    case QLockFile::NoError:
    case QLockFile::UnknownError:
        m_error = QStringLiteral("the lock file cannot be made");
        break;
    }
    return Outcome::Failed;
}

} // namespace kelvor
