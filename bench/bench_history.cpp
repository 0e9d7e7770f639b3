// What the history adds to the flood path: add() and the pass's commit per 32-sensor report,
// at several reports per pass, beside the station's own per-report autosave (format the
// rows, open, append, close), measured in the same run as the baseline to compare with.
#include "benchmain.h"
#include "history/historystore.h"
#include "history/readings.h"
#include "measurement/datafile.h"
#include "measurement/decoder.h"
#include "platform/textfile.h"

#include <QCoreApplication>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

namespace {

kelvor::ReceivedReport report32(qint64 n)
{
    kelvor::ReceivedReport r;
    r.dtu = QStringLiteral("U%1").arg(n % 10 + 1, 3, 10, QChar(u'0'));
    r.receivedMs = 1700000000000 + n;
    r.report.collector = QStringLiteral("C%1").arg(n % 10 + 1, 3, 10, QChar(u'0'));
    r.report.channel = QStringLiteral("P001");
    r.report.date = QStringLiteral("24/10/27");
    r.report.time = QString::number(n); // every report its own
    r.report.total = 32;
    for (int i = 0; i < 32; ++i)
        r.report.records[size_t(i)] = {i + 1, 1500, -1000 - i * 37 - int(n % 500), 500 + i * 11, 21};
    return r;
}

// The station's autosave of one report: its 32 data-file lines appended to a file.
void BM_StationAutosave(benchmark::State& state)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("20261214165607.csv");
    const kelvor::ReceivedReport r = report32(1);
    for (auto _ : state) {
        QByteArray rows;
        for (const kelvor::ListRow& row : kelvor::reportRows(r.report))
            kelvor::datafile::appendRow(rows, row);
        benchmark::DoNotOptimize(kelvor::textfile::append(path, rows));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StationAutosave);

// add() for each report of a pass, then the pass's commit: the time per report.
void BM_HistoryAddAndCommit(benchmark::State& state)
{
    QTemporaryDir dir;
    kelvor::HistoryStore store;
    if (store.open(dir.filePath("history.sqlite")).status != kelvor::HistoryStore::OpenStatus::Opened) {
        state.SkipWithError("cannot open the history");
        return;
    }
    const int perPass = int(state.range(0));
    std::vector<kelvor::ReceivedReport> reports;
    qint64 n = 0;
    for (auto _ : state) {
        state.PauseTiming();
        reports.clear();
        for (int i = 0; i < perPass; ++i)
            reports.push_back(report32(++n));
        state.ResumeTiming();
        for (const kelvor::ReceivedReport& r : reports)
            benchmark::DoNotOptimize(store.add(r));
        store.flush();
    }
    state.SetItemsProcessed(state.iterations() * perPass);
    state.counters["us_per_report"] = benchmark::Counter(double(state.iterations() * perPass),
                                                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_HistoryAddAndCommit)->Arg(1)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

// add() alone (the duplicate check and the queue) and the commit alone, 1000 reports a pass.
void BM_HistoryAddOnly(benchmark::State& state)
{
    QTemporaryDir dir;
    kelvor::HistoryStore store;
    store.open(dir.filePath("history.sqlite"));
    std::vector<kelvor::ReceivedReport> reports;
    qint64 n = 0;
    for (auto _ : state) {
        state.PauseTiming();
        store.flush();
        reports.clear();
        for (int i = 0; i < 1000; ++i)
            reports.push_back(report32(++n));
        state.ResumeTiming();
        for (const kelvor::ReceivedReport& r : reports)
            benchmark::DoNotOptimize(store.add(r));
    }
    state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_HistoryAddOnly)->Unit(benchmark::kMicrosecond);

void BM_HistoryCommitOnly(benchmark::State& state)
{
    QTemporaryDir dir;
    kelvor::HistoryStore store;
    store.open(dir.filePath("history.sqlite"));
    qint64 n = 0;
    for (auto _ : state) {
        state.PauseTiming();
        for (int i = 0; i < 1000; ++i)
            store.add(report32(++n));
        state.ResumeTiming();
        store.flush();
    }
    state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_HistoryCommitOnly)->Unit(benchmark::kMicrosecond);

// The parts of add() that need no database: the readings' blob and their digest.
void BM_HistoryEncodeAndDigest(benchmark::State& state)
{
    const kelvor::ReceivedReport r = report32(1);
    for (auto _ : state) {
        benchmark::DoNotOptimize(kelvor::history::encodeReadings(r.report));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HistoryEncodeAndDigest);

} // namespace

int main(int argc, char** argv)
{
    return runBenchmarks<QCoreApplication>(argc, argv);
}
