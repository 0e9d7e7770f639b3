// The site at ten thousand DTUs: sorting and scrolling its table (offscreen, painted), the
// work a report and a quiet check cost the model, a pass that drops names at the limit, the
// metrics' per-report cost and the size of a scrape, and the memory an idle registered DTU
// takes in the site and the metrics.
#include "benchmain.h"
#include "app/siteview.h"
#include "metrics/stationmetrics.h"
#include "site/sitemodel.h"
#include "site/sitesortmodel.h"

#include <prometheus/text_serializer.h>

#include <QApplication>
#include <QFile>
#include <QHeaderView>
#include <QScrollBar>
#include <QTableView>

#include <benchmark/benchmark.h>

#include <memory>
#include <unistd.h>

namespace {

using namespace kelvor;

constexpr qint64 kStart = 1'765'000'000'000; // a fixed "now", UTC ms

QString dtuName(int i)
{
    return QStringLiteral("KL%1").arg(i, 5, 10, QChar(u'0'));
}

ReceivedReport reportFrom(const QString& name, qint64 at, int failed)
{
    ReceivedReport r;
    r.dtu = name;
    r.receivedMs = at;
    r.report.collector = QStringLiteral("C001");
    r.report.channel = QStringLiteral("P001");
    r.report.total = 16;
    for (int i = 0; i < failed; ++i)
        r.report.records[static_cast<size_t>(i)].x = kFailedReading;
    return r;
}

// A site of n DTUs as a station meets it: every DTU registered on its own connection and
// reporting, a tenth gone offline, a twentieth quiet.
struct BigSite {
    qint64 now = kStart;
    DtuRegistry registry{[this] { return QDateTime::fromMSecsSinceEpoch(now); }};
    SiteModel model{registry};

    explicit BigSite(int n)
    {
        for (int i = 0; i < n; ++i) {
            const auto id = static_cast<ConnectionId>(i + 1);
            const QString name = dtuName((i * 7919) % n); // not in name order
            registry.connectionOpened(id, QStringLiteral("10.%1.%2.%3:40000").arg(i >> 16).arg((i >> 8) & 255).arg(i & 255));
            registry.dtuRegistered(id, name);
            if (i % 20 != 3)
                registry.reportReceived(id, reportFrom(name, now - (i % 600) * 1000, i % 13 == 0 ? 1 : 0));
            if (i % 10 == 0)
                registry.connectionClosed(id, name, QStringLiteral("peer closed"));
        }
        now += kDefaultQuietMs - 400'000;
        registry.tick();
        registry.announceChanges();
    }
};

struct ShownSite {
    BigSite site;
    SiteView view{&site.model};

