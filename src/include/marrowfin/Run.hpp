// The body of the program once the command line is parsed: one one-shot
// command, or the agent from configuration to shutdown.
#pragma once

#include <marrowfin/MainConfig.hpp>

namespace ferrowind::capture {

// Returns the exit status: 0, 1 or 2, or -5 / -8 for a failed key addition /
// deletion (process statuses 251 / 248).
int run(const MainConfig& config);

}  // namespace ferrowind::capture
