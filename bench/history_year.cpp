// A year of one site in the history, and how long the questions asked of it take.
// 10 boreholes, each a 32-sensor report every 10 minutes: 525,600 reports, written through
// HistoryStore as the station writes them. Then: the size per million reports, the export
// of one borehole's month in each format, the readings of one borehole at one time, one
// sensor's series over the year, and the lists the station reads at start.
//
//   history-year [--output FILE] [--boreholes N] [--days D]
//
// With --output an existing history is reused as it is (only the questions are timed);
// without it the history goes to a temporary folder and is deleted at the end.
#include "history/historycli.h"
#include "history/historyreader.h"
#include "history/historystore.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <vector>

namespace {

constexpr qint64 kTickMs = 10 * 60 * 1000;
const QDateTime kYearStart(QDate(2024, 1, 1), QTime(0, 0), Qt::UTC);

QString collectorName(int b)
{
    return QStringLiteral("C%1").arg(b + 1, 2, 10, QChar(u'0'));
}

double median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Counts what is written to it and keeps nothing.
class Sink : public QIODevice {
public:
    Sink() { open(QIODevice::WriteOnly); }
    qint64 written = 0;

protected:
    qint64 readData(char*, qint64) override { return -1; }
    qint64 writeData(const char*, qint64 size) override
    {
        written += size;
        return size;
    }
};

double msSince(const QElapsedTimer& t)
{
    return double(t.nsecsElapsed()) / 1e6;
}

// The machine is shared: the thread's CPU time says what a question costs, the wall time
// what it took among the others.
double cpuMs()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

qint64 generate(const QString& path, int boreholes, int days)
{
    kelvor::HistoryStore store;
    const kelvor::HistoryStore::OpenResult opened = store.open(path);
    if (opened.status != kelvor::HistoryStore::OpenStatus::Opened) {
        std::fprintf(stderr, "history-year: %s\n", qPrintable(opened.reason));
        return -1;
    }
    QRandomGenerator random(20241027);
    const qint64 ticks = qint64(days) * 24 * 6;
    QElapsedTimer clock;
    clock.start();
    qint64 reports = 0;
    for (qint64 tick = 0; tick < ticks; ++tick) {
        const qint64 ms = kYearStart.toMSecsSinceEpoch() + tick * kTickMs;
        const QDateTime local = QDateTime::fromMSecsSinceEpoch(ms);
        for (int b = 0; b < boreholes; ++b) {
            kelvor::ReceivedReport r;
            r.dtu = QStringLiteral("D%1").arg(b + 1, 2, 10, QChar(u'0'));
            r.receivedMs = ms + b * 700; // the DTUs report a moment apart
            r.report.collector = collectorName(b);
            r.report.channel = QStringLiteral("P001");
            r.report.date = local.toString(QStringLiteral("yy/MM/dd"));
            r.report.time = local.toString(QStringLiteral("HH:mm"));
            r.report.total = 32;
            const int drift = int(tick / 500); // the slope creeps
            for (int i = 0; i < 32; ++i) {
                kelvor::MeasurementRecord& s = r.report.records[size_t(i)];
                s = {i + 1, 1500, -1000 - i * 37 + drift * (32 - i) / 8 + random.bounded(-3, 4),
                     500 + i * 11 + random.bounded(-3, 4), 12 + int(local.date().month()) / 2};
                if (random.bounded(1000) == 0)
                    s.x = 88888;
            }
            store.add(r);
            ++reports;
        }
        if (tick % 100 == 99)
            store.flush(); // a pass of a thousand reports
    }
    store.close();
    const double seconds = msSince(clock) / 1000;
    std::printf("generated %lld reports in %.1f s (%.0f reports/s, %.1f us per report)\n",
                static_cast<long long>(reports), seconds, double(reports) / seconds, seconds * 1e6 / double(reports));
    return reports;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments().mid(1);
    auto option = [&](const QString& name, const QString& fallback) {
        const qsizetype at = args.indexOf(name);
        return at >= 0 && at + 1 < args.size() ? args[at + 1] : fallback;
    };
    const int boreholes = option("--boreholes", "10").toInt();
    const int days = option("--days", "365").toInt();
    QTemporaryDir temporary;
    const QString path = option("--output", temporary.filePath("history.sqlite"));

    qint64 reports = 0;
    if (!QFileInfo::exists(path)) {
        reports = generate(path, boreholes, days);
        if (reports < 0)
            return 1;
    }
    kelvor::HistoryReader reader;
    if (!reader.open(path)) {
        std::fprintf(stderr, "history-year: %s\n", qPrintable(reader.error()));
        return 1;
    }
    QElapsedTimer t;
    t.start();
    const std::vector<kelvor::BoreholeSummary> list = reader.boreholes();
    const double boreholesMs = msSince(t);
    t.restart();
    const std::vector<kelvor::DtuActivity> dtus = reader.dtus();
    const double dtusMs = msSince(t);
    reports = 0;
    for (const kelvor::BoreholeSummary& b : list)
        reports += b.reports;
    const qint64 bytes = QFileInfo(path).size() + QFileInfo(path + "-wal").size();
    std::printf("%lld reports, %zu boreholes, %zu DTUs; database %.1f MB = %.0f MB per million reports"
                " (%.0f bytes per report)\n",
                static_cast<long long>(reports), list.size(), dtus.size(), double(bytes) / 1e6,
                double(bytes) / double(reports), double(bytes) / double(reports));
    std::printf("boreholes list: %.2f ms; DTU list: %.2f ms\n", boreholesMs, dtusMs);
    if (list.empty())
        return 1;

    const kelvor::BoreholeSummary& b = list[list.size() / 2];
    const QString from = QStringLiteral("2024-06-01"), to = QStringLiteral("2024-07-01");
    for (const char* format : {"csv", "wide", "toa5"}) {
        std::vector<double> times, cpu;
        qint64 size = 0;
        for (int run = 0; run < 5; ++run) {
            Sink sink;
            Sink err;
            const double c = cpuMs();
            t.restart();
            kelvor::runExport({"--collector", b.collector, "--channel", b.channel, "--from", from, "--to", to,
                               "--format", QString::fromLatin1(format)},
                              path, sink, err);
            times.push_back(msSince(t));
            cpu.push_back(cpuMs() - c);
            size = sink.written;
        }
        std::printf("export of one borehole's month (%s): %.0f ms (CPU %.0f ms), median of 5 (%.1f MB)\n", format,
                    median(times), median(cpu), double(size) / 1e6);
    }

    QRandomGenerator random(7);
    std::vector<double> latest, latestCpu;
    int found = 0;
    for (int i = 0; i < 200; ++i) {
        const kelvor::BoreholeSummary& any = list[size_t(random.bounded(int(list.size())))];
        const qint64 at = any.firstMs + qint64(random.bounded(1.0) * double(any.lastMs - any.firstMs));
        const double c = cpuMs();
        t.restart();
        found += reader.latestReport(any.collector, any.channel, at).has_value();
        latest.push_back(msSince(t));
        latestCpu.push_back(cpuMs() - c);
    }
    std::printf("readings of one borehole at one time: %.3f ms (CPU %.3f ms) median, %.3f ms worst of 200"
                " (%d found)\n",
                median(latest), median(latestCpu), *std::max_element(latest.begin(), latest.end()), found);

    std::vector<double> series, seriesCpu;
    size_t samples = 0;
    for (int run = 0; run < 5; ++run) {
        const double c = cpuMs();
        t.restart();
        samples = reader.sensorSeries(b.collector, b.channel, 16, b.firstMs, b.lastMs + 1).size();
        series.push_back(msSince(t));
        seriesCpu.push_back(cpuMs() - c);
    }
    std::printf("one sensor's series over the year: %.0f ms (CPU %.0f ms), median of 5 (%zu readings)\n",
                median(series), median(seriesCpu), samples);
    return 0;
}
