// The library's rows: the raw floors, our RPC directly beside gRPC, our
// forwarding hop beside haproxy, and the memory of idle streams (the
// runner's header comment describes each case).
#pragma once

#include <map>
#include <string>
#include <vector>

#include "bench/compare/figures.h"
#include "bench/compare/goals.h"
#include "bench/compare/raw_floor.h"
#include "bench/compare/runner.h"

namespace zyn::bench::compare {

// The raw floors' rounds by transport (true: TLS) and case: 64 B, 1 KiB,
// bulk, then the 64 B and 1 KiB ping-pongs handed across threads.
using RawFloors = std::map<bool, std::vector<std::vector<Figures>>>;

// Measures and prints the raw floors (TLS ones with `raw_tls` only).
RawFloors RawRows(const Runner& runner, const RawTls* raw_tls);

// Measures and prints the direct, forwarded and memory sets the options
// ask for over one transport; the gRPC rows with `grpc_peer`.
void LibraryRows(const Runner& runner, bool tls, RawFloors& raw, const std::string& grpc_peer, bool have_haproxy,
                 Goals& goals);

}  // namespace zyn::bench::compare
