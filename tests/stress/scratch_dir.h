// A temporary directory of the test's own, removed with everything in it.
#pragma once

#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

struct scratch_dir {
  std::string path;
  scratch_dir() {
    const char* tmp = getenv("TMPDIR");
    std::string t = std::string(tmp && *tmp ? tmp : "/tmp") + "/tarn-stress.XXXXXX";
    if (mkdtemp(t.data())) path = t;
  }
  ~scratch_dir() {
    if (!path.empty())
      nftw(
          path.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return remove(p), 0; }, 16,
          FTW_DEPTH | FTW_PHYS);
  }
  std::string operator/(const std::string& name) const { return path + "/" + name; }
};
