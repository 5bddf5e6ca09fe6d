// SPDX-License-Identifier: GPL-2.0-or-later
// tarnd: the daemon, started by hand or by a wrapper that names it.
#include "daemon/daemon.h"

int main(int argc, char** argv) { return daemon_main(argc, argv); }
