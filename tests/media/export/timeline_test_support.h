#pragma once
// The fixture of the output-timeline tests: a scratch folder for clips whose
// "appdata" sub-folder holds the index caches of one test.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "tests/support/test_files.h"

namespace veltrane::test {

class TimelineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(folder_ / "appdata");
    ::setenv("LOCALAPPDATA", (folder_ / "appdata").c_str(), 1);
  }
  void TearDown() override { ::unsetenv("LOCALAPPDATA"); }

  ScratchFolder folder_;
};

}  // namespace veltrane::test
