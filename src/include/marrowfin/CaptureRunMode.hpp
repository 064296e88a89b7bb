// The agent's run mode, decided once at start from the layout and the command line.
#pragma once

namespace ferrowind {

// The numbers are part of what the senders and the controller compare against.
enum CaptureRunMode : int {
    CAPTURE_RUN_MODE_MODULAR_INPUT = 0,      // configuration on stdin, events on stdout
    CAPTURE_RUN_MODE_INDEPENDENT_AGENT = 1,  // events posted to the indexers' collector
    CAPTURE_RUN_MODE_OTHER = 3,              // events forwarded to other instances (-s)
};

}  // namespace ferrowind
