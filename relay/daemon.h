// The serving process: records, tokens, accounts, the API and its server,
// started in that order and stopped the other way round on SIGTERM.
#pragma once

#include "config.h"
#include "data_dir.h"

namespace kq::relay {

// Runs until SIGTERM or SIGINT; the process's exit status.
int serve(const Config& config, DataDir& dataDir);

}  // namespace kq::relay
