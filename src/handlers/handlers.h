// One handler per operation code; each works in place on the received record.
#pragma once

#include "ipc/ipc_msg.h"

void process_chown(ipc_msg& msg);
void process_chmod(ipc_msg& msg);
void process_mknod(ipc_msg& msg);
void process_stat(ipc_msg& msg);
void process_unlink(ipc_msg& msg);
void process_listxattr(ipc_msg& msg);
void process_getxattr(ipc_msg& msg);
void process_setxattr(ipc_msg& msg);
void process_removexattr(ipc_msg& msg);

// Reports a request dropped for want of memory.
void report_out_of_memory();
