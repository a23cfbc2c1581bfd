/*
 * Checks what the program learns from the system about processes and cores: the state and start
 * time in a stat line, the nice value behind a priority word, and the share of cores for one
 * render. Core counts are compared with the affinity mask of the machine at hand. Priority is
 * changed only in a forked child and the mask is put back, so later tests run under the conditions
 * they started with.
 */
#include "platform/process_status.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "platform/process.h"

using namespace veltrane::platform;

TEST(ProcessStatus, FieldsAreCountedAfterTheLastParenthesis) {
  struct Case {
    const char* line;
    bool parses;
    char state;
    std::uint64_t start_time;
  };
  // The name may hold spaces and parentheses, so fields count from the last closing one: in the
  // second line the name is a) b) (c and the state is Z. State is field 3 and start time field 22,
  // thus the 20th word after the name; nothing needs to follow it.
  const Case cases[] = {
      {"42 (worker) S 1 42 42 0 -1 4194560 100 0 0 0 5 3 0 0 20 0 1 0 987654 1000 100 18446744073709551615\n", true,
       'S', 987654},
      {"42 (a) b) (c) Z 1 42 42 0 -1 4194560 100 0 0 0 5 3 0 0 20 0 1 0 77 0 0", true, 'Z', 77},
      {"42 (x) R 1 42 42 0 -1 4194560 100 0 0 0 5 3 0 0 20 0 1 0 18446744073709551615", true, 'R',
       18446744073709551615ull},
      {"42 (x) R 1 42 42 0 -1 4194560 100 0 0 0 5 3 0 0 20 0 1 0", false, 0, 0},      // field 22 missing
      {"42 (x) R 1 42 42 0 -1 4194560 100 0 0 0 5 3 0 0 20 0 1 0 12x", false, 0, 0},  // not a number
      {"42 (x) RS 1 42 42 0 -1 4194560 100 0 0 0 5 3 0 0 20 0 1 0 12", false, 0, 0},  // state not one letter
      {"42 x R 1 42 42 0 -1 4194560 100 0 0 0 5 3 0 0 20 0 1 0 12", false, 0, 0},     // no name
      {"", false, 0, 0},
  };
  for (const auto& c : cases) {
    const auto status = parse_process_stat(c.line);
    ASSERT_EQ(status.has_value(), c.parses) << c.line;
    if (!status) continue;
    EXPECT_EQ(status->state, c.state) << c.line;
    EXPECT_EQ(status->start_time, c.start_time) << c.line;
  }
}

TEST(ProcessStatus, OwnProcessIsFoundAndImpossibleIdsAreMissing) {
  ProcessStatus status;
  ASSERT_EQ(read_process_status(static_cast<std::uint64_t>(::getpid()), status), ProcessLookup::found);
  EXPECT_EQ(status.state, 'R');
  EXPECT_EQ(current_process_start_time(), status.start_time);
  EXPECT_GT(status.start_time, 0u);
  EXPECT_EQ(read_process_status(0, status), ProcessLookup::no_such_process);
  // Too large for a process id, and cut to 32 bits it would turn into 0.
  EXPECT_EQ(read_process_status(1ull << 40, status), ProcessLookup::no_such_process);
}

TEST(ProcessPriority, WordsBecomeNiceValues) {
  if (::getpriority(PRIO_PROCESS, 0) > 10) GTEST_SKIP() << "the tests already run below the priorities checked";
  // In a child, since a lowered priority cannot be raised again without privilege.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // Leaves through _exit so that the child does not run the test program's exit handlers; codes 1,
  // 2 and 4 tell which step failed.
  if (child == 0) {
    set_process_priority(ProcessPriority::below_normal);
    if (::getpriority(PRIO_PROCESS, 0) != 10) ::_exit(1);
    set_process_priority(ProcessPriority::idle);
    if (::getpriority(PRIO_PROCESS, 0) != 19) ::_exit(2);
    // Raising it needs a privilege an ordinary user lacks: refused or granted, never a crash.
    set_process_priority(ProcessPriority::above_normal);
    const int raised = ::getpriority(PRIO_PROCESS, 0);
    ::_exit(raised == 19 || raised == -5 ? 0 : 4);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Decoders spread over the cores the affinity mask leaves, split among the
// renders running side by side; a thread narrowed to one core sees one.
TEST(ProcessCores, AffinityAndSideBySideRendersSizeTheShare) {
  cpu_set_t mask;
  CPU_ZERO(&mask);
  ASSERT_EQ(sched_getaffinity(0, sizeof(mask), &mask), 0);
  const unsigned allowed = static_cast<unsigned>(CPU_COUNT(&mask));
  EXPECT_EQ(usable_cores(), allowed);
  EXPECT_EQ(core_share(), allowed);
  {
    const CoreShare first;
    EXPECT_EQ(core_share(), allowed);
    const CoreShare second;
    const CoreShare third;
    // With 8 cores, three live shares get 2 each; with 2 cores the division gives 0 and the floor
    // of 1 applies. A single live share changes nothing, and leaving the block gives the cores
    // back.
    EXPECT_EQ(core_share(), std::max(1u, allowed / 3));
  }
  EXPECT_EQ(core_share(), allowed);

  // Core 0 may lie outside the allowed set.
  int first_allowed = 0;
  while (!CPU_ISSET(first_allowed, &mask)) ++first_allowed;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first_allowed, &one);
  ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
  // Read while narrowed, compared only after the mask is restored.
  const unsigned narrowed = usable_cores();
  const unsigned narrowed_share = core_share();
  ASSERT_EQ(sched_setaffinity(0, sizeof(mask), &mask), 0);
  EXPECT_EQ(narrowed, 1u);
  EXPECT_EQ(narrowed_share, 1u);
}
