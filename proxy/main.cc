// zyn-proxy: the per-node proxy daemon. See proxy/zyn_proxy.h.
#include "proxy/zyn_proxy.h"

int main(int argc, char** argv) { return zyn::ZynProxy::Main(argc, argv); }
