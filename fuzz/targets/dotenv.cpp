// The player's ".env" reader.
#include "fuzz/fuzz_target.h"
#include "player/cmd/server/dotenv.h"

QUILLON_FUZZ_TARGET(dotenv) { (void)quillon::player::ParseDotEnv(data); }
