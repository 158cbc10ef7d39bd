// The daemon's rows: a local daemon's call through zyn-proxy beside the
// same call made directly to the test hub and through haproxy, and the
// scale rows: many local clients, each on a connection of its own, through
// zyn-proxy beside the same clients through haproxy.
#pragma once

#include "bench/compare/goals.h"
#include "bench/compare/runner.h"

namespace zyn::bench::compare {

// The daemon's sets of one transport, those the options ask for:
//
// daemon: a local daemon's call through zyn-proxy (client -> 127.0.0.1:4096
// in TCP -> the daemon's hub connection, TLS with `tls` -> Echo on the test
// hub) beside the same call made directly to the hub and through haproxy in
// TCP mode (with `tls` the client's TLS passes through it to the hub).
// Server cpu is the hub's, hop cpu the daemon's or haproxy's.
//
// scale (over the run's last transport only, TLS unless --no-tls): N local
// clients (the options' counts) in one client process, each on a
// connection of its own, making back-to-back 64 B calls, through zyn-proxy
// and through haproxy (one thread, plain TCP from the clients, starting TLS
// to the hub itself: the daemon's legs); per N the aggregate rate, p50/p99,
// the hop's cpu per call and its resident memory per client connection.
// Then the options' idle count of clients connected and idle beside one
// calling client.
//
// Every case runs in paired rounds. With a baseline daemon, round i runs
// every case against this build's daemon, then against the baseline's
// (each on a rig of its own, started for the round: the daemon binds fixed
// ports); the baseline's zyn-proxy rows follow this build's with the paired
// ratio (this build / the baseline) and its spread.
void DaemonRows(const Runner& runner, bool tls, bool have_haproxy, Goals& goals);

}  // namespace zyn::bench::compare
