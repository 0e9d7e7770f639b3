#include "moduledir.h"

#include <QCoreApplication>
#include <QFileInfo>

namespace kelvor {

QString GetModuleDirectory()
{
    // /proc/self/exe names the real file even when the program was started through a link.
    const QFileInfo exe(QStringLiteral("/proc/self/exe"));
    const QString target = exe.canonicalFilePath();
    if (!target.isEmpty())
        return QFileInfo(target).absolutePath();
    return QCoreApplication::applicationDirPath();
}

} // namespace kelvor
