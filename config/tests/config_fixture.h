#pragma once
// A profile directory of its own for each test and the configuration loaded
// from it; the process-wide configuration is unloaded again afterwards.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "config/ZnSMBConfig.h"
#include "config/tests/config_test_util.h"

class ConfigFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/qlnconfigXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    profile_ = dir_ + "/current.prf";
    unsetenv("QUORLE_DIR");
    unsetenv("QUORLEARCH");
    ZnSMBConfig::checkuserprinterclash = 1;
  }

  void TearDown() override {
    ZnSMBConfig::Uninitialise();
    std::string command = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
  }

  void WriteProfile(const std::string& text) {
    std::ofstream out(profile_, std::ios::binary | std::ios::trunc);
    out << text;
  }

  // Loads the profile text and the command line; the test fails when that
  // does not succeed.
  void Load(const std::string& text, const std::string& commandline = "") {
    WriteProfile(text);
    ASSERT_EQ(ZnSMBConfig::Initialise(U(profile_), U(commandline)), 1) << S(ZnSMBConfig::lasterror);
  }

  std::string Reason() const { return S(ZnSMBConfig::lasterror); }

  // The one-string lookup, or "<fail>" when it fails.
  std::string Str(const std::string& key) {
    ZnUniString value;
    if (!ZnSMBConfig::GetValue(U(key), value)) return "<fail>";
    return S(value);
  }

  std::vector<std::string> List(const std::string& key, int minItems = 0, int maxItems = 2147483647) {
    ZnDList<ZnUniString> values(10);
    if (!ZnSMBConfig::GetValue(U(key), values, minItems, maxItems)) return {"<fail>"};
    return V(values);
  }

  std::string dir_;
  std::string profile_;
};
