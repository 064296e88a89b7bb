// Process-wide set-up: signal handling, detaching as a daemon, and the main
// thread's wait for the end of the process.
#pragma once

namespace dozi {

class process {
public:
    // SIGINT and SIGTERM request shutdown; SIGPIPE, SIGCHLD, SIGTSTP, SIGTTOU,
    // SIGTTIN and SIGHUP are ignored. Call once, before other threads start.
    static void initialize();

    // Detaches from the terminal: fork (the parent exits with 0), setsid,
    // every descriptor closed and 0, 1, 2 reopened on /dev/null, umask 027.
    // Does nothing when the parent is already process 1. With `run_again`
    // the detached child runs the program again with its arguments (libraries
    // start threads as they load, and a child of a process with threads must
    // not go on); there this call returns at once.
    static void daemonize(bool run_again = false);

    // Blocks until shutdown is requested (by signal or by shutdown()).
    static void wait_for_shutdown();

    // Requests shutdown; callable from any thread.
    static void shutdown();

    // Whether shutdown has been requested.
    static bool is_shutting_down();
};

}  // namespace dozi
