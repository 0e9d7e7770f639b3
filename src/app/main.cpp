#include "app/kelvorapp.h"

#include <QString>

namespace {

QtMessageHandler g_standardHandler = nullptr;

// The offscreen platform, which runs the station as a service, cannot pass size hints on to
// a window system; saying so on every start would only clutter the service's log.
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
    // Qt's own event dispatcher wakes up for a thousand DTU sockets with markedly less work per
    // wake-up than the GLib one (measured with bench/run-load.sh); an explicit choice stands.
    if (!qEnvironmentVariableIsSet("QT_NO_GLIB"))
        qputenv("QT_NO_GLIB", "1");
    CKelvorApp app(argc, argv);
    return app.InitInstance();
}
