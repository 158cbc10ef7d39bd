#!/usr/bin/env python3
"""Fails when a library reaches a layer above its own.

The layers and their order are ZYN_LAYERS of the top CMakeLists.txt, lowest
first; layers named in ZYN_LAYERS_TO_COME have no folder yet. Two things are
checked:

- includes: a file belongs to the layer whose folder is the longest prefix of
  its path; an include "a/b/c.h" belongs to the layer the same way. Generated
  headers are placed with the libraries that hold them: "*.pb.h" with proto,
  "*.zyn.h" (service classes and stubs, which link the connection layer) just
  above rpc/connection;
- links: every zyn_* target a layer's CMakeLists.txt files link must be
  defined by the same or a lower layer (proto's zyn_proto_*_services
  libraries count as generated services, like their headers).

Tests, benchmarks and fuzzers are not libraries and are not checked.
"""
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
SOURCES = (".h", ".hpp", ".cc", ".cpp")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
# The CMake commands that define targets or link them; the first argument is
# the target.
CMAKE_CALL = re.compile(r"\b(zyn_library|zyn_proto_library|add_library|add_executable|target_link_libraries)\s*\(([^)]*)\)",
                        re.S)
TARGET = re.compile(r"^zyn_\w+$")
GENERATED_SERVICES = "generated services (above rpc/connection)"


def cmake_text(path):
    """The file without its comments."""
    return "\n".join(line.split("#", 1)[0] for line in path.read_text().splitlines())


def read_list(text, name):
    block = re.search(r"set\(" + name + r"\s+(.*?)\)", text, re.S)
    return block.group(1).split() if block else None


def read_layers():
    text = cmake_text(ROOT / "CMakeLists.txt")
    layers = read_list(text, "ZYN_LAYERS")
    if not layers:
        sys.exit("check-layers: no ZYN_LAYERS in CMakeLists.txt")
    return layers, set(read_list(text, "ZYN_LAYERS_TO_COME") or [])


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
        return rank["rpc/connection"] + 0.5, GENERATED_SERVICES
    layer = layer_of(header, layers)
    if layer is None:
        return None, None
    return rank[layer], layer


def library_files(layer, layers):
    """The files of `layer`, without those of layers nested in its folder."""
    folder = ROOT / layer
    if not folder.is_dir():
        return []
    files = []
    for path in sorted(folder.rglob("*")):
        if path.is_file() and layer_of(path.relative_to(ROOT).as_posix(), layers) == layer:
            files.append(path)
    return files


def check_includes(layers, rank, files):
    failures = []
    for layer in layers:
        for path in files[layer]:
            if path.suffix not in SOURCES:
                continue
            relative = path.relative_to(ROOT).as_posix()
            for number, line in enumerate(path.read_text(errors="replace").splitlines(), 1):
                match = INCLUDE.match(line)
                if not match:
                    continue
                target, name = rank_of_include(match.group(1), layers, rank)
                if target is not None and target > rank[layer]:
                    failures.append(f"{relative}:{number}: {layer} includes \"{match.group(1)}\" of {name}, a layer above it")
    return failures


def check_links(layers, rank, files):
    calls = []  # (layer, file, command, arguments)
    for layer in layers:
        for path in files[layer]:
            if path.name != "CMakeLists.txt":
                continue
            for match in CMAKE_CALL.finditer(cmake_text(path)):
                calls.append((layer, path.relative_to(ROOT).as_posix(), match.group(1), match.group(2).split()))
    # Where each target is defined, and at which rank.
    defined = {}
    for layer, _, command, args in calls:
        if command == "target_link_libraries" or not args:
            continue
        defined[args[0]] = (rank[layer], layer)
        if command == "zyn_proto_library" and "SERVICES" in args:
            defined[args[0] + "_services"] = (rank["rpc/connection"] + 0.5, GENERATED_SERVICES)
    failures = []
    for layer, relative, command, args in calls:
        if not args:
            continue
        own_rank, _ = defined.get(args[0], (rank[layer], layer))
        for dep in args[1:]:
            if not TARGET.match(dep) or dep == args[0] or dep not in defined:
                continue
            dep_rank, dep_layer = defined[dep]
            if dep_rank > own_rank:
                failures.append(f"{relative}: {args[0]} links {dep} of {dep_layer}, a layer above it")
    return failures


def main():
    layers, to_come = read_layers()
    rank = {layer: i for i, layer in enumerate(layers)}
    for layer in layers:
        if layer not in to_come and not (ROOT / layer / "CMakeLists.txt").is_file():
            print(f"check-layers: layer {layer} has no CMakeLists.txt", file=sys.stderr)
            return 1
    files = {layer: library_files(layer, layers) for layer in layers}
    failures = check_includes(layers, rank, files) + check_links(layers, rank, files)
    for failure in failures:
        print(failure)
    if failures:
        print(f"check-layers: {len(failures)} include(s) or link(s) reach a layer above their own", file=sys.stderr)
        return 1
    built = len(layers) - len(to_come)
    print(f"check-layers: {built} layers (and {len(to_come)} to come), every include and link points down")
    return 0


if __name__ == "__main__":
    sys.exit(main())
