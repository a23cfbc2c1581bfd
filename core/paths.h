#pragma once
// How the engine treats a file name: network or local, canonical form,
// existing ordinary file, and whether two names denote one file.

#include <filesystem>
#include <initializer_list>
#include <string>
#include <vector>

namespace veltrane::core {

// True when the first two characters are both separators ("\\server", "//server").
bool is_windows_unc_path(const std::filesystem::path& path);

// True for share paths and for paths whose nearest existing folder lies on a
// network file system.
bool is_network_destination(const std::filesystem::path& path);

// Absolute, normalised form; existing leading components resolved (links included).
std::filesystem::path normalized_file_path(const std::filesystem::path& path);

// An existing regular file (links followed): not a folder, FIFO or device.
bool is_regular_file_path(const std::filesystem::path& path);

// Why a name is no regular file, as the end of a sentence about it ("does not
// exist", "is a folder", "is not a regular file", "cannot be reached"); empty
// when it is one. For messages only: the answer may be stale by the next call.
std::string regular_file_fault(const std::filesystem::path& path);

// Both names denote one file: equal normalised names ignoring ASCII case, or one
// object on disk (same device and inode, so hard links count).
bool same_file_path(const std::filesystem::path& a, const std::filesystem::path& b);

// The one question every writer asks before it opens anything: whether its
// output is one of its inputs (`same_file_path` against each).
bool output_names_an_input(const std::filesystem::path& output, std::initializer_list<std::filesystem::path> inputs);

// The one check of a name a writer derives from the output it was given (a
// companion file named after it): whatever stands there, a link or folder
// too, is never replaced, since nobody named it. The refusal, naming that
// file and the ways out; empty while the name is free. Asked before anything
// is written; the publish then takes the name only while it is still free.
std::string derived_name_refusal(const std::filesystem::path& derived, const std::filesystem::path& output);

// The sentence of an output refused for being no regular file (a folder, a
// FIFO, a device): the name, what stands there, and the way out.
std::string unreplaceable_output_detail(const std::filesystem::path& output);

// The sentence of an output refused for naming an input (same_file_path):
// both names, and that another output name is the way out.
std::string identical_paths_detail(const std::filesystem::path& input, const std::filesystem::path& output);

struct Utf8CommandLine {
  std::vector<std::string> arguments;
  std::vector<char*> argv;  // one pointer per argument, no terminating null entry
};

// The process command line as UTF-8 strings, argument 0 included.
Utf8CommandLine windows_utf8_argv();

}  // namespace veltrane::core
