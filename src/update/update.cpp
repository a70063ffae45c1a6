#include "update/update.h"

#include "app/not_available.h"

namespace tessaline {

void start_update_worker(const AppHandle&) { log_not_available("the update check"); }

}  // namespace tessaline
