// SPDX-License-Identifier: GPL-2.0-or-later
/* Stands in for a set-user-ID program: says whose rights it runs with. */
#include <stdio.h>
#include <unistd.h>

int main(void) {
  printf("uid %d euid %d\n", (int)getuid(), (int)geteuid());
  return 0;
}
