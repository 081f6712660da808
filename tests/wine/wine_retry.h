// Runs under Wine made again when Wine itself failed: its client lost the
// connection to its wineserver (a server that was just then ending, or
// died), or the server could not be started. Such a failure says nothing
// about the program run, and the same run is whole when made again.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "tests/support/fixtures.h"

// The first line of `result`'s output (standard error, then standard
// output) that shows Wine's own failure, "" when none does. Only lines
// that Wine's client, loader or server begin with count: a program's
// messages, its exit code and a signal that ended it are the program's.
std::string wineFailure(const ProcessResult& result);

// At most this many tries of one run.
constexpr int kWineTries = 3;

// Runs `attempt` and, while its result shows Wine's own failure, runs it
// again, at most kWineTries times in all. Before each new try, every entry
// that the failed try made below one of `outputs` (existing directories)
// is removed; what they held before the first try stays, and no link is
// followed. Each retry is said on standard error with `what` and the line
// of Wine's that caused it. Returns the last try's result.
ProcessResult retryWineFailures(const std::function<ProcessResult()>& attempt,
                                const std::vector<std::string>& outputs, const std::string& what);
