#pragma once

#include <QString>

#include <optional>

namespace kelvor {

// The station's tools for scripts: `kelvor export|import|profile|trend|base|boreholes|user ...`.
// They run beside a running station (they take no single-instance lock) and need no display.
// Each takes --data-dir like the station and names itself `kelvor <subcommand>` in its usage.
// The exit code, or nothing when the command line names no tool.
std::optional<int> runSubcommand(int argc, char** argv);

// The subcommands with one line each, for `kelvor --help`.
QString subcommandSummary();

} // namespace kelvor
