// The daemon's tests: tests/proxy/proxy_child.h (ProxyRoot, ProxyProcess,
// Appctl), with the test program moved into a network namespace of its own
// before main, so that the daemons it starts hold the fixed ports (4096,
// 9004, 4098 ...) without meeting other test runs on the machine.
#pragma once

#include "tests/proxy/proxy_child.h"

namespace zyn::proxy::testing {

// Every program that runs the daemon enters its namespace before main.
inline const bool kInOwnNetworkNamespace = EnterOwnNetworkNamespace();

}  // namespace zyn::proxy::testing
