// SPDX-License-Identifier: GPL-2.0-or-later
// Which execs only ask the loader for a program's libraries: those are
// started without the library, so a false yes takes the library from a
// program that runs (`dpkg --list`), and a false no lists the library.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "preload/env_merge.h"

namespace {

bool lists(const char* path, std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  return tw_loader_lists(path, argv.data());
}

TEST(listing_request, loader_with_list_option) {
  const char* ld = "/lib64/ld-linux-x86-64.so.2";
  struct {
    const char* path;
    std::vector<std::string> argv;
    bool want;
  } cases[] = {
      {ld, {ld, "--list", "/bin/true"}, true},
      {"ld-linux-x86-64.so.2", {"ld", "--list", "/bin/true"}, true},
      {"/lib/x86_64-linux-gnu/ld-2.31.so", {"ld", "--list", "/bin/true"}, true},
      {ld, {ld, "--library-path", "/x", "--list", "/bin/true"}, true},
      {ld, {ld, "--inhibit-cache", "--list", "/bin/true"}, true},
      // --list as an option's value, or as the program's own argument.
      {ld, {ld, "--library-path", "--list", "/bin/true"}, false},
      {ld, {ld, "--argv0", "--list", "/bin/true"}, false},
      {ld, {ld, "/bin/true", "--list"}, false},
      {ld, {ld, "--", "--list"}, false},
      {ld, {ld, "--verify", "/bin/true"}, false},
      {ld, {ld}, false},
      // Programs that are not the loader run, whatever their arguments.
      {"/usr/bin/dpkg", {"dpkg", "--list"}, false},
      {"/usr/bin/ldd", {"ldd", "--list"}, false},
      {"/usr/bin/ld", {"ld", "--list"}, false},
      {"/lib/ld-musl-x86_64.so.1", {"ld", "--list", "/bin/true"}, false},
      {nullptr, {"x", "--list"}, false},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& a : c.argv) joined += " " + a;
    EXPECT_EQ(lists(c.path, c.argv), c.want) << (c.path ? c.path : "(no path)") << ":" << joined;
  }
}

TEST(listing_request, trace_variable_with_any_value) {
  struct {
    std::vector<std::string> env;
    bool want;
  } cases[] = {
      {{"LD_TRACE_LOADED_OBJECTS=1"}, true},
      {{"PATH=/bin", "LD_TRACE_LOADED_OBJECTS="}, true},
      {{"LD_TRACE_LOADED_OBJECTS"}, false},
      {{"LD_TRACE_LOADED_OBJECTSX=1", "XLD_TRACE_LOADED_OBJECTS=1"}, false},
      {{"LD_TRACE_PRELINKING=1"}, false},
      {{}, false},
  };
  for (auto& c : cases) {
    std::vector<char*> envp;
    for (auto& e : c.env) envp.push_back(e.data());
    envp.push_back(nullptr);
    EXPECT_EQ(tw_env_lists(envp.data()), c.want) << (c.env.empty() ? "" : c.env.back());
  }
  EXPECT_FALSE(tw_env_lists(nullptr));
}

}  // namespace
