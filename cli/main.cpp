#include <cstdio>
#include <exception>

#include "media/foundation/ffmpeg_logging.h"

int main() {
  veltrane::media::configure_ffmpeg_logging();
  try {
    std::puts("Veltranium CLI bootstrap (M2)");
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "veltrane-cli: invalid request: %s\n", error.what());
    return 2;
  } catch (...) {
    std::fputs("veltrane-cli: invalid request\n", stderr);
    return 2;
  }
}
