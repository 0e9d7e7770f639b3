// What alarms add to each report: judging a 32-sensor borehole's cumulative values, and its
// rate over a window of 24 hourly or 1440 minutely reports, against computing the report's
// profile alone (which any consumer of the profile pays); a report of a borehole without
// levels among many with; the silence check over many boreholes; reading a large alarms.json.
#include "benchmain.h"
#include "alarms/engine.h"
#include "alarms/levels.h"
#include "analysis/profile.h"
#include "analysis/shearmodel.h"

#include <QCoreApplication>
#include <benchmark/benchmark.h>

using namespace kelvor;
using namespace kelvor::alarms;

namespace {

constexpr qint64 kStart = 1767225600000; // 2026-01-01T00:00:00Z
constexpr qint64 kMinute = 60'000;
constexpr int kDistinct = 512; // reports cycled through, their times moving on

const std::vector<ReceivedReport>& readings()
{
    static const std::vector<ReceivedReport> reports =
        analysis::shearReadings({16, 0.0005}, 32, kDistinct, kStart, kMinute, 5);
    return reports;
}

// Limits no report reaches: the cost of judging, not of events.
BoreholeLevels levelsOf(const Borehole& b, bool cumulative, bool rate)
{
    BoreholeLevels levels;
    levels.borehole = b;
    for (int q = 0; q < kQuantityCount; ++q) {
        const bool on = Quantity(q) == Quantity::Rate ? rate : cumulative;
        if (on)
            levels.limits[size_t(q)] = {1e6, 2e6, 3e6};
    }
    return levels;
}

struct Bench {
    analysis::MemoryReadingSource source;
    qint64 now = kStart;
    AlarmEngine engine{source, {[this] { return QDateTime::fromMSecsSinceEpoch(now); }, 60 * kMinute, {}}};
    Borehole hole = analysis::boreholeOf(readings().front().report);

    // The store holds one window of reports `stepMs` apart; the engine has judged the last.
    Bench(bool cumulative, bool rate, qint64 stepMs, int windowReports, int otherBoreholes = 0)
    {
        LevelsFile file;
        for (int i = 0; i < otherBoreholes; ++i)
            file.boreholes.push_back(levelsOf({QStringLiteral("X%1").arg(i), QStringLiteral("P001")}, true, false));
        file.boreholes.push_back(levelsOf(hole, cumulative, rate));
        file.boreholes.back().rateWindowHours = double(windowReports) * double(stepMs) / 3'600'000.0;
        for (int i = 0; i < windowReports; ++i)
            source.add(at(i, stepMs));
        engine.setLevels(file);
        engine.reportAccepted(at(windowReports - 1, stepMs));
    }
    static ReceivedReport at(int i, qint64 stepMs)
    {
        ReceivedReport r = readings()[size_t(i) % kDistinct];
        r.receivedMs = kStart + i * stepMs;
        return r;
    }
};

void run(benchmark::State& state, Bench& bench, qint64 stepMs, int first)
{
    int i = first;
    for (auto _ : state) {
        const ReceivedReport r = Bench::at(i++, stepMs);
        bench.engine.reportAccepted(r);
    }
    state.SetItemsProcessed(state.iterations());
}

} // namespace

// The baseline: the profile of a report against its base, what the profile window and the
// alarms both start from.
static void BM_ProfileOnly(benchmark::State& state)
{
    const analysis::ProfileCalculator profileOf(&readings().front(), {});
    size_t i = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(profileOf(readings()[i++ % kDistinct]));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ProfileOnly);

static void BM_ReportCumulativeLevels(benchmark::State& state)
{
    Bench bench(true, false, 60 * kMinute, 2);
    run(state, bench, 60 * kMinute, 2);
}
BENCHMARK(BM_ReportCumulativeLevels);

static void BM_ReportCumulativeAndRate24Hourly(benchmark::State& state)
{
    Bench bench(true, true, 60 * kMinute, 24);
    run(state, bench, 60 * kMinute, 24);
}
BENCHMARK(BM_ReportCumulativeAndRate24Hourly);

static void BM_ReportRate1440Minutely(benchmark::State& state)
{
    Bench bench(false, true, kMinute, 1440);
    run(state, bench, kMinute, 1440);
}
BENCHMARK(BM_ReportRate1440Minutely);

// A report of a borehole without levels while 10,000 others have them.
static void BM_ReportWithoutLevels(benchmark::State& state)
{
    Bench bench(true, false, 60 * kMinute, 2, 10'000);
    ReceivedReport r = readings().front();
    r.report.collector = QStringLiteral("NOT-WATCHED");
    for (auto _ : state)
        bench.engine.reportAccepted(r);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReportWithoutLevels);

// The timer's pass over every borehole for silence, with 10,000 boreholes and nothing due.
static void BM_CheckSilence10000(benchmark::State& state)
{
    Bench bench(true, false, 60 * kMinute, 2, 10'000);
    for (auto _ : state)
        bench.engine.checkSilence();
}
BENCHMARK(BM_CheckSilence10000);

static void BM_ParseLevels1000(benchmark::State& state)
{
    LevelsFile file;
    for (int i = 0; i < 1000; ++i) {
        file.boreholes.push_back(levelsOf({QStringLiteral("C%1").arg(i), QStringLiteral("P001")}, true, true));
        file.boreholes.back().baseMs = kStart;
    }
    const QByteArray text = levelsJson(file);
    for (auto _ : state)
        benchmark::DoNotOptimize(parseLevels(text));
    state.SetBytesProcessed(state.iterations() * text.size());
}
BENCHMARK(BM_ParseLevels1000);

int main(int argc, char** argv)
{
    return runBenchmarks<QCoreApplication>(argc, argv);
}
