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

} // namespace kelvor
