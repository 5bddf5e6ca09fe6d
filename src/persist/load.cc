#include <stdio.h>
#include <stdlib.h>

#include "db/db.h"
#include "handlers/handlers.h"
#include "persist/persist.h"

load_status load_database_from(FILE* in) {
  for (;;) {
    unsigned long long dev, ino, mode, uid, gid, nlink, rdev;
    int n = fscanf(in, "dev=%llx,ino=%llu,mode=%llo,uid=%llu,gid=%llu,nlink=%llu,rdev=%llu\n",
                   &dev, &ino, &mode, &uid, &gid, &nlink, &rdev);
    if (n == EOF) return load_status::end_of_input;
    if (n == 0) return load_status::quiet_stop;
    if (n != 7) return load_status::failed;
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
      return load_status::failed;
    }
  }
}

void load_database() {
  if (load_database_from(stdin) == load_status::failed) {
    fputs("Database load failed\n", stderr);
    exit(1);
  }
}
