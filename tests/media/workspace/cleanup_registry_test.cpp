/*
 * Runs the sweep for abandoned export workspaces against real folders in a scratch tree and
 * compares its whole JSON report, then checks what is left on disk. A typical test lets
 * abandon_workspaces leave workspaces behind, spoils a record, a node or the registry, calls
 * cleanup_abandoned_exports and looks up the record, work directory and staging file by token. The
 * registry is found through environment variables, which are state shared by the whole process.
 * Sweeps also leave state in the registry, a cursor and marks for retained records, so the order
 * of sweeps within a test matters and table-driven cases start from a fresh tree.
 */
#include "media/workspace/cleanup_registry.h"
#include "media/workspace/owned_node_removal.h"
#include "platform/random_bytes.h"
#include "tests/media/workspace/workspace_test_support.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>

using namespace veltrane;
using namespace veltrane::media::workspace;
namespace fs = std::filesystem;
using veltrane::test::abandon_workspaces;
using veltrane::test::cleanup_report;
using veltrane::test::mode_of;
using veltrane::test::ExportPlaces;
using veltrane::test::read_file;
using veltrane::test::ScratchFolder;
using veltrane::test::WorkspaceOwner;

namespace {

// Appears in the report once for each record rejected as invalid, so three bad records give three
// copies.
constexpr const char* invalid_record = "Invalid export ownership record retained without deleting files";

// Also the right answer when a rejected record stays unchanged after it was reported once, so this
// report alone does not prove that the registry is empty.
const std::string passed_with_nothing = cleanup_report(0, 0, 0, 0);
// The single deferral stands for the registry itself: no record has been examined when this is
// returned.
const std::string unavailable = cleanup_report(0, 0, 1, 0, {"Export cleanup registry is unavailable"});

// Every node of the workspace `token` is still there.
void expect_workspace_kept(const ExportPlaces& places, const std::string& token, const std::string& what) {
  // exists follows links, so a record replaced by a link to the real file still passes here.
  // Contents are not compared; tests that care about them read the file themselves.
  EXPECT_TRUE(fs::exists(places.record(token))) << what;
  EXPECT_TRUE(fs::is_directory(places.local_directory(token))) << what;
  EXPECT_TRUE(fs::exists(places.staging_file(token))) << what;
}

// The checks are non-fatal, so one failure still shows which of the other nodes stayed behind;
// `what` names the case in a loop.
void expect_workspace_gone(const ExportPlaces& places, const std::string& token, const std::string& what) {
  EXPECT_FALSE(fs::exists(places.record(token))) << what;
  EXPECT_FALSE(fs::exists(places.local_directory(token))) << what;
  EXPECT_FALSE(fs::exists(places.staging_file(token))) << what;
}

// A record file opened as the sweep opens it.
media::workspace::Handle open_record(const fs::path& path) {
  // O_NOFOLLOW makes the open fail on a link, which is why a linked record ends up deferred and
  // not rejected. Write access is needed because tests save changed records through the same
  // handle.
  return media::workspace::Handle(::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
}

// Gives names of the full token length whose sort order is plain from the character: '0' comes
// before 'a', 'a' before 'b', and 'f' after them.
std::string token_of(char digit) { return std::string(32, digit); }

}  // namespace

// Other tests build their expected reports with cleanup_report, so its text is pinned here against
// literals. Live workspaces do not spoil the status: 3 cleaned and 2 live is still PASSED, while
// one rejected or any deferred count turns it to DEFERRED.
TEST(CleanupReport, SevenKeysInOrderAndStatusFromDeferredAndRejected) {
  EXPECT_EQ(passed_with_nothing,
            "{\"schema\":\"export-workspace-cleanup-v1\",\"status\":\"PASSED\",\"cleaned\":0,\"live\":0,"
            "\"deferred\":0,\"rejected\":0,\"errors\":[]}");
  EXPECT_EQ(cleanup_report(3, 2, 0, 0),
            "{\"schema\":\"export-workspace-cleanup-v1\",\"status\":\"PASSED\",\"cleaned\":3,\"live\":2,"
            "\"deferred\":0,\"rejected\":0,\"errors\":[]}");
  // Quotes and line feeds inside a message must come out escaped, so that the report stays valid
  // JSON on one line.
  EXPECT_EQ(cleanup_report(0, 0, 0, 1, {"a \"quoted\"\nline", "second"}),
            "{\"schema\":\"export-workspace-cleanup-v1\",\"status\":\"DEFERRED\",\"cleaned\":0,\"live\":0,"
            "\"deferred\":0,\"rejected\":1,\"errors\":[\"a \\\"quoted\\\"\\nline\",\"second\"]}");
  // The largest 32-bit unsigned value must be printed as such; passing through a signed type would
  // show it as -1.
  EXPECT_EQ(cleanup_report(1, 0, 4294967295u, 0),
            "{\"schema\":\"export-workspace-cleanup-v1\",\"status\":\"DEFERRED\",\"cleaned\":1,\"live\":0,"
            "\"deferred\":4294967295,\"rejected\":0,\"errors\":[]}");
}

TEST(RegistryPath, MadeOnlyWhenAskedPrivateAndFoundAgain) {
  ExportPlaces places;
  // Starts as true so that the check below proves the call clears it.
  bool unavailable_flag = true;
  EXPECT_EQ(media::workspace::registry_path(false, &unavailable_flag), fs::path());
  EXPECT_FALSE(unavailable_flag) << "a registry not made yet is not unavailable";
  EXPECT_FALSE(fs::exists(places.data() / "ExportWorkspaces"));

  EXPECT_EQ(media::workspace::registry_path(true, &unavailable_flag), places.registry());
  EXPECT_FALSE(unavailable_flag);
  // Both levels are checked, since each is created by the same call and must be open to its owner
  // alone.
  EXPECT_EQ(mode_of(places.data() / "ExportWorkspaces"), 0700u);
  EXPECT_EQ(mode_of(places.registry()), 0700u);
  // With the registry now made, asking without permission to create finds the same path that came
  // back empty before.
  EXPECT_EQ(media::workspace::registry_path(false, &unavailable_flag), places.registry());
  EXPECT_EQ(media::workspace::registry_path(true), places.registry());
}

// Works without ExportPlaces, whose data folder is reached through LOCALAPPDATA, and so has to set
// and restore the state folder variable by hand.
TEST(RegistryPath, WithoutLocalAppDataTheStateFolderServes) {
  ScratchFolder state;
  const char* saved = std::getenv("XDG_STATE_HOME");
  // The text is copied because a later setenv may invalidate what getenv returned. The pointer
  // itself is afterwards compared with null only, to tell an unset variable from an empty one.
  const std::string previous = saved != nullptr ? saved : "";
  ::unsetenv("LOCALAPPDATA");
  ::setenv("XDG_STATE_HOME", state.path().c_str(), 1);
  // Sweeping comes before the registry is made, so this also covers the state folder with no
  // registry in it.
  EXPECT_EQ(media::workspace::cleanup_abandoned_exports(), passed_with_nothing);
  EXPECT_EQ(media::workspace::registry_path(true), state.path() / "Veltranium" / "ExportWorkspaces" / "v1");
  if (saved != nullptr) {
    ::setenv("XDG_STATE_HOME", previous.c_str(), 1);
  } else {
    ::unsetenv("XDG_STATE_HOME");
  }
}

TEST(AbandonedExportSweep, FreshDataFolderPassesWithNothingAndMakesNoRegistry) {
  ExportPlaces places;
  // Finding no registry is a normal pass; the sweep must not create one as a side effect.
  EXPECT_EQ(media::workspace::cleanup_abandoned_exports(), passed_with_nothing);
  EXPECT_FALSE(fs::exists(places.data() / "ExportWorkspaces"));
}

TEST(AbandonedExportSweep, UnavailableRegistryDeletesNothing) {
  struct Case {
    const char* name;
    // Runs after the workspace was abandoned, so a valid record with a dead owner exists before
    // the path to it is spoiled.
    std::function<void(const ExportPlaces&)> arrange;
  };
  const Case cases[] = {
      {"data folder a link",
       [](const ExportPlaces& p) {
         // The real content stays reachable through the link. A sweep that followed it would find
         // a good record and delete the nodes, so the link alone has to make the registry
         // unavailable.
         fs::rename(p.data(), p.scratch().path() / "elsewhere");
         fs::create_directory_symlink(p.scratch().path() / "elsewhere", p.data());
       }},
      {"ExportWorkspaces a link",
       [](const ExportPlaces& p) {
         fs::rename(p.data() / "ExportWorkspaces", p.scratch().path() / "elsewhere");
         fs::create_directory_symlink(p.scratch().path() / "elsewhere", p.data() / "ExportWorkspaces");
       }},
      {"v1 a link",
       [](const ExportPlaces& p) {
         fs::rename(p.registry(), p.scratch().path() / "elsewhere");
         fs::create_directory_symlink(p.scratch().path() / "elsewhere", p.registry());
       }},
      {"data folder below a file",
       [](const ExportPlaces& p) {
         // A regular file in the middle of the path makes lookups fail as "not a directory" and
         // not as "not found", which must count as unavailable and not as a registry that was not
         // made yet.
         p.scratch().write("file", "x");
         ::setenv("LOCALAPPDATA", (p.scratch().path() / "file" / "data").c_str(), 1);
       }},
  };
  for (const auto& c : cases) {
    ExportPlaces places;
    const std::string token = abandon_workspaces(places).front();
    c.arrange(places);
    // Starts as false, the opposite of the expected answer, so the call has to set it.
    bool unavailable_flag = false;
    EXPECT_EQ(media::workspace::registry_path(false, &unavailable_flag), fs::path()) << c.name;
    EXPECT_TRUE(unavailable_flag) << c.name;
    EXPECT_EQ(media::workspace::cleanup_abandoned_exports(), unavailable) << c.name;
    ::setenv("LOCALAPPDATA", (places.scratch().path() / "data").c_str(), 1);
    EXPECT_TRUE(fs::is_directory(places.local_directory(token))) << c.name;
    EXPECT_TRUE(fs::exists(places.staging_file(token))) << c.name;
  }

  ExportPlaces places;
  ASSERT_FALSE(media::workspace::registry_path(true).empty());
  // Works only while the registry is empty, because fs::remove does not delete a folder with
  // entries in it.
  fs::remove(places.registry());
  std::ofstream(places.registry()) << "not a folder";
  EXPECT_EQ(media::workspace::cleanup_abandoned_exports(), unavailable);
  // Even when asked to create, the call must leave the file in the way and return an empty path.
  EXPECT_EQ(media::workspace::registry_path(true), fs::path());
}

// Run by another account, root included, a sweep never acts on someone else's registry.
TEST(AbandonedExportSweep, AnotherUsersRegistryIsUnavailable) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a folder to another user needs root";
  // The empty level appended to the data path names the data folder itself, so each of the three
  // folders down to v1 is given away in turn, with the others still owned by the running user.
  for (const char* level : {"", "ExportWorkspaces", "ExportWorkspaces/v1"}) {
    ExportPlaces places;
    const std::string token = abandon_workspaces(places).front();
    // Root can still read and delete everything here, so the refusal has to come from comparing
    // the owner and not from a failed access.
    ASSERT_EQ(::chown((places.data() / level).c_str(), 65534, 65534), 0) << level;
    EXPECT_EQ(media::workspace::cleanup_abandoned_exports(), unavailable) << level;
    expect_workspace_kept(places, token, level);
  }
}

