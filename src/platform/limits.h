// The process's limits as the layer reads them: each is read here alone.
#pragma once

#include <sys/resource.h>

// The process's limit on open files (its soft limit): RLIM_INFINITY where it
// has none, 0 where it cannot be read.
rlim_t open_files_limit();
