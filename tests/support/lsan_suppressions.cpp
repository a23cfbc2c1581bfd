// Compiled into every test program that links the test-support library.
//
// libx265 keeps a few parameter strings for the life of the process; those
// are the library's, not ours, and would fail the leak check of every test
// that encodes HEVC. Nothing else is suppressed.
extern "C" const char* __lsan_default_suppressions() { return "leak:libx265.so\n"; }