TEST(AbandonedExportSweep, KilledOwnersWorkspaceGoesWholeAndRunningOwnersStays) {
  ExportPlaces places;
  WorkspaceOwner owner(places);
  const std::string token = owner.tokens().front();
  // A file beside a folder with its own file makes the removal go through a nested tree; removing
  // an empty directory would not be enough.
  std::ofstream(places.local_directory(token) / "part-1.h264") << "intermediate";
  fs::create_directory(places.local_directory(token) / "audio");
  std::ofstream(places.local_directory(token) / "audio" / "track.aac") << "intermediate";
  std::ofstream(places.staging_file(token)) << "half a container";

  // The running owner counts as live, which leaves the status at PASSED and adds no error.
  EXPECT_EQ(media::workspace::cleanup_abandoned_exports(), cleanup_report(0, 1, 0, 0));
  expect_workspace_kept(places, token, "owner running");
  EXPECT_EQ(read_file(places.staging_file(token)), "half a container");

  owner.kill();
  // The kill itself removes nothing, so what disappears next is the work of the sweep.
  expect_workspace_kept(places, token, "owner killed");
  EXPECT_EQ(media::workspace::cleanup_abandoned_exports(), cleanup_report(1, 0, 0, 0));
  expect_workspace_gone(places, token, "swept");
  // The folders that held the nodes and the source file must outlive the sweep; the next two
  // checks show that the folders are kept but emptied.
  EXPECT_EQ(places.scratch().entries(), (std::vector<std::string>{"data", "local", "share", "source.mkv"}));
  EXPECT_TRUE(fs::is_empty(places.root()));
  EXPECT_TRUE(fs::is_empty(places.share()));
  EXPECT_EQ(media::workspace::cleanup_abandoned_exports(), passed_with_nothing);
}

