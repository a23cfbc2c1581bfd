/*
 * Tests an editor that holds a project with its undo history and writes it to disk as JSON plus a
 * line feed. Edits are taken unchecked; validity is judged at save time. A save either replaces
 * the whole target or leaves it untouched, which is tried with invalid projects, targets that are
 * no regular file, a write that stops part way and processes killed during the save. Comparisons
 * go through the JSON text, both for files and for the editor's current state.
 */
#include "project/project_editor.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "tests/core/forked_child.h"
#include "tests/support/test_files.h"

using namespace veltrane;
using namespace veltrane::project;
using veltrane::test::ForkedChild;
using veltrane::test::kill_at_random_moments;
using veltrane::test::read_file;
using veltrane::test::ScratchFolder;
namespace fs = std::filesystem;

namespace {

// A valid project of `count` one-frame segments.
project::Project project_of(std::size_t count) {
  project::Project project;
  project::ProjectSource source;
  source.source_uuid = "source-0123456789abcdef";
  source.canonical_path = "/media/clip.mkv";
  project.sources.push_back(source);
  // Every second frame is kept: a count of 3 gives frames 0, 2 and 4, so segments neither touch
  // nor overlap.
  for (std::size_t i = 0; i < count; ++i) project.segments.push_back({source.source_uuid, 0, 2 * i, 2 * i + 1});
  return project;
}

std::string file_text(const project::Project& project) { return project.to_json() + "\n"; }

TEST(ProjectEditor, SaveWritesTheTextAndOneLineFeed) {
  ScratchFolder folder;
  const fs::path target = folder / "edit.vproj";
  // Left by another program: not ours to touch.
  folder.write("edit.vproj.tmp", "stale");
  // The listing below shows that a save does not take over these names and leaves no working file
  // of its own behind.
  folder.write("edit.vproj.bak", "stale");

  ASSERT_TRUE(project::ProjectEditor(project_of(1)).save_atomic(target));
  EXPECT_EQ(read_file(target), file_text(project_of(1)));
  ASSERT_TRUE(project::ProjectEditor(project_of(3)).save_atomic(target));
  EXPECT_EQ(read_file(target), file_text(project_of(3)));
  EXPECT_EQ(folder.entries(), (std::vector<std::string>{"edit.vproj", "edit.vproj.bak", "edit.vproj.tmp"}));
  EXPECT_EQ(read_file(folder / "edit.vproj.tmp"), "stale");
  EXPECT_EQ(read_file(folder / "edit.vproj.bak"), "stale");
}

TEST(ProjectEditor, RefusedSavesLeaveEverythingAsItWas) {
  ScratchFolder folder;
  const fs::path target = folder.write("edit.vproj", "old text\n");
  project::Project invalid = project_of(1);
  // The gain is the only difference from a valid project, so it is what the save refuses, for an
  // existing and for a new target.
  invalid.audio_gain_db = 30.0;
  EXPECT_FALSE(project::ProjectEditor(invalid).save_atomic(target));
  EXPECT_FALSE(project::ProjectEditor(invalid).save_atomic(folder / "new.vproj"));

  // A rename would put the project in place of the pipe or the folder.
  const fs::path fifo = folder / "pipe.vproj";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_directory(folder / "folder.vproj");
  EXPECT_FALSE(project::ProjectEditor(project_of(1)).save_atomic(fifo));
  EXPECT_FALSE(project::ProjectEditor(project_of(1)).save_atomic(folder / "folder.vproj"));
  EXPECT_FALSE(project::ProjectEditor(project_of(1)).save_atomic(folder / "missing" / "edit.vproj"));

  EXPECT_EQ(read_file(target), "old text\n");
  EXPECT_TRUE(fs::is_fifo(fifo));
  // Neither new.vproj nor the missing folder was created, and no working file remains.
  EXPECT_EQ(folder.entries(), (std::vector<std::string>{"edit.vproj", "folder.vproj", "pipe.vproj"}));
}

TEST(ProjectEditor, SaveOverAFullDiskKeepsTheOldFile) {
  ScratchFolder folder;
  const fs::path target = folder / "edit.vproj";
  ASSERT_TRUE(project::ProjectEditor(project_of(1)).save_atomic(target));
  const project::Project large = project_of(2000);
  // Without this the save could fit under the limit and the test would no longer reach a failing
  // write.
  ASSERT_GT(file_text(large).size(), 8192u);

  // The file-size limit stands in for a full disk: the write stops part way.
  ForkedChild child([&] {
    ::signal(SIGXFSZ, SIG_IGN);
    // Going over the limit raises SIGXFSZ, which ends a process by default; ignored, it lets the
    // write fail with an error instead. A lowered hard limit cannot be raised again without
    // privilege, hence the child.
    const rlimit limit{8192, 8192};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 3;
    // 0 means the save was refused as expected, 1 that it succeeded, 3 that the limit could not be
    // set.
    return project::ProjectEditor(large).save_atomic(target) ? 1 : 0;
  });
  EXPECT_EQ(child.wait(), 0);
  EXPECT_EQ(read_file(target), file_text(project_of(1)));
  EXPECT_EQ(folder.entries(), std::vector<std::string>{"edit.vproj"});
}

TEST(ProjectEditor, KilledSavesLeaveTheOldOrTheNewText) {
  ScratchFolder folder;
  const fs::path target = folder / "edit.vproj";
  const project::Project first = project_of(300);
  const project::Project second = project_of(500);
  // A complete file must exist before the first kill, since the check accepts no missing or empty
  // target.
  ASSERT_TRUE(project::ProjectEditor(first).save_atomic(target));
  const std::string texts[] = {file_text(first), file_text(second)};

  EXPECT_TRUE(kill_at_random_moments(
      25, [&](std::size_t i) { project::ProjectEditor(i % 2 ? first : second).save_atomic(target); },
      [&](int round) {
        // 300 and 500 segments give texts of different length, so a truncated or mixed file equals
        // neither.
        const std::string text = read_file(target);
        EXPECT_TRUE(text == texts[0] || text == texts[1]) << "round " << round << ": " << text.size() << " bytes";
      }));
}

TEST(ProjectEditor, UndoAndRedo) {
  const project::KeptSegment a{"source-0123456789abcdef", 0, 100, 110};
  const project::KeptSegment b{"source-0123456789abcdef", 0, 200, 210};
  const project::KeptSegment c{"source-0123456789abcdef", 0, 300, 310};
  const std::string start = project_of(1).to_json();
  // Builds the expected text without the editor, so its history is compared with an independent
  // result.
  const auto with = [&](std::vector<project::KeptSegment> added) {
    project::Project project = project_of(1);
    project.segments.insert(project.segments.end(), added.begin(), added.end());
    return project.to_json();
  };

  project::ProjectEditor editor(project_of(1));
  EXPECT_FALSE(editor.undo());
  EXPECT_FALSE(editor.redo());
  EXPECT_EQ(editor.current().to_json(), start);

  editor.add_segment(a);
  editor.add_segment(b);
  EXPECT_EQ(editor.current().to_json(), with({a, b}));
  EXPECT_TRUE(editor.undo());
  EXPECT_TRUE(editor.undo());
  EXPECT_FALSE(editor.undo());
  EXPECT_EQ(editor.current().to_json(), start);
  EXPECT_TRUE(editor.redo());
  EXPECT_TRUE(editor.redo());
  EXPECT_FALSE(editor.redo());
  EXPECT_EQ(editor.current().to_json(), with({a, b}));

  // A new step after an undo drops what could have been redone.
  EXPECT_TRUE(editor.undo());
  editor.add_segment(c);
  EXPECT_FALSE(editor.redo());
  EXPECT_EQ(editor.current().to_json(), with({a, c}));

  // An invalid step is taken, and refused by the save until it is undone.
  ScratchFolder folder;
  // The segment names a source the project does not list. The refused save leaves the history
  // alone, so one undo removes just this step.
  editor.add_segment({"no such source", 0, 0, 1});
  EXPECT_FALSE(editor.save_atomic(folder / "edit.vproj"));
  EXPECT_TRUE(editor.undo());
  EXPECT_TRUE(editor.save_atomic(folder / "edit.vproj"));
  EXPECT_EQ(read_file(folder / "edit.vproj"), with({a, c}) + "\n");
}

}  // namespace
