// The program behind the program kinds' ELF seeds, built dynamic and static
// by the fuzz build: what it does does not matter, only its headers.
#include <stdio.h>

int main(void) {
  puts("seed");
  return 0;
}
