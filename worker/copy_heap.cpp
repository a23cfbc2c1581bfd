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

}  // namespace

void use_packet_copy_heap() {
  mallopt(M_TOP_PAD, kHeapTopSlack);
  // One heap for every thread: the audit's decoding thread then takes its
  // pictures from memory the copy's reading gave back, instead of growing
  // an arena of its own beside it.
  mallopt(M_ARENA_MAX, 1);
}

}  // namespace veltrane::worker
