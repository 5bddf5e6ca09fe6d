#include <stdio.h>
#include <stdlib.h>

#include "db/db.h"
#include "handlers/handlers.h"
#include "persist/persist.h"

void load_database() {
  for (;;) {
    unsigned long long dev, ino, mode, uid, gid, nlink, rdev;
    int n = fscanf(stdin, "dev=%llx,ino=%llu,mode=%llo,uid=%llu,gid=%llu,nlink=%llu,rdev=%llu\n",
                   &dev, &ino, &mode, &uid, &gid, &nlink, &rdev);
    if (n == EOF || n == 0) return;
    if (n != 7) {
      fputs("Database load failed\n", stderr);
      exit(1);
    }
    stat_rec st;
    st.dev = dev;
    st.ino = ino;
    st.rdev = rdev;
    st.mode = static_cast<uint32_t>(mode);
    st.uid = static_cast<uint32_t>(uid);
    st.gid = static_cast<uint32_t>(gid);
    st.nlink = static_cast<uint32_t>(nlink);
    if (!db_insert(st, 0)) {
      // A database that does not fit is not loaded in part.
      report_out_of_memory();
      fputs("Database load failed\n", stderr);
      exit(1);
    }
  }
}