    explicit ShownSite(int n)
        : site(n)
    {
        view.resize(1200, 600);
        view.show();
        QApplication::processEvents();
    }
};

long residentBytes()
{
    QFile statm(QStringLiteral("/proc/self/statm"));
    if (!statm.open(QIODevice::ReadOnly))
        return 0;
    const QList<QByteArray> fields = statm.readAll().split(' ');
    return fields.size() > 1 ? fields[1].toLong() * sysconf(_SC_PAGESIZE) : 0;
}

// Resident memory per idle registered DTU: its row in the site model, the sorted table that
// shows it, and its five metrics series. It runs first, while the heap holds nothing freed;
// for a figure run it alone in a fresh process (--benchmark_filter=Memory), as repetitions
// reuse freed memory and hide the growth.
void BM_MemoryPerDtu(benchmark::State& state)
{
    const int n = static_cast<int>(state.range(0));
    double siteBytes = 0;
    double metricsBytes = 0;
    for (auto _ : state) {
        const long before = residentBytes();
        auto shown = std::make_unique<ShownSite>(n);
        const long withSite = residentBytes();
        StationMetrics metrics;
        for (int i = 0; i < n; ++i) {
            metrics.countReport(dtuName(i), kStart, DtuState::Online);
        }
        const long withMetrics = residentBytes();
        siteBytes = static_cast<double>(withSite - before) / n;
        metricsBytes = static_cast<double>(withMetrics - withSite) / n;
    }
    state.counters["site_bytes_per_dtu"] = siteBytes;
    state.counters["metrics_bytes_per_dtu"] = metricsBytes;
}
BENCHMARK(BM_MemoryPerDtu)->Arg(10000)->Iterations(1)->Unit(benchmark::kMillisecond);

// A header click: re-sort by the column (direction flips each time) and paint what shows.
void BM_SortSiteTable(benchmark::State& state)
{
    ShownSite shown(static_cast<int>(state.range(0)));
    QTableView* table = shown.view.table();
    const int column = static_cast<int>(state.range(1));
    Qt::SortOrder order = Qt::AscendingOrder;
    for (auto _ : state) {
        order = order == Qt::AscendingOrder ? Qt::DescendingOrder : Qt::AscendingOrder;
        table->sortByColumn(column, order);
        table->viewport()->repaint();
    }
    state.SetLabel(shown.site.model.headerData(column, Qt::Horizontal, Qt::DisplayRole).toString().toStdString());
}
BENCHMARK(BM_SortSiteTable)
    ->ArgsProduct({{10000}, {SiteModel::ColState, SiteModel::ColDtu, SiteModel::ColAge, SiteModel::ColPeer}})
    ->Unit(benchmark::kMillisecond);

// Scrolling a page down (back to the top at the end) and painting it.
void BM_ScrollSiteTable(benchmark::State& state)
{
    ShownSite shown(static_cast<int>(state.range(0)));
    QScrollBar* bar = shown.view.table()->verticalScrollBar();
    for (auto _ : state) {
        bar->setValue(bar->value() >= bar->maximum() ? 0 : bar->value() + bar->pageStep());
        shown.view.table()->viewport()->repaint();
    }
}
BENCHMARK(BM_ScrollSiteTable)->Arg(10000)->Unit(benchmark::kMillisecond);

// Jumping anywhere in the table, as dragging the scroll bar does.
void BM_JumpSiteTable(benchmark::State& state)
{
    ShownSite shown(static_cast<int>(state.range(0)));
    QScrollBar* bar = shown.view.table()->verticalScrollBar();
    int step = 0;
    for (auto _ : state) {
        bar->setValue(static_cast<int>((static_cast<qint64>(++step) * 7919) % (bar->maximum() + 1)));
        shown.view.table()->viewport()->repaint();
    }
}
BENCHMARK(BM_JumpSiteTable)->Arg(10000)->Unit(benchmark::kMillisecond);

// A report into the model of a shown, sorted table, with the batch to the view every 256
// reports (a station taking about a thousand reports a second would batch that many in 250 ms).
void BM_SiteReport(benchmark::State& state)
{
    ShownSite shown(static_cast<int>(state.range(0)));
    const int n = static_cast<int>(state.range(0));
    std::vector<ReceivedReport> reports;
    for (int i = 0; i < n; ++i)
        reports.push_back(reportFrom(dtuName((i * 7919) % n), kStart, 0));
    // Every DTU reports once first: a third of them come back from quiet, and a batch that
    // changes a state re-sorts the table (BM_SortSiteTable); here the steady flood is timed.
    for (int k = 0; k < n; ++k)
        shown.site.registry.reportReceived(static_cast<ConnectionId>(k + 1), reports[static_cast<size_t>(k)]);
    shown.site.registry.announceChanges();
    int i = 1;
    for (auto _ : state) {
        const auto id = static_cast<ConnectionId>(i % n + 1);
        shown.site.registry.reportReceived(id, reports[static_cast<size_t>(i % n)]);
        if (++i % 256 == 0)
            shown.site.registry.announceChanges();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SiteReport)->Arg(10000);

// The timer's work when nothing is due, and when a tenth of the site goes quiet at once.
void BM_QuietTick(benchmark::State& state)
{
    const bool due = state.range(1) != 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto site = std::make_unique<BigSite>(static_cast<int>(state.range(0)));
        if (due)
            site->now += 400'000 + 60'000; // the reports of the first minute fall due
        state.ResumeTiming();
        site->registry.tick();
        state.PauseTiming();
        site.reset();
        state.ResumeTiming();
    }
    state.SetLabel(due ? "a tenth due" : "none due");
}
// Each pass builds a fresh site (untimed), so a few passes only.
BENCHMARK(BM_QuietTick)->ArgsProduct({{10000}, {0, 1}})->Iterations(5)->Unit(benchmark::kMicrosecond);

// A pass at the table's limit in a flood of names that register and leave: 20,000 DTUs
// (a twentieth never reported), and 500 new names before each pass, which drops as many.
void BM_DropPassAtLimit(benchmark::State& state)
{
    BigSite site(DtuRegistry::kDefaultDtuLimit);
    auto id = static_cast<ConnectionId>(DtuRegistry::kDefaultDtuLimit);
    for (auto _ : state) {
        state.PauseTiming();
        for (int i = 0; i < 500; ++i) {
            ++id;
            site.registry.connectionOpened(id, QStringLiteral("10.9.9.9:40000"));
            site.registry.dtuRegistered(id, QStringLiteral("flood%1").arg(id));
            site.registry.connectionClosed(id, QString(), QString());
        }
        state.ResumeTiming();
        site.registry.announceChanges();
    }
    state.counters["dtus"] = site.registry.size();
}
BENCHMARK(BM_DropPassAtLimit)->Iterations(50)->Unit(benchmark::kMicrosecond);

void BM_MetricsCountReport(benchmark::State& state)
{
    StationMetrics metrics;
    const int n = static_cast<int>(state.range(0));
    std::vector<QString> names;
    for (int i = 0; i < n; ++i) {
        names.push_back(dtuName(i));
        metrics.countReport(names.back(), kStart, DtuState::Online);
    }
    int i = 0;
    for (auto _ : state) {
        ++i;
        metrics.countReport(names[static_cast<size_t>(i % n)], kStart + i, DtuState::Online);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MetricsCountReport)->Arg(10000);

// What a scrape of 10,000 DTUs costs the exposer's thread: collecting and writing the text.
void BM_MetricsScrapeText(benchmark::State& state)
{
    StationMetrics metrics;
    const int n = static_cast<int>(state.range(0));
    for (int i = 0; i < n; ++i) {
        metrics.countReport(dtuName(i), kStart, DtuState::Online);
    }
    const prometheus::TextSerializer serializer;
    size_t bytes = 0;
    for (auto _ : state)
        bytes = serializer.Serialize(metrics.registry().Collect()).size();
    state.counters["scrape_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_MetricsScrapeText)->Arg(10000)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    return runBenchmarks<QApplication>(argc, argv);
}
