#pragma once

#include <optional>

namespace kelvor {

// The station's tools for scripts: `kelvor export|import|profile|trend|base|user ...`. They run
// beside a running station (they take no single-instance lock) and need no display. Each
// takes --data-dir like the station. The exit code, or nothing when the command line names
// no tool.
std::optional<int> runSubcommand(int argc, char** argv);

} // namespace kelvor
