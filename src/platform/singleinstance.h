#pragma once

#include <QString>

#include <memory>

class QLockFile;

namespace kelvor {

// Only one station runs per user: the first copy holds a lock file named after the
// instance name; a later copy finds it held. A lock left by a process that no longer
// runs is taken over.
class SingleInstanceGuard {
public:
    explicit SingleInstanceGuard(const QString& name);
    ~SingleInstanceGuard();
    bool tryAcquire();
    QString lockPath() const;

private:
    std::unique_ptr<QLockFile> m_lock;
    QString m_path;
};

// One station per data folder: the station holds <folder>/kelvor.lock while it runs, so that
// stations of different folders (and ports) run side by side and two never write the same
// data files. A lock left by a process that no longer runs is taken over.
class DataFolderLock {
public:
    explicit DataFolderLock(const QString& folder);
    ~DataFolderLock();

    enum class Outcome {
        Locked, // ours now
        Held,   // another process holds it: holder() names it
        Failed, // the lock file cannot be made: error() says why
    };
    Outcome tryAcquire();
    qint64 holder() const { return m_holder; }
    QString error() const { return m_error; }
    QString lockPath() const { return m_path; }

    static constexpr const char* kFileName = "kelvor.lock";

private:
    std::unique_ptr<QLockFile> m_lock;
    QString m_path;
    qint64 m_holder = 0;
    QString m_error;
};

} // namespace kelvor
