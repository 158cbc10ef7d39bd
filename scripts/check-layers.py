#!/usr/bin/env python3
"""Fails when a library includes a header of a layer above its own.

The layers and their order are ZYN_LAYERS of the top CMakeLists.txt, lowest
first. A file belongs to the layer whose folder is the longest prefix of its
path; an include "a/b/c.h" belongs to the layer the same way. Generated
headers are placed with the libraries that hold them: "*.pb.h" with proto,
"*.zyn.h" (service classes and stubs, which link the connection layer) just
above rpc/connection. Tests, benchmarks and fuzzers are not libraries and are
not checked.
"""
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
SOURCES = (".h", ".hpp", ".cc", ".cpp")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def read_layers():
    text = (ROOT / "CMakeLists.txt").read_text()
    block = re.search(r"set\(ZYN_LAYERS\s+(.*?)\)", text, re.S)
    if not block:
        sys.exit("check-layers: no ZYN_LAYERS in CMakeLists.txt")
    return [w for w in block.group(1).split() if not w.startswith("#")]


def layer_of(path, layers):
    best = None
    for layer in layers:
        if path == layer or path.startswith(layer + "/"):
            if best is None or len(layer) > len(best):
                best = layer
    return best


def rank_of_include(header, layers, rank):
    if header.endswith(".pb.h"):
        return rank["proto"], "proto (generated messages)"
    if header.endswith(".zyn.h"):
        return rank["rpc/connection"] + 0.5, "generated services (above rpc/connection)"
    layer = layer_of(header, layers)
    if layer is None:
        return None, None
    return rank[layer], layer


def main():
    layers = read_layers()
    rank = {layer: i for i, layer in enumerate(layers)}
    failures = []
    for layer in layers:
        folder = ROOT / layer
        if not folder.is_dir():
            continue
        for path in sorted(folder.rglob("*")):
            if path.suffix not in SOURCES or not path.is_file():
                continue
            relative = path.relative_to(ROOT).as_posix()
            own = layer_of(relative, layers)
            for number, line in enumerate(path.read_text(errors="replace").splitlines(), 1):
                match = INCLUDE.match(line)
                if not match:
                    continue
                target, name = rank_of_include(match.group(1), layers, rank)
                if target is not None and target > rank[own]:
                    failures.append(f"{relative}:{number}: {own} includes \"{match.group(1)}\" of {name}, a layer above it")
    for failure in failures:
        print(failure)
    if failures:
        print(f"check-layers: {len(failures)} include(s) reach a layer above their own", file=sys.stderr)
        return 1
    print(f"check-layers: {len(layers)} layers, every include points down")
    return 0


if __name__ == "__main__":
    sys.exit(main())
