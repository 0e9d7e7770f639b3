/*
 * Chooses and prepares the station's data folder: a default from the executable's folder, an
 * absolute path from the option, and the folder made on disk when it is missing.
 */
#include "datadir.h"

#include "moduledir.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

namespace kelvor {

QString defaultDataDirectory(const QString& moduleDirectory)
{
    // The path is cleaned before the test, so "/usr/" and "/usr/lib/../bin" count as under /usr,
    // while "/usrlocal" does not.
    const QString module = QDir::cleanPath(moduleDirectory);
    if (module != QStringLiteral("/usr") && !module.startsWith(QStringLiteral("/usr/")))
        return moduleDirectory;
    return QDir(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation)).filePath(QStringLiteral("kelvor"));
}

std::optional<QString> dataDirectoryFrom(const std::optional<QString>& given)
{
    if (!given)
        return defaultDataDirectory(GetModuleDirectory());
    if (given->isEmpty())
        return std::nullopt;
    // A relative path is made absolute against the current working directory.
    return QDir(*given).absolutePath();
}

bool ensureDirectory(const QString& path, QString* error)
{
    const QFileInfo info(path);
    // An existing folder succeeds at once; a file of that name is refused.
    if (info.isDir())
        return true;
    if (info.exists()) {
        if (error)
            *error = QStringLiteral("%1 is not a folder").arg(QDir::toNativeSeparators(path));
        return false;
    }
    if (QDir().mkpath(path))
        return true;
    if (error)
        *error = QStringLiteral("cannot make the folder %1").arg(QDir::toNativeSeparators(path));
    return false;
}

} // namespace kelvor
