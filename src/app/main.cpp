#include "app/kelvorapp.h"
#include "app/options.h"
#include "platform/singleinstance.h"
#include "app/stationrun.h"
#include "app/subcommands.h"

#include <QCoreApplication>
#include <QString>

namespace {

QtMessageHandler g_standardHandler = nullptr;

// The offscreen platform, which tests and screenshots use, cannot pass size hints on to a
// window system; saying so on every start would only clutter the log.
void filterMessages(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (message.contains(QLatin1StringView("does not support propagateSizeHints")))
        return;
    g_standardHandler(type, context, message);
}

} // namespace

int main(int argc, char** argv)
{
    g_standardHandler = qInstallMessageHandler(filterMessages);
    QCoreApplication::setApplicationVersion(QStringLiteral(KELVOR_VERSION));
    // Qt's own event dispatcher wakes up for a thousand DTU sockets with markedly less work per
    // wake-up than the GLib one (measured with bench/run-load.sh); an explicit choice stands.
    if (!qEnvironmentVariableIsSet("QT_NO_GLIB"))
        qputenv("QT_NO_GLIB", "1");
    if (const std::optional<int> code = kelvor::runSubcommand(argc, argv))
        return *code;
    if (kelvor::wantsTextOnly(argc, argv)) {
        // --help and --version print and end without a display; as with any option, a second
        // copy beside a running station leaves silently.
        QCoreApplication app(argc, argv);
        kelvor::SingleInstanceGuard guard(QString::fromLatin1(CKelvorApp::kInstanceName));
        if (!guard.tryAcquire())
            return 0;
        kelvor::readStationOptions(app.arguments());
        return 0;
    }
    if (kelvor::wantsHeadless(argc, argv)) {
        // The core alone: no display, no platform plugin, no window.
        QCoreApplication app(argc, argv);
        return kelvor::runStation(app, false);
    }
    CKelvorApp app(argc, argv);
    return app.InitInstance();
}
