// The bus client library: bus socket lookup, publishing, subscription and
// the pid-file single-instance lock.
#pragma once

#include "vorla-utils/bus_config.h"
#include "vorla-utils/pid_lock.h"
#include "vorla-utils/vorla_client.h"
