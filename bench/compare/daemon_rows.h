// The daemon's rows: a local daemon's call through zyn-proxy beside the
// same call made directly to the test hub and through haproxy.
#pragma once

#include "bench/compare/goals.h"
#include "bench/compare/runner.h"

namespace zyn::bench::compare {

// The daemon's rows of one transport: a local daemon's call through
// zyn-proxy (client -> 127.0.0.1:4096 in TCP -> the daemon's hub connection,
// TLS with `tls` -> Echo on the test hub) beside the same call made directly
// to the hub and through haproxy in TCP mode (with `tls` the client's TLS
// passes through it to the hub), in paired rounds. Server cpu is the hub's,
// hop cpu the daemon's or haproxy's.
void DaemonRows(const Runner& runner, bool tls, bool have_haproxy, Goals& goals);

}  // namespace zyn::bench::compare
