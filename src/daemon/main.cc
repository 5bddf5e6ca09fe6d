/*
 * Hands the command line to daemon_main; its return value becomes the exit status.
 */
#include "daemon/daemon.h"

int main(int argc, char** argv) { return daemon_main(argc, argv); }
