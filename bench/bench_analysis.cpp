// The profile and trend views: rendering ten overlaid 32-sensor profiles and a year of one
// depth every 10 minutes (52,560 points) offscreen, the target being 200 ms for both, and the
// computations behind them.
#include "benchmain.h"
#include "analysis/profile.h"
#include "analysis/readingsource.h"
#include "analysis/shearmodel.h"
#include "app/profilewindow.h"
#include "app/trendwindow.h"

#include <QApplication>
#include <benchmark/benchmark.h>
#include <qcustomplot.h>

using namespace kelvor;
using namespace kelvor::analysis;

namespace {

// kYear is 365 days of reports every 10 minutes: 365 × 144 = 52,560.
constexpr qint64 kStart = 1767225600000; // 2026-01-01T00:00:00Z
constexpr qint64 kStep = 10 * 60000;     // a report every 10 minutes
constexpr int kYear = 52'560;

// Built once, on first use, and shared by every benchmark in this binary and by source(), so only
// the first benchmark pays for generating the year.
const std::vector<ReceivedReport>& year()
{
    static const std::vector<ReceivedReport> reports = shearReadings({16, 0.002}, 32, kYear, kStart, kStep, 5);
    return reports;
}

// One reading source for every Windows object. The profile and trend windows of each benchmark
// therefore read the same year.
MemoryReadingSource& source()
{
    static MemoryReadingSource s(year());
    return s;
}

// The clock is fixed kYear steps after kStart, at the end of the generated year. What the windows
// take as "now" is then the same on every run, whatever the real date.
WindowContext& context()
{
    static WindowContext c = [] {
        WindowContext x;
        x.clock = [] { return QDateTime::fromMSecsSinceEpoch(kStart + kYear * kStep); };
        return x;
    }();
    return c;
}

struct Windows {
    ProfileWindow profile{source(), context()};
    TrendWindow trend{source(), context()};
    Windows()
    {
        // The first date is kLatest, then one date every 30 days up to kMaxDates in all. Month 1,
        // for example, is kStart + 2,592,000,000 ms.
        QList<qint64> dates{kLatest};
        for (int month = 1; month < ProfileWindow::kMaxDates; ++month)
            dates.append(kStart + month * 30 * 24 * 3600000LL);
        profile.setBase(kStart);
        profile.setDates(dates);
        trend.setBase(kStart);
        trend.setSpan(TrendWindow::Span::All);
        // Sensor 16 is the one whose trend the render benchmark checks holds the whole year.
        trend.setSensors({16});
    }
};

void BM_RenderTenProfilesAndYearTrend(benchmark::State& state)
{
    Windows w;
    // Marks the run as an error when the windows do not hold ten profiles and all 52,560 points.
    // Otherwise the timings would measure some other drawing.
    if (w.profile.profiles().size() != 10 || w.trend.trend(16).size() != size_t(kYear))
        state.SkipWithError("the windows do not hold what is to be drawn");
    for (auto _ : state) {
        const QPixmap a = w.profile.plot()->toPixmap(1200, 700);
        const QPixmap b = w.trend.plot()->toPixmap(1200, 700);
        // The two cache keys are added and handed to DoNotOptimize, so neither render can be
        // dropped.
        benchmark::DoNotOptimize(a.cacheKey() + b.cacheKey());
    }
}
// Milliseconds, to set beside the 200 ms target.
BENCHMARK(BM_RenderTenProfilesAndYearTrend)->Unit(benchmark::kMillisecond);

void BM_RenderTenProfiles(benchmark::State& state)
{
    Windows w;
    for (auto _ : state)
        benchmark::DoNotOptimize(w.profile.plot()->toPixmap(1200, 700).cacheKey());
}
BENCHMARK(BM_RenderTenProfiles)->Unit(benchmark::kMillisecond);

void BM_RenderYearTrend(benchmark::State& state)
{
    Windows w;
    for (auto _ : state)
        benchmark::DoNotOptimize(w.trend.plot()->toPixmap(1200, 700).cacheKey());
}
BENCHMARK(BM_RenderYearTrend)->Unit(benchmark::kMillisecond);

// Choosing again: the year read from the source, 52,560 profiles computed, redrawn.
void BM_TrendWindowRefreshYear(benchmark::State& state)
{
    Windows w;
    for (auto _ : state) {
        w.trend.refresh();
        benchmark::DoNotOptimize(w.trend.plot()->toPixmap(1200, 700).cacheKey());
    }
}
BENCHMARK(BM_TrendWindowRefreshYear)->Unit(benchmark::kMillisecond);

void BM_ComputeProfile32(benchmark::State& state)
{
    const ReceivedReport& base = year().front();
    const ReceivedReport& report = year().back();
    for (auto _ : state)
        benchmark::DoNotOptimize(computeProfile(report, &base, {}).rows.data());
}
BENCHMARK(BM_ComputeProfile32);

void BM_ComputeTrendYear(benchmark::State& state)
{
    const ReceivedReport& base = year().front();
    // The trend of sensor 16 across all 52,560 reports, against the first report.
    for (auto _ : state)
        benchmark::DoNotOptimize(computeTrend(year(), 16, &base, {}).data());
}
BENCHMARK(BM_ComputeTrendYear)->Unit(benchmark::kMillisecond);

void BM_RateOverYear(benchmark::State& state)
{
    // The trend is computed once, outside the loop, so only the rate over a 365-day window is
    // timed.
    const std::vector<TrendPoint> points = computeTrend(year(), 16, &year().front(), {});
    for (auto _ : state)
        benchmark::DoNotOptimize(recentRateMmPerDay(points, Component::Resultant, 365 * kMsPerDay));
}
BENCHMARK(BM_RateOverYear)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv)
{
    // Offscreen only when the caller has not chosen a platform, so a run can still draw to a real
    // display.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    return runBenchmarks<QApplication>(argc, argv);
}
