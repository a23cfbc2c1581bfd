// Makes the broadcast sources of bench/edit_export.sh through the tests'
// teletext writer:
//   veltrane-teletext-source-bench SOURCE.ts OUTPUT.ts
// copies the transport stream SOURCE to OUTPUT with one DVB teletext stream
// added, a packet every 40 ms (one per picture, as a broadcaster sends its
// subtitle pages) from the first packet's time to the last one's.

#include <cstdio>
#include <exception>

#include "tests/support/broadcast_streams.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: veltrane-teletext-source-bench SOURCE.ts OUTPUT.ts\n");
    return 2;
  }
  try {
    veltrane::test::add_teletext_streams(argv[1], argv[2], {veltrane::test::TeletextTrack{}}, 40);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s\n", error.what());
    return 1;
  }
  return 0;
}
