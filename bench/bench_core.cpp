// The per-report work of the station: decoding a 32-sensor report, putting its rows at the
// top of the list (at several list sizes), and appending them to the autosave file.
#include "benchmain.h"
#include "measurement/datafile.h"
#include "measurement/decoder.h"
#include "measurement/listmodel.h"
#include "platform/textfile.h"
#include "server/frameassembler.h"

#include <QCoreApplication>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

namespace {

// One report's text: the header lines, one line per sensor, then END. Sensor 1, for example, gives
// "001, 15, -01037, +00511, +21", and the TOTAL line matches the 32 lines.
QString report32()
{
    QString text = QStringLiteral("KM-INFORMATION\r\nP001 = DATA FILE NAME\r\nU001 = DTU\r\n000 = CMD\r\n"
                                  "17/12/01 = DATE\r\n11:24 = TIME\r\n32 = TOTAL\r\n");
    for (int i = 1; i <= 32; ++i)
        text += QStringLiteral("%1, 15, -%2, +%3, +21\r\n").arg(i, 3, 10, QChar(u'0')).arg(1000 + i * 37, 5, 10, QChar(u'0')).arg(500 + i * 11, 5, 10, QChar(u'0'));
    return text + QStringLiteral("END\r\n");
}

// The same assembler is fed the same whole text on every pass. What feed returns is kept from
// being optimised away.
void BM_AssembleReport(benchmark::State& state)
{
    const QString text = report32();
    kelvor::FrameAssembler assembler;
    for (auto _ : state)
        benchmark::DoNotOptimize(assembler.feed(text));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AssembleReport);

void BM_DecodeReport(benchmark::State& state)
{
    const QString text = report32();
    // One report object is decoded into on every pass.
    kelvor::MeasurementReport report;
    for (auto _ : state)
        benchmark::DoNotOptimize(kelvor::DecodeMeasurementReport(text, report));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecodeReport);

// Inserting one report's rows must cost the same whatever the list already holds.
void BM_InsertReportRows(benchmark::State& state)
{
    // held is the number of rows the list holds before the timed inserts.
    const auto held = static_cast<qsizetype>(state.range(0));
    kelvor::MeasurementReport report;
    kelvor::DecodeMeasurementReport(report32(), report);
    const std::vector<kelvor::ListRow> rows = kelvor::reportRows(report);
    // held copies of the first row stand in for the list's earlier contents.
    const std::vector<kelvor::ListRow> filler(static_cast<size_t>(held), rows.front());
    kelvor::MeasurementListModel model;
    model.insertAtTop(filler);
    for (auto _ : state) {
        model.insertAtTop(rows);
        // Once the list exceeds held by 3,200 rows (100 reports), it is rebuilt with timing
        // paused. Each insert then meets a list of about held rows; with Arg 10000, the rebuild
        // happens past 13,200.
        if (model.size() > held + 3200) {
            state.PauseTiming();
            model.clear();
            model.insertAtTop(filler);
            state.ResumeTiming();
        }
    }
    state.SetItemsProcessed(state.iterations());
}
// 19,968 rows are 624 reports of 32 rows.
BENCHMARK(BM_InsertReportRows)->Arg(0)->Arg(10000)->Arg(19968);

void BM_FormatDataFileRows(benchmark::State& state)
{
    kelvor::MeasurementReport report;
    kelvor::DecodeMeasurementReport(report32(), report);
    const std::vector<kelvor::ListRow> rows = kelvor::reportRows(report);
    QByteArray out;
    for (auto _ : state) {
        // Each pass formats all 32 rows into an empty array.
        out.clear();
        for (const kelvor::ListRow& row : rows)
            kelvor::datafile::appendRow(out, row);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FormatDataFileRows);

// Open the current data file, append one report's 32 rows, close: what autosave does for
// every report.
void BM_AutosaveReport(benchmark::State& state)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("20261214165607.csv"));
    kelvor::MeasurementReport report;
    kelvor::DecodeMeasurementReport(report32(), report);
    const std::vector<kelvor::ListRow> rows = kelvor::reportRows(report);
    // The file is created with its header before timing, so the loop only appends. A failure skips
    // the run.
    if (!kelvor::textfile::write(path, kelvor::datafile::header(QStringLiteral("20261214165607")))) {
        state.SkipWithError("cannot create the data file");
        return;
    }
    for (auto _ : state) {
        // A fresh array on every pass, as autosave builds one per report.
        QByteArray out;
        for (const kelvor::ListRow& row : rows)
            kelvor::datafile::appendRow(out, row);
        // Any result other than Written marks the run as an error.
        if (kelvor::textfile::appendIfReadable(path, out) != kelvor::textfile::AppendResult::Written)
            state.SkipWithError("append failed");
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AutosaveReport);

} // namespace

int main(int argc, char** argv)
{
    return runBenchmarks<QCoreApplication>(argc, argv); // the list model's timers need an event dispatcher
}
