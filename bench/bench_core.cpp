#include "measurement/listrow.h"

#include <benchmark/benchmark.h>

namespace {

void BM_CellText(benchmark::State& state)
{
    kelvor::ListRow row{std::make_shared<kelvor::ReportHeader>(), kelvor::MeasurementRecord{1, 1500, -1234, 567, 21}};
    for (auto _ : state) {
        for (int column = 0; column < kelvor::kListColumns; ++column)
            benchmark::DoNotOptimize(kelvor::cellText(row, column));
    }
}
BENCHMARK(BM_CellText);

} // namespace
