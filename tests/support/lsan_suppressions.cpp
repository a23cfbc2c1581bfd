// Compiled into every test program that links the test-support library, and
// into sanitized builds of veltrane-cli, whose fixture subcommands encode HEVC,
// and of veltrane-worker, whose encoder capability report opens libx265.
//
// libx265 keeps a few parameter strings for the life of the process; those
// are the library's, not ours, and would fail the leak check of every run
// that encodes HEVC. Nothing else is suppressed.
extern "C" const char* __lsan_default_suppressions() { return "leak:libx265.so\n"; }

// A program run by a test keeps its standard error for its own messages.
extern "C" const char* __lsan_default_options() { return "print_suppressions=0"; }
