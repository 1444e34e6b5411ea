// A TCP port on 127.0.0.1 that nobody listens on right now, for tests and
// benchmarks that start a server of their own.
#pragma once

namespace quillon::netx {

// 0 when the system gives none.
int FreeLoopbackPort();

}  // namespace quillon::netx
