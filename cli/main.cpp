#include <clocale>
#include <cstdio>
#include <exception>

#include "media/foundation/ffmpeg/ffmpeg_logging.h"

int main() {
  veltrane::media::configure_ffmpeg_logging();
  // UTF-8 text, '.' as the decimal separator whatever the user's locale.
  std::setlocale(LC_ALL, "C.UTF-8");
  std::setlocale(LC_NUMERIC, "C");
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
