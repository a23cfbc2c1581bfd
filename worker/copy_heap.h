#pragma once
// Heap settings for the modes whose work is a packet copy and its audit.
// One arena with slack at its top, decoded picture planes kept on it rather
// than mapped anew for each decoder.

namespace veltrane::worker {

// Keeps memory a packet copy frees mapped for its next packets, and gives
// every thread the one heap. Called once, before the copy starts.
void use_packet_copy_heap();

}  // namespace veltrane::worker
