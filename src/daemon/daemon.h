// The daemon's life cycle: start-up and the receive loop; its ends and the
// IPC objects it serves have headers of their own, included here.
#pragma once

#include "daemon/channels.h"
#include "daemon/shutdown.h"
#include "settings/settings.h"

// The whole daemon: start-up, then the receive loop. Returns the exit status
// when it does not end the process itself.
int daemon_main(int argc, char** argv);

