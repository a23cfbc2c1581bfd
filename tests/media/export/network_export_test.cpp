/*
 * Runs edit exports to a destination that counts as a network path and checks the report, the
 * destination and what is left behind. The first tests cover the bare decisions: where
 * intermediates go for given system facts, and which folder a destination name belongs to. The
 * others share a fixture that keeps the source, the share, the temporary folder and the registry
 * inside one scratch folder, so that leftovers can be listed. Progress callbacks double as hooks:
 * a test waits for a named phase and then breaks the destination or kills the process at that
 * point.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "media/export/edit_export.h"
#include "media/export/network_export.h"
#include "media/workspace/cleanup_registry.h"
#include "tests/core/forked_child.h"
#include "tests/media/export/teletext_check.h"
#include "tests/media/export/timeline_test_support.h"
#include "tests/support/broadcast_streams.h"
#include "tests/support/json_document.h"
#include "tests/support/test_clips.h"

namespace fs = std::filesystem;
using namespace veltrane;
using namespace veltrane::test;
using media::exporting::LocalStorageRoute;

namespace {

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Reads the whole file unchanged. A file that cannot be opened gives an empty string, so comparing
// with a non-empty text also fails when the file is gone.
std::string file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

constexpr std::uint64_t GiB = 1ULL << 30;
constexpr std::uint64_t MiB = 1ULL << 20;

// Where a network export works, from what the system says.
TEST(LocalStorageChoice, FollowsTheTemporaryFolderAndItsSpace) {
  const fs::path temp = "/tmp";
  struct Case {
    const char* name;
    // In the order of the cases below: the temporary folder if there is one, whether it lies on a
    // share, the source size and the free space, the last two empty when they could not be read.
    media::exporting::LocalStorageFacts facts;
    LocalStorageRoute route;
    const char* reason;
  };
  // The text is part of the contract: it is compared in full here, and the report of a real
  // fallback below has to carry the same sentence.
  const char* unavailable = "Local temporary storage unavailable; using destination intermediates";
  const char* insufficient = "Insufficient local temporary space; using destination intermediates";
  // The space needed is six times the source plus 512 MiB: 10 GiB asks for 60 GiB + 512 MiB, and
  // an empty source still asks for 512 MiB. The two largest sources sit at the limit of 64 bits:
  // six times 3074457345528780117 plus 512 MiB is UINT64_MAX - 1, while one byte more passes the
  // maximum by 5 and has to count as insufficient instead of wrapping round to a tiny need.
  const Case cases[] = {
      {"no temporary folder", {std::nullopt, false, 10 * GiB, 100 * GiB}, LocalStorageRoute::destination_fallback,
       unavailable},
      {"temporary folder on a share", {temp, true, 10 * GiB, 100 * GiB}, LocalStorageRoute::destination_fallback,
       unavailable},
      {"source size unreadable", {temp, false, std::nullopt, 100 * GiB}, LocalStorageRoute::beside_destination, ""},
      {"free space unknown", {temp, false, 10 * GiB, std::nullopt}, LocalStorageRoute::destination_fallback,
       insufficient},
      {"one byte short", {temp, false, 10 * GiB, 60 * GiB + 512 * MiB - 1}, LocalStorageRoute::destination_fallback,
       insufficient},
      {"a MiB short", {temp, false, 10 * GiB, 60 * GiB + 511 * MiB}, LocalStorageRoute::destination_fallback,
       insufficient},
      {"just enough", {temp, false, 10 * GiB, 60 * GiB + 512 * MiB}, LocalStorageRoute::workspace, ""},
      {"empty source", {temp, false, 0, 512 * MiB}, LocalStorageRoute::workspace, ""},
      {"largest countable source", {temp, false, 3074457345528780117ULL, UINT64_MAX}, LocalStorageRoute::workspace, ""},
      {"beyond the counting", {temp, false, 3074457345528780118ULL, UINT64_MAX}, LocalStorageRoute::destination_fallback,
       insufficient},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const media::exporting::LocalStorageChoice choice = media::exporting::choose_local_storage(c.facts);
    EXPECT_EQ(choice.route, c.route);
    // Compares the characters, not the pointers. Only the fallback route carries a reason; the
    // other two leave it empty.
    EXPECT_STREQ(choice.reason, c.reason);
  }
}

// A bare file name is in the working folder, which exists.
TEST(NetworkDestination, ABareFileNameHasTheWorkingFolder) {
  const ScratchFolder folder;
  // The working folder belongs to the whole process, so it is put back before the checks and later
  // tests do not run inside a scratch folder that is gone.
  const fs::path previous = fs::current_path();
  fs::current_path(folder.path());
  // An empty result means the destination is accepted. The name has no folder part, and an empty
  // parent must not be taken for a missing folder.
  const auto refusal = media::exporting::network_destination_refusal((folder / "source.mkv").string(), "cut.mkv");
  const fs::path parent = media::exporting::destination_folder("cut.mkv");
  fs::current_path(previous);
  // The message is built only when the check fails, which is when the optional holds a text to
  // print.
  EXPECT_FALSE(refusal.has_value()) << *refusal;
  EXPECT_EQ(parent, folder.path());
  // The step up and down again is folded away, so two spellings of one share give the same folder.
  EXPECT_EQ(media::exporting::destination_folder("//srv/share/../share/cut.mkv"), fs::path("/srv/share"));
}

// The network road, reached through a "//" name of a local scratch folder
// (the share rule calls it a network path, and it opens the same folder).
class NetworkExport : public TimelineTest {
 protected:
  // Makes the temporary folder and the share inside the scratch folder and points TMPDIR at the
  // first, so a work folder left by an export shows up in a place the test can list. The base runs
  // first because it provides that scratch folder.
  void SetUp() override {
    TimelineTest::SetUp();
    fs::create_directories(folder_ / "tmp");
    fs::create_directories(folder_ / "share");
    // Copied into a string because the pointer from getenv may not survive the setenv that
    // follows.
    if (const char* old = ::getenv("TMPDIR")) previous_tmpdir_ = old;
    ::setenv("TMPDIR", (folder_ / "tmp").c_str(), 1);
    // Key pictures come every 50 frames, at 0, 50 and so on up to 250, so a test can choose cuts
    // on a key or between two of them.
    ClipOptions options;
    options.frames = 300;
    options.gop = 50;
    options.b_frames = 2;
    options.audio = {AudioTrack{}};
    source_ = folder_ / "source.mkv";
    make_test_clip(source_, options);
  }
  // Puts TMPDIR back as it was, which means unsetting it when it had no value: an empty value
  // would not be the same. The base is torn down last, in reverse of the set-up.
  void TearDown() override {
    if (previous_tmpdir_) {
      ::setenv("TMPDIR", previous_tmpdir_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
    TimelineTest::TearDown();
  }

  // The share name of a file in the share folder.
  std::string share_name(const std::string& file) const { return "/" + (folder_ / "share" / file).string(); }

  // Exports the fixture's source as a smart render with validation on and returns the report as
  // JSON text. Ranges are half-open, so {0, 30} removes frames 0 to 29. The text is kept unparsed
  // because some tests check the order of its members.
  std::string export_edits(const std::string& output, std::vector<media::exporting::FrameRange> removed,
                           const media::exporting::EditExportProgress& progress = {}) const {
    return core::to_json(media::exporting::export_mkv_edits({.input = source_.string(),
                                                             .output = output,
                                                             .frame_count = 300,
                                                             .removed = removed,
                                                             .mode = media::exporting::EditExportMode::smart_render,
                                                             .progress = progress,
                                                             .validate = true}));
  }

  // Nothing of a run is left: in the share only `expected`, no work folder in
  // the temporary folder, no record in the registry.
  void expect_nothing_left(const std::vector<std::string>& expected) const {
    std::vector<std::string> share;
    // Folder iteration has no fixed order, hence the sort before the comparison. Folders are
    // listed as well, so a destination that a test turned into a folder still counts under its
    // name.
    for (const auto& entry : fs::directory_iterator(folder_ / "share")) share.push_back(entry.path().filename());
    std::sort(share.begin(), share.end());
    EXPECT_EQ(share, expected);
    // Holds for failed and killed runs too, since work folders are made below this one.
    EXPECT_TRUE(fs::is_empty(folder_ / "tmp"));
    const fs::path registry = folder_ / "appdata" / "Veltranium" / "ExportWorkspaces" / "v1";
    // The registry may not exist when no run has registered anything. Its folders may stay after a
    // run; only a remaining .job record counts as a leftover.
    if (fs::exists(registry)) {
      for (const auto& entry : fs::directory_iterator(registry)) {
        EXPECT_NE(entry.path().extension(), ".job") << entry.path();
      }
    }
  }

  fs::path source_;
  std::optional<std::string> previous_tmpdir_;
};

// A delivered export: the container written into the staging file beside the
// destination, moved over it, the three members in order at the report's end,
// progress 0, 99 and 100, and nothing else left anywhere.
TEST_F(NetworkExport, DeliversThroughAWorkspace) {
  const fs::path destination = folder_ / "share" / "cut.mkv";
  // The stream is a temporary that closes at the end of the statement, so the bytes are in the
  // file before the export starts.
  std::ofstream(destination) << "the user's earlier export";
  std::vector<std::string> lines;
  // Keeps phase and percentage as one line and ignores the two counters, so the checks below can
  // compare the first and last steps as plain text.
  const media::exporting::EditExportProgress progress = [&](const char* text, int percent, std::uint64_t,
                                                            std::uint64_t) {
    lines.push_back(std::string(text) + " " + std::to_string(percent));
  };
  const std::string text = export_edits(share_name("cut.mkv"), {{0, 30}, {80, 130}, {180, 220}}, progress);
  const JsonValue report = parse_json_or_throw(text);
  ASSERT_EQ(report["status"].text, "PASSED") << text;
  // Searched in the raw text rather than the parsed report, because the position and order of the
  // members are what is being checked.
  const auto workspace = text.find(R"("workspace_report":{"policy":"local-network-export","detail":"Local intermediates; final mux written directly to network staging before replacement"})");
  const auto delivery = text.find(R"("network_delivery_report":{"method":"direct-network-mux","processing_and_delivery_ms":)");
  const auto cleanup = text.find(R"("cleanup_report":{"schema":"export-workspace-cleanup-v1","status":"PASSED","cleaned":1,)");
  ASSERT_NE(workspace, std::string::npos) << text;
  ASSERT_NE(delivery, std::string::npos) << text;
  ASSERT_NE(cleanup, std::string::npos) << text;
  EXPECT_LT(workspace, delivery);
  EXPECT_LT(delivery, cleanup);
  // The delivery report ends with this member and the cleanup report follows directly after it,
  // with nothing in between.
  EXPECT_TRUE(contains(text, R"(,"file_validation_requested":true},"cleanup_report")")) << text;
  // A Matroska output without chapters is written into the staging file too.
  EXPECT_EQ(report["container_report"]["status"].text, "PASSED");
  EXPECT_TRUE(report["container_report"]["validation_read_complete"].boolean);
  EXPECT_EQ(lines.front(), "Checking source frame mapping 0");
  EXPECT_EQ(lines[1], "Processing network export in local temporary storage 0");
  ASSERT_GE(lines.size(), 3U);
  // The step at 99 comes just before the replace; other tests use this phase to change the
  // destination at the last moment.
  EXPECT_EQ(lines[lines.size() - 2], "Finalizing network output 99");
  EXPECT_EQ(lines.back(), "Network export complete 100");
  // The removed ranges hold 30, 50 and 40 frames, so 180 of the 300 remain. They are counted by
  // decoding the file at the destination's local name.
  EXPECT_EQ(probe_decoded_frame_count(destination), 180);
  expect_nothing_left({"cut.mkv"});
}

// Exports that need no workspace, the refusals of a network destination, the
// fallbacks to working beside it, a registry that cannot be trusted and a
// replace that fails: each report, the destination as it was, nothing left.
TEST_F(NetworkExport, RefusesFallsBackAndFailsCleanly) {
  const std::string earlier = "the user's earlier export";
  const fs::path destination = folder_ / "share" / "cut.mkv";
  // One export and the report it should give. The flags tell which report members must be present,
  // so a member that appears unasked fails the case as well.
  struct Case {
    const char* name;
    std::string output;
    std::vector<media::exporting::FrameRange> removed;
    const char* status;
    const char* reason;      // FAILED only
    const char* policy;      // of "workspace_report"; empty: none
    bool cleanup_report;
    // Optional steps around the export: one sets up the obstacle, the other takes it away again.
    // Cases without an obstacle leave both empty.
    std::function<void()> prepare = {};
    std::function<void()> undo = {};
  };
  const fs::path registry_parent = folder_ / "appdata" / "Veltranium" / "ExportWorkspaces";
  const std::vector<Case> cases = {
      {"no edit", share_name("cut.mkv"), {}, "PASSED", "", "", false},
      {"elementary output", share_name("cut.h264"), {{0, 50}}, "PASSED", "", "", false, {},
       [&] {
         // An elementary output puts the audio into a file of its own beside the video. Both are
         // removed, since the check for leftovers expects only cut.mkv in the share.
         fs::remove(folder_ / "share" / "cut.h264");
         fs::remove(folder_ / "share" / "cut-audio1.aac");
       }},
      {"the source in other letter case", "/" + (folder_ / "SOURCE.MKV").string(), {{0, 50}}, "FAILED",
       "input and output paths are identical", "", false},
      {"missing folder", share_name("missing/cut.mkv"), {{0, 50}}, "FAILED", "network output folder is unavailable", "",
       false},
      {"a folder at the destination", share_name("folder.mkv"), {{0, 50}}, "FAILED",
       "network output is not an accessible regular file", "", false,
       [&] { fs::create_directory(folder_ / "share" / "folder.mkv"); },
       [&] { fs::remove(folder_ / "share" / "folder.mkv"); }},
      {"a FIFO at the destination", share_name("fifo.mkv"), {{0, 50}}, "FAILED",
       "network output is not an accessible regular file", "", false,
       [&] { ASSERT_EQ(::mkfifo((folder_ / "share" / "fifo.mkv").c_str(), 0600), 0); },
       [&] { fs::remove(folder_ / "share" / "fifo.mkv"); }},
      {"temporary folder on a share", share_name("cut.mkv"), {{0, 50}}, "PASSED", "", "destination-fallback", false,
       [&] { ::setenv("TMPDIR", ("/" + (folder_ / "tmp").string()).c_str(), 1); },
       [&] { ::setenv("TMPDIR", (folder_ / "tmp").c_str(), 1); }},
      {"a registry level that is a link", share_name("cut.mkv"), {{0, 50}}, "FAILED",
       "Cannot establish safe export workspace storage; destination unchanged", "", true,
       [&] {
         // Replaces one level of the registry path by a link to another folder. The export must
         // refuse to work through it, and it does so with a cleanup report but without a workspace
         // report.
         fs::remove_all(registry_parent);
         fs::create_directories(registry_parent.parent_path());
         fs::create_directories(folder_ / "elsewhere");
         fs::create_directory_symlink(folder_ / "elsewhere", registry_parent);
       },
       [&] { fs::remove(registry_parent); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Written anew for each case because the exports that pass replace it.
    std::ofstream(destination) << earlier;
    if (c.prepare) c.prepare();
    const std::string text = export_edits(c.output, c.removed);
    // Runs before the checks: the assertion below leaves the test on failure, and the check for
    // leftovers expects the obstacle to be gone.
    if (c.undo) c.undo();
    const JsonValue report = parse_json_or_throw(text);
    ASSERT_EQ(report["status"].text, c.status) << text;
    if (std::string(c.status) == "FAILED") {
      EXPECT_EQ(report["reason"].text, c.reason);
      // Looks at cut.mkv even when the case names another output, so a refused export may not
      // touch that neighbour either.
      EXPECT_EQ(file_bytes(destination), earlier);
    }
    EXPECT_EQ(report.has("workspace_report"), c.policy[0] != '\0') << text;
    if (c.policy[0] != '\0') {
      EXPECT_EQ(report["workspace_report"]["policy"].text, c.policy);
      EXPECT_EQ(report["workspace_report"]["detail"].text,
                "Local temporary storage unavailable; using destination intermediates");
    }
    EXPECT_EQ(report.has("cleanup_report"), c.cleanup_report) << text;
    // None of these cases goes through a local workspace, so none may claim a network delivery,
    // not even the fallback that passes.
    EXPECT_FALSE(report.has("network_delivery_report"));
    expect_nothing_left({"cut.mkv"});
  }

  // The destination turns into a folder right before the replace: refused and
  // left as it is; the staging file goes with the workspace.
  fs::remove(destination);
  // Acts when the staging file is about to be moved. The earlier checks of the destination have
  // passed by then, so only the replace itself can still refuse.
  const media::exporting::EditExportProgress swap = [&](const char* text, int, std::uint64_t, std::uint64_t) {
    if (std::string(text) == "Finalizing network output") {
      fs::create_directory(destination);
      std::ofstream(destination / "kept.txt") << "kept";
    }
  };
  const std::string text = export_edits(share_name("cut.mkv"), {{0, 50}}, swap);
  const JsonValue report = parse_json_or_throw(text);
  ASSERT_EQ(report["status"].text, "FAILED") << text;
  EXPECT_EQ(report["reason"].text, "network output replacement failed");
  // The one item cleaned is the workspace, which shows that a failed replace still goes through
  // the cleanup.
  EXPECT_EQ(report["cleanup_report"]["cleaned"].integer(), 1);
  EXPECT_FALSE(report.has("workspace_report"));
  EXPECT_EQ(file_bytes(destination / "kept.txt"), "kept");
  // The name in the share is now that of the folder made by the callback; a staging file beside it
  // would show up as a second entry.
  expect_nothing_left({"cut.mkv"});
}

// A broadcast recording kept whole (the removed range lies beyond its end)
// is remuxed straight into the workspace's staging file, which the workspace
// then promotes and cleans up; when the replace fails nothing of the run
// stays beside the destination.
TEST_F(NetworkExport, CopiesABroadcastRecordingIntoTheStagingFile) {
  ClipOptions options;
  options.frames = 50;
  options.audio = {AudioTrack{}};
  const fs::path teletext = folder_ / "teletext.ts";
  make_teletext_recording(teletext, options);
  const fs::path destination = folder_ / "share" / "whole.ts";
  // Removes frames 400 to 499 of a recording with 50 frames. The request is not empty, so it does
  // not take the path of an export without edits, yet no frame is lost.
  const auto export_whole = [&](const media::exporting::EditExportProgress& progress) {
    return core::to_json(media::exporting::export_mkv_edits({.input = teletext.string(),
                                                             .output = share_name("whole.ts"),
                                                             .frame_count = 50,
                                                             .removed = {{400, 500}},
                                                             .mode = media::exporting::EditExportMode::smart_render,
                                                             .progress = progress,
                                                             .validate = true}));
  };

  const std::string text = export_whole({});
  const JsonValue report = parse_json_or_throw(text);
  ASSERT_EQ(report["status"].text, "PASSED") << text;
  EXPECT_EQ(report["container_report"]["status"].text, "PASSED");
  // A report with kept ranges would mean the recording had been cut into pieces instead of copied
  // whole.
  EXPECT_FALSE(report.has("kept_ranges"));
  EXPECT_EQ(report["workspace_report"]["policy"].text, "local-network-export");
  EXPECT_EQ(report["cleanup_report"]["cleaned"].integer(), 1) << text;
  std::vector<std::string> codecs;
  for (const StreamProbe& stream : probe_streams(destination)) codecs.push_back(stream.codec_name);
  // Picture, sound and teletext arrive in this order; a remux that dropped the teletext stream
  // would fail here.
  EXPECT_EQ(codecs, (std::vector<std::string>{"h264", "aac", "dvb_teletext"}));
  expect_nothing_left({"whole.ts"});

  fs::remove(destination);
  const media::exporting::EditExportProgress swap = [&](const char* phase, int, std::uint64_t, std::uint64_t) {
    // With the earlier delivery removed first, the name is free and the folder can be made in its
    // place.
    if (std::string(phase) == "Finalizing network output") fs::create_directory(destination);
  };
  const std::string failed = export_whole(swap);
  const JsonValue refusal = parse_json_or_throw(failed);
  ASSERT_EQ(refusal["status"].text, "FAILED") << failed;
  EXPECT_EQ(refusal["reason"].text, "network output replacement failed");
  EXPECT_EQ(refusal["cleanup_report"]["cleaned"].integer(), 1) << failed;
  // The folder has to stay as it was made, so the staging file must not end up inside it.
  EXPECT_TRUE(fs::is_empty(destination));
  expect_nothing_left({"whole.ts"});
}

// Teletext cut for a network destination: delivered by the multiplexer
// straight into the staging file and moved over the destination; a replace
// that fails leaves the destination and nothing beside it.
TEST_F(NetworkExport, DeliversTeletextThroughAWorkspace) {
  // Key pictures are at 0, 50 and 100. The cuts at 30 and 120 fall between keys, so this run
  // cannot be a plain copy of whole groups of pictures.
  ClipOptions options;
  options.frames = 150;
  options.gop = 50;
  options.audio = {AudioTrack{}};
  const fs::path source = folder_ / "teletext.ts";
  make_teletext_recording(source, options);
  const fs::path destination = folder_ / "share" / "cut.ts";
  std::ofstream(destination) << "the user's earlier export";
  const auto run = [&](const media::exporting::EditExportProgress& progress) {
    return core::to_json(media::exporting::export_mkv_edits({.input = source.string(),
                                                             .output = share_name("cut.ts"),
                                                             .frame_count = 150,
                                                             .removed = {{0, 30}, {100, 120}},
                                                             .mode = media::exporting::EditExportMode::smart_render,
                                                             .progress = progress,
                                                             .validate = true}));
  };

  const std::string text = run({});
  const JsonValue report = parse_json_or_throw(text);
  ASSERT_EQ(report["status"].text, "PASSED") << text;
  // This schema tells that the broadcast delivery wrote the container, and the workspace policy
  // below that it still went through local storage.
  EXPECT_EQ(report["container_report"]["schema"].text, "broadcast-edit-delivery-v1");
  EXPECT_EQ(report["workspace_report"]["policy"].text, "local-network-export");
  EXPECT_EQ(report["cleanup_report"]["cleaned"].integer(), 1);
  // The kept ranges are what remains of 150 frames without 0 to 29 and 100 to 119, at 25 frames
  // per second. The source is passed along so the delivered teletext can be checked against it.
  expect_kept_teletext(source, destination, {{30, 100}, {120, 150}}, 25.0);
  expect_nothing_left({"cut.ts"});

  fs::remove(destination);
  const media::exporting::EditExportProgress swap = [&](const char* phase, int, std::uint64_t, std::uint64_t) {
    if (std::string(phase) == "Finalizing network output") {
      fs::create_directory(destination);
      // A file inside makes the folder non-empty; reading it afterwards shows that the failed
      // replace neither emptied nor swapped the folder.
      std::ofstream(destination / "kept.txt") << "kept";
    }
  };
  const std::string failed = run(swap);
  const JsonValue refusal = parse_json_or_throw(failed);
  ASSERT_EQ(refusal["status"].text, "FAILED") << failed;
  EXPECT_EQ(refusal["reason"].text, "network output replacement failed");
  EXPECT_EQ(refusal["cleanup_report"]["cleaned"].integer(), 1);
  EXPECT_EQ(file_bytes(destination / "kept.txt"), "kept");
  expect_nothing_left({"cut.ts"});
}

// A run killed while it works leaves the destination as it was; the next
// sweep removes its workspace whole.
TEST_F(NetworkExport, KilledRunIsSweptAway) {
  const fs::path destination = folder_ / "share" / "cut.mkv";
  std::ofstream(destination) << "the user's earlier export";
  // The export runs in a forked child so that the kill does not end the test. The child inherits
  // TMPDIR and the other settings of the fixture, and the sweep in this process looks in the same
  // places.
  ForkedChild child([&] {
    const media::exporting::EditExportProgress die = [](const char* text, int, std::uint64_t, std::uint64_t) {
      // At this phase the workspace exists but the destination has not been replaced yet. SIGKILL
      // leaves the run no chance to clean up after itself.
      if (std::string(text) == "Writing final output") ::raise(SIGKILL);
    };
    export_edits(share_name("cut.mkv"), {{0, 30}, {80, 130}}, die);
    return 0;
  });
  // A normal return would give 0, so -1 shows that the phase was reached and the child was killed
  // there.
  EXPECT_EQ(child.wait(), -1);
  // Checked before the sweep, so the destination is known to have survived the kill itself and not
  // to have been restored later.
  EXPECT_EQ(file_bytes(destination), "the user's earlier export");
  const std::string sweep = media::workspace::cleanup_abandoned_exports();
  // The workspace and the run's work directory registered inside it.
  EXPECT_TRUE(contains(sweep, R"("cleaned":2,)")) << sweep;
  // With the sweep done, the share, the temporary folder and the registry have to look as they do
  // after a run that ended normally.
  expect_nothing_left({"cut.mkv"});
}

}  // namespace
