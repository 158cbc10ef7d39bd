#!/usr/bin/env bash
# Builds the static Open vSwitch library (the unixctl server and client, its
# JSON values and poll loop) and a matching ovs-appctl from Debian's
# openvswitch-source package, once: a finished build in OVS_DIR is kept.
#
#   OVS_DIR  where to build (default build/openvswitch)
# The result: OVS_DIR/src (headers, config.h, lib/.libs/libopenvswitch.a,
# utilities/ovs-appctl) and OVS_DIR/.done naming the source tarball it came from.
set -euo pipefail
cd "$(dirname "$0")/.."

OVS_DIR="${OVS_DIR:-build/openvswitch}"
TARBALL=/usr/src/openvswitch/openvswitch.tar.gz
stamp="$(sha256sum "$TARBALL" | cut -d' ' -f1)"
if [ -f "$OVS_DIR/.done" ] && [ "$(cat "$OVS_DIR/.done")" = "$stamp" ]; then
  exit 0
fi

echo "== Building the Open vSwitch library into $OVS_DIR (once; about 35 s on 4 cores, quiet meanwhile)"
rm -rf "$OVS_DIR"
mkdir -p "$OVS_DIR"
tar -xzf "$TARBALL" -C "$OVS_DIR"
mv "$OVS_DIR/openvswitch" "$OVS_DIR/src"
cd "$OVS_DIR/src"
# The generators of the built headers are Python scripts; use the system's.
PYTHON3=/usr/bin/python3 ./configure --disable-ssl --disable-libcapng --disable-afxdp \
  --disable-shared --enable-static --with-pic >configure.log 2>&1 ||
  { tail -40 configure.log; exit 1; }
jobs="${JOBS:-$(nproc)}"
# The generated headers (odp-netlink.h, the IDL headers, …) first, then the
# library and the client.
built="$(make -s -f Makefile -f - print-built-sources <<<'print-built-sources: ; @echo $(BUILT_SOURCES)')"
# shellcheck disable=SC2086
make -j"$jobs" $built >make.log 2>&1 || { tail -40 make.log; exit 1; }
make -j"$jobs" lib/libopenvswitch.la utilities/ovs-appctl >>make.log 2>&1 || { tail -40 make.log; exit 1; }
cd - >/dev/null
echo "$stamp" >"$OVS_DIR/.done"
