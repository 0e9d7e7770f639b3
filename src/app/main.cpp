#include "app/demo.h"
#include "app/kelvorapp.h"
#include "app/options.h"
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

// Qt's own options for the window are written with one dash (-platform offscreen, -style
// fusion); only the window's application object knows and takes them.
bool mayHoldQtOptions(const kelvor::CommandLine& line, const QStringList& words)
{
    for (const QString& word : words) {
        if (word == QLatin1StringView("--"))
            break;
        if (word.size() > 2 && word.startsWith(u'-') && word[1] != u'-' && !line.knows(word.mid(1)))
            return true;
    }
    return false;
}

QStringList wordsAfterProgram(int argc, char** argv)
{
    QStringList words;
    for (int i = 1; i < argc; ++i)
        words.append(QString::fromLocal8Bit(argv[i]));
    return words;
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
    // The demonstration runs the station, with a window where there is a display.
    if (argc >= 2 && QByteArrayView(argv[1]) == "demo")
        return kelvor::runDemo(argc, argv);

    // The options are read before the single-instance check and before a display is needed:
    // --help, --version and a bad option answer at once, whether or not a station runs.
    kelvor::StandardStreams io;
    kelvor::StationOptions options;
    kelvor::CommandLine line(QStringLiteral("kelvor"));
    kelvor::addStationOptions(line);
    const QStringList words = wordsAfterProgram(argc, argv);
    const kelvor::CommandLine::Result result = kelvor::readStationOptions(line, words, &options);
    if (result == kelvor::CommandLine::Result::HelpAll) {
        // Qt's own options are those of the window's application object; none needs a display.
        qputenv("QT_QPA_PLATFORM", "offscreen");
        CKelvorApp app(argc, argv);
        return *line.answer(result, io.out, io.err);
    }
    const bool headless = result == kelvor::CommandLine::Result::Run ? options.headless : line.isSet(QStringLiteral("headless"));
    if (result != kelvor::CommandLine::Result::Run
        && (result != kelvor::CommandLine::Result::Bad || headless || !mayHoldQtOptions(line, words)))
        return *line.answer(result, io.out, io.err);
    if (headless) {
        // The core alone: no display, no platform plugin, no window.
        QCoreApplication app(argc, argv);
        return kelvor::runStation(app, options, false);
    }
    CKelvorApp app(argc, argv);
    if (result == kelvor::CommandLine::Result::Bad) { // read again without Qt's own options
        kelvor::CommandLine window(QStringLiteral("kelvor"));
        kelvor::addStationOptions(window);
        const kelvor::CommandLine::Result again = kelvor::readStationOptions(window, app.arguments().mid(1), &options);
        if (again != kelvor::CommandLine::Result::Run)
            return *window.answer(again, io.out, io.err);
    }
    return app.InitInstance(options);
}
