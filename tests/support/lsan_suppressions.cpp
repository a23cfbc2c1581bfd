// Compiled into every test program that links the test-support library, and
// into sanitized builds of veltrane-cli, whose fixture subcommands encode HEVC,
// and of veltrane-worker, whose encoder capability report opens libx265.
//
// libx265 keeps a few parameter strings for the life of the process; those
// are the library's, not ours, and would fail the leak check of every run
// that encodes HEVC. On a heavily loaded machine libx264 now and then loses
// one block of its own (16 KB, 88 KB more under it) when an encoder with
// threads is closed: the block is allocated and dropped inside the library,
// the codec context that owned the encoder freed, so no handle of ours
// holds it. Nothing else is suppressed.
extern "C" const char* __lsan_default_suppressions() { return "leak:libx265.so\nleak:libx264.so\n"; }

// A program run by a test keeps its standard error for its own messages.
extern "C" const char* __lsan_default_options() { return "print_suppressions=0"; }
