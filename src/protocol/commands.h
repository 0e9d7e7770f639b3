#pragma once

namespace kelvor {

// The station's commands to a collector and the collector's report, by number. A reply's
// code is 800 plus the command number on success and 900 plus it on failure.
namespace command {
inline constexpr int MeasurementReport = 0;
inline constexpr int SetChannel1 = 1;
inline constexpr int SetChannel2 = 2;
inline constexpr int SetInterval = 3;
inline constexpr int SetClock = 4;
inline constexpr int ReadData = 5;
inline constexpr int ReadConfig = 6;
inline constexpr int ReadAddress = 15;
inline constexpr int SetAddress = 16;
inline constexpr int Calibrate = 17;
inline constexpr int ReadCollector = 18;

constexpr int successCode(int number) { return 800 + number; }
constexpr int failureCode(int number) { return 900 + number; }
} // namespace command

} // namespace kelvor
