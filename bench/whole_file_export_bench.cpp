// Runs the whole-file export (copy and audit) of SOURCE to OUTPUT, which must
// not exist, and prints the wall time in seconds, the export's status and the
// peak resident memory of the process in MiB, one per line. Run by
// bench/whole_file_export.sh, which compares it with an FFmpeg stream copy.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench/bench_support.h"
#include "media/copy/mkv_export.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: veltrane-whole-file-export-bench SOURCE OUTPUT\n");
    return 2;
  }
  char folder_template[] = "/tmp/veltrane-export-bench-XXXXXX";
  const char* folder = ::mkdtemp(folder_template);
  if (folder == nullptr) return 1;
  ::setenv("LOCALAPPDATA", folder, 1);

  const auto [report, seconds] =
      veltrane::bench::timed([&] { return veltrane::media::copy::export_mkv(argv[1], argv[2]); });
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  return veltrane::bench::print_passed_run(report, seconds);
}
