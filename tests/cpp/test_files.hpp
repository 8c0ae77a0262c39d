#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>

// Writes `text` to a file in the temporary folder and returns its path. The
// name holds the process id and the running test's name, so tests that ctest
// runs in parallel (each in its own process) never share a file.
inline std::string WriteTestFile(const std::string& name, const std::string& text) {
  const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info();
  std::string stem = std::to_string(::getpid()) + "_";
  if (info != nullptr) stem += std::string(info->test_suite_name()) + "_" + info->name() + "_";
  for (char& c : stem) {
    if (c == '/') c = '_';  // parameterised tests' names hold '/'
  }
  const std::string path = testing::TempDir() + stem + name;
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  return path;
}