TEST(AbandonedExportSweep, RecordHeldBySomeoneElseIsOnlyReadAndKept) {
  ExportPlaces places;
  const std::string token = abandon_workspaces(places).front();
  // Held by someone who is not the recorded (dead) owner.
  const media::workspace::Handle holder = open_record(places.record(token));
  ASSERT_TRUE(veltrane::platform::lock_whole_file(holder.get(), false));
  // Deferred and not live: a held record alone does not prove that its recorded owner runs, and
  // here that owner is dead. Without the lock this workspace would be cleaned.
  EXPECT_EQ(media::workspace::cleanup_abandoned_exports(), cleanup_report(0, 0, 1, 0));
  expect_workspace_kept(places, token, "held");
}

TEST(AbandonedExportSweep, CursorThatCannotBeHeldStopsTheSweepBeforeAnyRecord) {
  struct Case {
    const char* name;
    // Returns a handle so that a lock taken by the case lasts through the sweep; cases that need
    // no lock return an empty one.
    std::function<media::workspace::Handle(const fs::path& cursor, const fs::path& scratch)> arrange;
  };
  const Case cases[] = {
      {"another sweep holds it",
       [](const fs::path& cursor, const fs::path&) {
         // O_CREAT is needed because no sweep has run in this tree yet, so the cursor file does
         // not exist.
         media::workspace::Handle other(::open(cursor.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
         EXPECT_TRUE(veltrane::platform::lock_whole_file(other.get(), false));
         return other;
       }},
      {"a link",
       [](const fs::path& cursor, const fs::path& scratch) {
         // The target holds a well-formed token, so the content gives no reason for refusal and
         // the link itself must be what stops the sweep.
         std::ofstream(scratch / "target") << token_of('0');
         fs::create_symlink(scratch / "target", cursor);
         return media::workspace::Handle();
       }},
      {"a second name",
       [](const fs::path& cursor, const fs::path& scratch) {
         // The content is a well-formed token here too; what the sweep has to object to is the
         // file's second name.
         std::ofstream(cursor) << token_of('0');
         fs::create_hard_link(cursor, scratch / "second");
         return media::workspace::Handle();
       }},
      {"a folder",
       [](const fs::path& cursor, const fs::path&) {
         fs::create_directory(cursor);
         return media::workspace::Handle();
       }},
  };
  for (const auto& c : cases) {
    ExportPlaces places;
    const std::string token = abandon_workspaces(places).front();
    const media::workspace::Handle held = c.arrange(places.registry() / "sweep.cursor", places.scratch().path());
    // One deferral stands for the whole sweep. The workspace is otherwise ready to be cleaned, so
    // its survival shows that no record was acted on.
    EXPECT_EQ(media::workspace::cleanup_abandoned_exports(), cleanup_report(0, 0, 1, 0)) << c.name;
    expect_workspace_kept(places, token, c.name);
  }
}

TEST(AbandonedExportSweep, SixteenRecordsPerSweepAndTheCursorGoesOn) {
  ExportPlaces places;
  std::vector<std::string> tokens = abandon_workspaces(places, 20);
  ASSERT_EQ(tokens.size(), 20u);
  // The sweep goes through records in token order, so the sorted list tells which ones fall into
  // the first batch.
  std::sort(tokens.begin(), tokens.end());

  // The deferred 1 says that records remain beyond the limit; it is not their number, which is 4.
  EXPECT_EQ(media::workspace::cleanup_abandoned_exports(), cleanup_report(16, 0, 1, 0));
  // Index 15 is the sixteenth record, the last one examined. Its own record is already gone, so
  // the cursor has to work as a position in the order and not as a reference to an existing file.
  EXPECT_EQ(read_file(places.registry() / "sweep.cursor"), tokens[15]);
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    if (i < 16) {
      expect_workspace_gone(places, tokens[i], "first sweep " + std::to_string(i));
    } else {
      expect_workspace_kept(places, tokens[i], "first sweep " + std::to_string(i));
    }
  }
  // Starts after tokens[15], finds the remaining 4 and reaches the end within the limit, so
  // nothing is deferred this time.
  EXPECT_EQ(media::workspace::cleanup_abandoned_exports(), cleanup_report(4, 0, 0, 0));
  EXPECT_EQ(read_file(places.registry() / "sweep.cursor"), tokens[19]);
  EXPECT_TRUE(fs::is_empty(places.root()));
  EXPECT_TRUE(fs::is_empty(places.share()));
}

TEST(AbandonedExportSweep, CursorStartsAfterItsTokenAndAnythingElseCountsAsNone) {
  // Three records that are rejected, each time anew: the cursor still moves
  // through them, and the one it holds at the end was examined last.
  const std::string a = token_of('a');
  const std::string b = token_of('b');
  const std::string c = token_of('c');
  // The malformed cursors are built from b so that accepting one would show. Upper case or a
  // trailing line feed read as b would end on b, 33 characters compared as text would also end on
  // b, and 31 characters would sort just before b and end on a. Counting as none, each ends on c.
  std::string upper_b = b;
  std::transform(upper_b.begin(), upper_b.end(), upper_b.begin(), ::toupper);
  struct Case {
    const char* name;
    // No value means that no cursor file is written, which differs from an empty file.
    std::optional<std::string> cursor;
    std::string last;
  };
  // The order is a, b, c, starting after the cursor and wrapping round. Cursor b gives c, a, b and
  // ends on b; a cursor between a and b gives b, c, a and ends on a. Cursor f has nothing after it
  // and wraps at once to a, b, c, the same order as with no cursor.
  const Case cases[] = {
      {"no cursor file", std::nullopt, c},
      {"empty", "", c},
      {"31 characters", b.substr(0, 31), c},
      {"33 characters", b + "0", c},
      {"upper-case digits", upper_b, c},
      {"trailing line feed", b + "\n", c},
      {"larger than every record", token_of('f'), c},
      {"smaller than every record", token_of('0'), c},
      {"the first record", a, a},
      {"the second record", b, b},
      {"the last record", c, c},
      {"between two records", std::string(31, 'a') + "b", a},
  };
  for (const auto& k : cases) {
    // A fresh tree for each case is needed because a rejected record is reported once; in a reused
    // tree the next sweep would not report these three again.
    ExportPlaces places;
    ASSERT_FALSE(media::workspace::registry_path(true).empty());
    for (const auto& token : {a, b, c}) std::ofstream(places.record(token)) << "not a record";
    if (k.cursor) std::ofstream(places.registry() / "sweep.cursor") << *k.cursor;
    EXPECT_EQ(media::workspace::cleanup_abandoned_exports(),
              cleanup_report(0, 0, 0, 3, {invalid_record, invalid_record, invalid_record}))
        << k.name;
    EXPECT_EQ(read_file(places.registry() / "sweep.cursor"), k.last) << k.name;
  }
}

TEST(AbandonedExportSweep, NamesOtherThanLowerCaseTokenJobAreNeverExamined) {
  ExportPlaces places;
  ASSERT_FALSE(media::workspace::registry_path(true).empty());
  const std::string upper(32, 'A');
  // Each name misses the pattern in its own way: upper case, another extension, something after
  // the extension, 31 characters, a single character, no extension.
  const std::vector<std::string> foreign = {upper + ".job", token_of('1') + ".txt", token_of('1') + ".job.bak",
                                            token_of('1').substr(1) + ".job", "x.job", token_of('1')};
  for (const auto& name : foreign) std::ofstream(places.registry() / name) << "not a record";
  // The contents would be rejected as invalid if read as records, so a report without rejections
  // shows that these files were passed over by name.
  EXPECT_EQ(media::workspace::cleanup_abandoned_exports(), passed_with_nothing);
  for (const auto& name : foreign) EXPECT_EQ(read_file(places.registry() / name), "not a record") << name;
}

TEST(AbandonedExportSweep, UnprovenRecordsAreRetainedWithTheirNodes) {
  struct Case {
    const char* name;
    // Spoils the abandoned workspace `token`.
    std::function<void(const ExportPlaces&, const std::string& token)> arrange;
    // A rejection carries one message per record, while the deferral of a record that cannot be
    // opened carries none.
    std::string expected;
    // The next sweep's report while nothing changed: a retained record is
    // reported once, a record the sweep cannot open is deferred each time.
    std::string again = passed_with_nothing;
  };
  const Case cases[] = {
      {"truncated record",
       [](const ExportPlaces& p, const std::string& t) { fs::resize_file(p.record(t), 30); },
       cleanup_report(0, 0, 0, 1, {invalid_record})},
      {"empty record", [](const ExportPlaces& p, const std::string& t) { fs::resize_file(p.record(t), 0); },
       cleanup_report(0, 0, 0, 1, {invalid_record})},
      {"record under another user's key",
       [](const ExportPlaces& p, const std::string&) {
         // The record stays byte for byte as it was; only the key it was made under changes, and
         // that must be enough to reject it.
         unsigned char key[32];
         ASSERT_TRUE(veltrane::platform::fill_random_bytes(key, sizeof key));
         std::ofstream(p.data() / "keys" / "user-data.key", std::ios::binary | std::ios::trunc)
             .write(reinterpret_cast<const char*>(key), sizeof key);
       },
       cleanup_report(0, 0, 0, 1, {invalid_record})},
      {"record under another token's name",
       [](const ExportPlaces& p, const std::string& t) {
         // The moved file is a genuine record under a name that is not its own, so a record must
         // not count for another token. The junk written in its old place makes the second
         // rejection and lets the check for kept nodes find a file there.
         fs::rename(p.record(t), p.record(token_of('0')));
         std::ofstream(p.record(t)) << "not a record";
       },
       cleanup_report(0, 0, 0, 2, {invalid_record, invalid_record})},
      {"record with a second name",
       [](const ExportPlaces& p, const std::string& t) {
         // The content remains valid; the second name alone leads to the rejection.
         fs::create_hard_link(p.record(t), p.scratch().path() / "second.job");
       },
       cleanup_report(0, 0, 0, 1, {invalid_record})},
      {"record a link to the real one",
       [](const ExportPlaces& p, const std::string& t) {
         // The link leads to a valid record, but the open refuses links, so the content is not
         // judged and the record is deferred on both sweeps.
         fs::rename(p.record(t), p.scratch().path() / "real.job");
         fs::create_symlink(p.scratch().path() / "real.job", p.record(t));
       },
       cleanup_report(0, 0, 1, 0), cleanup_report(0, 0, 1, 0)},
  };
  for (const auto& c : cases) {
    ExportPlaces places;
    const std::string token = abandon_workspaces(places).front();
    c.arrange(places, token);
    EXPECT_EQ(media::workspace::cleanup_abandoned_exports(), c.expected) << c.name;
    expect_workspace_kept(places, token, c.name);
    EXPECT_EQ(media::workspace::cleanup_abandoned_exports(), c.again) << c.name << ": again while unchanged";
    expect_workspace_kept(places, token, c.name);
  }
}

TEST(AbandonedExportSweep, ReplacedNodeIsKeptWithTheRecordAndTheOtherNodeGoes) {
  ExportPlaces places;
  const std::vector<std::string> tokens = abandon_workspaces(places, 2);
  ASSERT_EQ(tokens.size(), 2u);
  // One workspace's staging file is now someone else's file, the other's work
  // directory a link to someone else's folder.
  fs::remove(places.staging_file(tokens[0]));
  // Same path, different file: the sweep has to recognise the staging file by more than its name.
  std::ofstream(places.staging_file(tokens[0])) << "someone else's";
  // The moved folder is the very directory the record was made for. Following the link would
  // therefore reach a matching directory and delete `precious`, so the link itself must be
  // recognised as a replacement.
  fs::rename(places.local_directory(tokens[1]), places.scratch().path() / "theirs");
  std::ofstream(places.scratch().path() / "theirs" / "precious") << "someone else's";
  fs::create_directory_symlink(places.scratch().path() / "theirs", places.local_directory(tokens[1]));

  // Each record counts as rejected although one of its two nodes was removed, because a workspace
  // is cleaned only when nothing of it is left in doubt.
  EXPECT_EQ(media::workspace::cleanup_abandoned_exports(),
            cleanup_report(0, 0, 0, 2,
                           {media::workspace::unsafe_workspace_message, media::workspace::unsafe_workspace_message}));
  EXPECT_EQ(read_file(places.staging_file(tokens[0])), "someone else's");
  // The two workspaces mirror each other: here the work directory went and the foreign staging
  // file stayed, below it is the other way round.
  EXPECT_FALSE(fs::exists(places.local_directory(tokens[0])));
  EXPECT_EQ(read_file(places.scratch().path() / "theirs" / "precious"), "someone else's");
  EXPECT_FALSE(fs::exists(places.staging_file(tokens[1])));
  EXPECT_TRUE(fs::exists(places.record(tokens[0])));
  EXPECT_TRUE(fs::exists(places.record(tokens[1])));

  // Said once: later sweeps still examine both but report neither while they
  // stay, and the one whose foreign file went is then cleaned.
  EXPECT_EQ(media::workspace::cleanup_abandoned_exports(), passed_with_nothing);
  // With the foreign file gone, neither node of this workspace exists any more, so the next sweep
  // can finish it by removing the record.
  fs::remove(places.staging_file(tokens[0]));
  EXPECT_EQ(media::workspace::cleanup_abandoned_exports(), cleanup_report(1, 0, 0, 0));
  EXPECT_FALSE(fs::exists(places.record(tokens[0])));
  // The mark that kept the rejection from being reported again lies beside the record and must go
  // with it.
  EXPECT_FALSE(fs::exists(places.record(tokens[0]).string() + ".retained"));
  EXPECT_TRUE(fs::exists(places.record(tokens[1])));
  EXPECT_EQ(read_file(places.scratch().path() / "theirs" / "precious"), "someone else's");
}

TEST(AbandonedExportSweep, OwnerIdReusedByAnotherProcessIsGone) {
  ExportPlaces places;
  const std::string token = abandon_workspaces(places).front();
  {
    // This test's own process now carries the owner's id, but it started at another time.
    const media::workspace::Handle file = open_record(places.record(token));
    media::workspace::Record record;
    ASSERT_TRUE(media::workspace::load_record(file, record));
    // Guards the setup: if the ids were already equal, the change below would change nothing.
    ASSERT_NE(record.owner_process_id, static_cast<std::uint32_t>(::getpid()));
    record.owner_process_id = static_cast<std::uint32_t>(::getpid());
    ASSERT_TRUE(media::workspace::save_record(file, record));
  }
  // A check of the process id alone would find this test running and report the workspace as live;
  // comparing the start time as well shows that the owner is gone.
  EXPECT_EQ(media::workspace::cleanup_abandoned_exports(), cleanup_report(1, 0, 0, 0));
  expect_workspace_gone(places, token, "reused id");
}

TEST(AbandonedExportSweep, StagingFileAlreadyDeliveredLeavesTheDestinationAlone) {
  ExportPlaces places;
  const std::string token = abandon_workspaces(places).front();
  std::ofstream(places.staging_file(token)) << "delivered output";
  // The rename moves the same file the record knows to the destination, as a finished export
  // would. The sweep must look under the staging name alone, take the missing file as already gone
  // and still count the workspace as cleaned.
  fs::rename(places.staging_file(token), places.destination());
  EXPECT_EQ(media::workspace::cleanup_abandoned_exports(), cleanup_report(1, 0, 0, 0));
  expect_workspace_gone(places, token, "delivered");
  EXPECT_EQ(read_file(places.destination()), "delivered output");
}

// A sweep that finds the folder a record names missing, or on another device
// than the record was made with (a drive unmounted from the output folder,
// another mounted there), does not reach the run's nodes: the record stays,
// whether nodes show there or not, and the workspace goes once the folder is
// back; a node in a folder it reaches goes meanwhile. A record of an earlier
// version, without devices, is still swept.
TEST(AbandonedExportSweep, FolderMissingOrOnAnotherDeviceDefersAndKeepsTheRecord) {
  struct Case {
    const char* name;
    // Edits a copy of the loaded record before it is saved back, which imitates another device
    // without mounting one.
    std::function<void(media::workspace::Record&)> change;
    // Moves what the sweep must not find away from its folder, into `aside`.
    std::function<void(const ExportPlaces&, const fs::path& aside)> hide;
    bool deferred;
    // The nodes in the folders the sweep does not reach, there again when they are back.
    bool work_directory_kept;
    bool staging_file_kept;
  };
  const auto unchanged = [](media::workspace::Record&) {};
  const auto nothing_hidden = [](const ExportPlaces&, const fs::path&) {};
  const Case cases[] = {
      {"work directory's folder on another device",
       [](media::workspace::Record& r) { ++r.folder_devices->local_root; }, nothing_hidden, true, true, false},
      {"staging file's folder on another device",
       [](media::workspace::Record& r) { ++r.folder_devices->staging_folder; }, nothing_hidden, true, false, true},
      {"both folders emptied and on another device",
       [](media::workspace::Record& r) {
         ++r.folder_devices->local_root;
         ++r.folder_devices->staging_folder;
       },
       [](const ExportPlaces& p, const fs::path& aside) {
         // Empty folders take the place of the real ones, so the nodes seem to be gone. Only the
         // differing devices tell the sweep that it must not count the workspace as cleaned and
         // drop the record.
         fs::rename(p.root(), aside / "local");
         fs::rename(p.share(), aside / "share");
         fs::create_directory(p.root());
         fs::create_directory(p.share());
       },
       true, true, true},
      {"work directory's folder missing", unchanged,
       [](const ExportPlaces& p, const fs::path& aside) { fs::rename(p.root(), aside / "local"); }, true, true, false},
      {"record without devices", [](media::workspace::Record& r) { r.folder_devices.reset(); }, nothing_hidden, false,
       false, false},
  };
  for (const auto& c : cases) {
    ExportPlaces places;
    const std::string token = abandon_workspaces(places).front();
    const fs::path aside = places.scratch().path() / "aside";
    fs::create_directory(aside);
    // Kept outside the block because the unchanged record is written back later, when the folders
    // return.
    media::workspace::Record record;
    {
      const media::workspace::Handle file = open_record(places.record(token));
      ASSERT_TRUE(media::workspace::load_record(file, record));
      // The changes below dereference this optional, so a record without devices has to end the
      // test here.
      ASSERT_TRUE(record.folder_devices) << c.name;
      media::workspace::Record changed = record;
      c.change(changed);
      ASSERT_TRUE(media::workspace::save_record(file, changed));
    }
    c.hide(places, aside);
    // One record gives one deferral and one message, even when both of its folders are out of
    // reach.
    EXPECT_EQ(media::workspace::cleanup_abandoned_exports(),
              c.deferred ? cleanup_report(0, 0, 1, 0, {media::workspace::busy_workspace_message})
                         : cleanup_report(1, 0, 0, 0))
        << c.name;
    if (!c.deferred) {
      expect_workspace_gone(places, token, c.name);
      continue;
    }
    EXPECT_TRUE(fs::exists(places.record(token))) << c.name;
    // The folder back as it was: the same sweep now removes the workspace.
    for (const char* folder : {"local", "share"}) {
      // Handles just the folders the case moved away; in cases that hid nothing the loop does
      // nothing.
      if (!fs::exists(aside / folder)) continue;
      // Clears the empty folder put in place by the case; where the folder was simply missing,
      // remove_all finds nothing and does no harm.
      fs::remove_all(places.scratch().path() / folder);
      fs::rename(aside / folder, places.scratch().path() / folder);
    }
    // With the folders back, these show what the first sweep did: a node in a folder it reached is
    // gone, a node in one it did not reach is still there.
    EXPECT_EQ(fs::is_directory(places.local_directory(token)), c.work_directory_kept) << c.name;
    EXPECT_EQ(fs::exists(places.staging_file(token)), c.staging_file_kept) << c.name;
    {
      // Puts the real device numbers back, as if the right drive were mounted again; with the
      // raised numbers the next sweep would defer once more.
      const media::workspace::Handle file = open_record(places.record(token));
      ASSERT_TRUE(media::workspace::save_record(file, record));
    }
    // Also holds where one node went in the first sweep: a node missing from a folder that is
    // reached counts as done, so the rest and the record can go.
    EXPECT_EQ(media::workspace::cleanup_abandoned_exports(), cleanup_report(1, 0, 0, 0)) << c.name;
    expect_workspace_gone(places, token, c.name);
  }
}
