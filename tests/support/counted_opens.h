#pragma once
// Counts the C library's opens of one file name, FFmpeg's as well as the
// engine's. Only a test program that lists counted_opens.cpp among its
// sources has it: that source replaces open and open64 for the whole program,
// so such a program holds no other test.

namespace veltrane::test {

// Counts from now the opens of `name` (null: stops counting). The text must
// outlive the counting.
void count_opens_of(const char* name);

// The opens counted since the last call; the count starts again at 0.
int take_counted_opens();

}  // namespace veltrane::test
