/*
 * Starting the worker only logs that the update check is unavailable.
 */
#include "update/update.h"

#include "shell/not_available.h"

namespace tessaline {

void start_update_worker(Shell&, const DataDir&) { log_not_available("the update check"); }

}  // namespace tessaline
