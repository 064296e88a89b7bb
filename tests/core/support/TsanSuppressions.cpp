// ThreadSanitizer reads these when it starts (the function is only called in
// the ThreadSanitizer build).
//
// Boost.Regex's matcher takes its backtracking blocks from a lock-free cache
// inside the compiled libboost_regex, which is not instrumented: a block
// handed from one thread to another through that cache's atomics looks like
// a race on the block. The compiled expression itself is never written.
extern "C" const char* __tsan_default_suppressions() { return "race:boost::re_detail_*::perl_matcher\n"; }
