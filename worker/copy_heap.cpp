#include "worker/copy_heap.h"

#include <malloc.h>

namespace veltrane::worker {

namespace {

// A packet copy and its audit allocate and free buffers of about a picture's
// size for every packet they read (FFmpeg's parser, muxer and decoders): with
// this much kept free at the top of the heap those pages stay mapped instead
// of going back to the system and faulting in again (a third of the page
// faults and a fifth of the CPU time of a copied 1080p range), while the peak
// stays where it was.
constexpr int kHeapTopSlack = 16 << 20;

// Setting the slack fixes glibc's threshold above which a block is mapped on
// its own at 128 KiB, so every decoded picture plane (0.5 to 2 MiB at 1080p)
// of the audit's and the probes' decoders would be mapped, zeroed page by page
// and unmapped again. Up to the largest threshold glibc takes, they come from
// the heap; freed, they stay there for the next decoder's pictures unless more
// than the trim threshold lies free at its top.
constexpr int kLargestHeapBlock = 32 << 20;
constexpr int kHeapTrimThreshold = 256 << 20;

}  // namespace

void use_packet_copy_heap() {
  mallopt(M_TOP_PAD, kHeapTopSlack);
  mallopt(M_MMAP_THRESHOLD, kLargestHeapBlock);
  mallopt(M_TRIM_THRESHOLD, kHeapTrimThreshold);
  // One heap for every thread: the audit's decoding thread then takes its
  // pictures from memory the copy's reading gave back, instead of growing
  // an arena of its own beside it.
  mallopt(M_ARENA_MAX, 1);
}

}  // namespace veltrane::worker
