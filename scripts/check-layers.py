#!/usr/bin/env python3
"""Fails when a library reaches a layer above its own.

    check-layers.py [--root DIR]   check the tree (default: this script's)
    check-layers.py --graph        also print the include graph by folder
    check-layers.py --self-test    run the check on small trees with each
                                   fault injected, and on a clean one

The layers and their order are ZYN_LAYERS of the top CMakeLists.txt, lowest
first; layers named in ZYN_LAYERS_TO_COME have no folder yet. Checked:

- folders: every folder that holds C++ sources is a layer, or lies inside a
  layer that has no layers nested in it (proxy/mpa/util/ is part of
  proxy/mpa; a folder beside proxy/mpa/ inside proxy/ that is not a layer
  would belong to none). Tests, benchmarks and fuzzers (tests/, bench/,
  fuzz/) are not libraries and are not placed.
- include form, in every C++ file of the tree: a project header is included
  with quotes and by its path from the top ("rpc/wire/status.h"), never in
  angle brackets and never through "..".
- includes: a file belongs to the layer whose folder is the longest prefix of
  its path; an include "a/b/c.h" belongs to the layer the same way. Generated
  headers are placed with the libraries that hold them: "*.pb.h" with proto,
  "*.zyn.h" (service classes and stubs, which link the connection layer) just
  above rpc/connection.
- folders' order: each top folder (platform/, rpc/, ...) sits where its
  layers sit on average, and no include reaches from one top folder up into
  a higher one, except the two in ALLOWED_UP.
- links: every zyn_* target a layer's CMakeLists.txt files link must be
  defined by the same or a lower layer (proto's zyn_proto_*_services
  libraries count as generated services, like their headers). A link list
  may name a variable only where the layer's own CMake files set it to plain
  names; anything else would hide what it links.

Tests, benchmarks and fuzzers are held to the include form only.
"""
import argparse
import os
import pathlib
import re
import subprocess
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parent.parent
SOURCES = (".h", ".hpp", ".cc", ".cpp")
# Top folders that hold no library: they are not placed in layers.
NOT_LIBRARIES = ("tests", "bench", "fuzz")
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')
# The CMake commands that define targets or link them; the first argument is
# the target.
CMAKE_CALL = re.compile(
    r"\b(zyn_library|zyn_proto_library|add_library|add_executable|target_link_libraries)\s*\(([^)]*)\)", re.S)
CMAKE_SET = re.compile(r"\bset\s*\(\s*(\w+)\s+([^)]*)\)", re.S)
CMAKE_KEYWORDS = {"SOURCES", "DEPS", "PRIVATE_DEPS", "PROTOS", "SERVICES", "ROOT", "PUBLIC", "PRIVATE", "INTERFACE"}
# The arguments after these keywords are link lists.
LINK_KEYWORDS = {"DEPS", "PRIVATE_DEPS"}
VARIABLE = re.compile(r"\$\{(\w*)\}")
TARGET = re.compile(r"^zyn_\w+$")
GENERATED_SERVICES = "generated services (above rpc/connection)"

# Includes from a layer up into a higher top folder that the layering allows,
# (layer, folder or layer reached) -> why.
ALLOWED_UP = {
    ("logging", "platform/root"):
    "logging start-up reads its dictionaries and settings at fixed paths under ZYN_ROOT; "
    "platform/root is the one layer below logging",
    ("rpc/crl", "services"):
    "the revocation manager keeps its verdicts in the configuration database and runs on a provider's loop",
}


def cmake_text(path):
    """The file without its comments."""
    return "\n".join(line.split("#", 1)[0] for line in path.read_text().splitlines())


def read_list(text, name):
    block = re.search(r"set\(" + name + r"\s+(.*?)\)", text, re.S)
    return block.group(1).split() if block else None


def read_layers(root):
    text = cmake_text(root / "CMakeLists.txt")
    layers = read_list(text, "ZYN_LAYERS")
    if not layers:
        return None, None
    return layers, set(read_list(text, "ZYN_LAYERS_TO_COME") or [])


def layer_of(path, layers):
    best = None
    for layer in layers:
        if path == layer or path.startswith(layer + "/"):
            if best is None or len(layer) > len(best):
                best = layer
    return best


def top_folder(layer):
    return layer.split("/", 1)[0]


def is_within(path, prefix):
    return path == prefix or path.startswith(prefix + "/")


def walk(root):
    """The files of the tree, without hidden folders and build trees."""
    for folder, folders, files in os.walk(root):
        at_top = pathlib.Path(folder) == root
        folders[:] = sorted(f for f in folders if not f.startswith(".") and not (at_top and f.startswith("build")))
        for name in sorted(files):
            yield pathlib.Path(folder) / name


class Tree:
    """The source files of a tree and where they belong."""

    def __init__(self, root, layers):
        self.root = root
        self.layers = layers
        self.rank = {layer: i for i, layer in enumerate(layers)}
        self.files = {layer: [] for layer in layers}  # by layer, libraries only
        self.sources = []  # every C++ file, tests included
        self.unplaced = {}  # folder -> why it belongs to no layer
        nested = {layer for layer in layers if any(o != layer and is_within(o, layer) for o in layers)}
        for path in walk(root):
            relative = path.relative_to(root)
            parts = relative.parts
            if path.suffix in SOURCES:
                self.sources.append(path)
            if parts[0] in NOT_LIBRARIES or len(parts) == 1:
                continue
            folder = relative.parent.as_posix()
            layer = layer_of(folder, layers)
            if path.suffix in SOURCES:
                if layer is None:
                    self.unplaced[folder] = "neither a layer nor inside one"
                    continue
                if folder != layer and layer in nested:
                    self.unplaced[folder] = (f"inside {layer}, which holds layers of its own, "
                                             f"but not a layer itself")
                    continue
            if layer is not None:
                self.files[layer].append(path)
        # Each top folder sits where its layers sit on average.
        by_top = {}
        for layer in layers:
            by_top.setdefault(top_folder(layer), []).append(self.rank[layer])
        self.top_rank = {top: sum(ranks) / len(ranks) for top, ranks in by_top.items()}
        # Generated headers are included by their path below proto/.
        proto = root / "proto"
        self.project_tops = set(by_top)
        if proto.is_dir():
            self.project_tops |= {p.relative_to(proto).parts[0] for p in proto.rglob("*.proto")}

    def relative(self, path):
        return path.relative_to(self.root).as_posix()

    def rank_of_include(self, header):
        if header.endswith(".pb.h"):
            return self.rank.get("proto", -1), "proto"
        if header.endswith(".zyn.h"):
            return self.rank.get("rpc/connection", -1) + 0.5, GENERATED_SERVICES
        layer = layer_of(header, self.layers)
        if layer is None:
            return None, None
        return self.rank[layer], layer


def includes_of(path):
    for number, line in enumerate(path.read_text(errors="replace").splitlines(), 1):
        match = INCLUDE.match(line)
        if match:
            yield number, match.group(1), match.group(2)


def check_folders(tree):
    return [f"{folder}/: a source folder {why}; add it to ZYN_LAYERS or move its files into a layer"
            for folder, why in sorted(tree.unplaced.items())]


def check_include_form(tree):
    failures = []
    for path in tree.sources:
        for number, quote, header in includes_of(path):
            where = f"{tree.relative(path)}:{number}"
            if ".." in header.split("/"):
                failures.append(f"{where}: includes \"{header}\" through \"..\"; name it by its path from the top")
            elif quote == "<" and "/" in header and header.split("/", 1)[0] in tree.project_tops:
                failures.append(f"{where}: includes the project header <{header}> in angle brackets; use quotes")
    return failures


def include_graph(tree):
    """{(from layer, to layer or generated kind): [(file:line, header)]}"""
    graph = {}
    for layer in tree.layers:
        for path in tree.files[layer]:
            if path.suffix not in SOURCES:
                continue
            for number, _, header in includes_of(path):
                _, name = tree.rank_of_include(header)
                if name is not None and name != layer:
                    graph.setdefault((layer, name), []).append((f"{tree.relative(path)}:{number}", header))
    return graph


def upward_between_folders(tree, source, target):
    """True when an include from layer `source` of `target` reaches up from
    its top folder into a higher one."""
    if target not in tree.rank:
        return False
    source_top, target_top = top_folder(source), top_folder(target)
    return source_top != target_top and tree.top_rank[target_top] > tree.top_rank[source_top]


def allowed_up(source, target):
    for (allowed_source, allowed_target), why in ALLOWED_UP.items():
        if source == allowed_source and is_within(target, allowed_target):
            return why
    return None


def check_includes(tree, graph):
    failures = []
    for (layer, name), uses in sorted(graph.items(), key=lambda item: (tree.rank[item[0][0]], item[0][1])):
        target, _ = tree.rank_of_include(uses[0][1])
        if target > tree.rank[layer]:
            for where, header in uses:
                failures.append(f"{where}: {layer} includes \"{header}\" of {name}, a layer above it")
        elif upward_between_folders(tree, layer, name) and not allowed_up(layer, name):
            for where, header in uses:
                failures.append(f"{where}: {layer} includes \"{header}\" of {name}, up from "
                                f"{top_folder(layer)}/ into the higher folder {top_folder(name)}/")
    return failures


def link_lists(command, args):
    """The names a call links."""
    if command == "target_link_libraries":
        return [arg for arg in args[1:] if arg not in CMAKE_KEYWORDS]
    if command not in ("zyn_library", "zyn_proto_library"):
        return []
    names, linking = [], False
    for arg in args[1:]:
        if arg in CMAKE_KEYWORDS:
            linking = arg in LINK_KEYWORDS
        elif linking:
            names.append(arg)
    return names


def check_links(tree):
    calls = []  # (layer, file, command, arguments, linked names)
    failures = []
    for layer in tree.layers:
        texts = [(path, cmake_text(path)) for path in tree.files[layer] if path.name == "CMakeLists.txt"]
        variables = {}
        for _, text in texts:
            for match in CMAKE_SET.finditer(text):
                variables[match.group(1)] = match.group(2).split()
        for path, text in texts:
            relative = tree.relative(path)
            for match in CMAKE_CALL.finditer(text):
                args = match.group(2).split()
                if not args:
                    continue
                linked = []
                for name in link_lists(match.group(1), args):
                    if not VARIABLE.search(name):
                        linked.append(name)
                        continue
                    whole = VARIABLE.fullmatch(name)
                    values = variables.get(whole.group(1)) if whole else None
                    if values is None or any("$" in value for value in values):
                        failures.append(f"{relative}: {args[0]} links through {name}, which the layer's CMake "
                                        f"files do not set to plain names; name the targets")
                        continue
                    linked.extend(values)
                calls.append((layer, relative, match.group(1), args, linked))
    # Where each target is defined, and at which rank.
    defined = {}
    for layer, _, command, args, _ in calls:
        if command == "target_link_libraries":
            continue
        defined[args[0]] = (tree.rank[layer], layer)
        if command == "zyn_proto_library" and "SERVICES" in args:
            defined[args[0] + "_services"] = (tree.rank.get("rpc/connection", -1) + 0.5, GENERATED_SERVICES)
    for layer, relative, command, args, linked in calls:
        own_rank, _ = defined.get(args[0], (tree.rank[layer], layer))
        for dep in linked:
            if not TARGET.match(dep) or dep == args[0] or dep not in defined:
                continue
            dep_rank, dep_layer = defined[dep]
            if dep_rank > own_rank:
                failures.append(f"{relative}: {args[0]} links {dep} of {dep_layer}, a layer above it")
    return failures


def print_graph(tree, graph):
    tops = sorted(tree.top_rank, key=tree.top_rank.get)
    print("top folders, lowest first (each where its layers sit on average): " + ", ".join(f"{t}/" for t in tops))
    print("includes by folder, lowest layer first (folder -> folder it includes: number of includes):")
    for layer in tree.layers:
        arrows = sorted(((name, len(uses)) for (source, name), uses in graph.items() if source == layer),
                        key=lambda arrow: -tree.rank_of_include(graph[(layer, arrow[0])][0][1])[0])
        if not arrows:
            print(f"  {layer}")
            continue
        print(f"  {layer} -> " + ", ".join(f"{name}: {count}" for name, count in arrows))
    print("includes up from a top folder into a higher one:")
    ups = [(source, name) for (source, name) in graph if upward_between_folders(tree, source, name)]
    for source, name in sorted(ups, key=lambda arrow: tree.rank[arrow[0]]):
        why = allowed_up(source, name)
        print(f"  {source} -> {name}: " + (f"allowed: {why}" if why else "NOT ALLOWED"))
    if not ups:
        print("  none")


def check(root, graph_wanted=False):
    """Returns the failures of the tree at `root` and a summary line."""
    layers, to_come = read_layers(root)
    if not layers:
        return ["CMakeLists.txt: no ZYN_LAYERS"], ""
    failures = [f"{layer}/: layer of ZYN_LAYERS with no CMakeLists.txt" for layer in layers
                if layer not in to_come and not (root / layer / "CMakeLists.txt").is_file()]
    tree = Tree(root, layers)
    graph = include_graph(tree)
    failures += check_folders(tree) + check_include_form(tree) + check_includes(tree, graph) + check_links(tree)
    if graph_wanted:
        print_graph(tree, graph)
    built = len(layers) - len(to_come)
    return failures, (f"check-layers: {built} layers (and {len(to_come)} to come), every source folder in one, "
                      f"every include and link points down")


# The self-test's clean tree: a few layers named as the real ones, with the
# includes and links the rules allow.
CLEAN_TREE = {
    "CMakeLists.txt": ("set(ZYN_LAYERS\n  platform/root\n  logging\n  proto\n  platform/runtime\n"
                       "  platform/net\n  rpc/wire\n"
                       "  rpc/connection\n  services/provider\n  rpc/crl\n  proxy/mpa\n  proxy\n)\n"
                       "set(ZYN_LAYERS_TO_COME\n)\n"),
    "platform/root/CMakeLists.txt": "zyn_library(zyn_root SOURCES root_path.cc)\n",
    "platform/root/root_path.h": "#pragma once\n#include <string>\n",
    "platform/root/root_path.cc": '#include "platform/root/root_path.h"\n',
    "logging/CMakeLists.txt": "zyn_library(zyn_logging SOURCES logger.cc DEPS zyn_root)\n",
    "logging/logger.h": '#pragma once\n#include "platform/root/root_path.h"\n',
    "logging/logger.cc": '#include "logging/logger.h"\n',
    "proto/CMakeLists.txt": "zyn_proto_library(zyn_proto_rpc PROTOS rpc.proto SERVICES DEPS zyn_logging)\n",
    "proto/quorix/zyn/rpc/rpc.proto": 'syntax = "proto3";\n',
    "proto/util/text.cc": '#include "quorix/zyn/rpc/rpc.pb.h"\n',
    "platform/runtime/CMakeLists.txt": "zyn_library(zyn_runtime SOURCES loop.cc DEPS zyn_logging)\n",
    "platform/runtime/loop.cc": '#include "logging/logger.h"\n',
    "platform/net/CMakeLists.txt": ("set(NET_DEPS zyn_logging zyn_root zyn_runtime)\n"
                                    "zyn_library(zyn_net SOURCES stream.cc DEPS ${NET_DEPS} OpenSSL::SSL)\n"),
    "platform/net/stream.h": '#pragma once\n#include <openssl/ssl.h>\n#include "logging/logger.h"\n',
    "platform/net/stream.cc": '#include "platform/net/stream.h"\n',
    "rpc/wire/CMakeLists.txt": "zyn_library(zyn_rpc_wire SOURCES status.cc DEPS zyn_net zyn_proto_rpc)\n",
    "rpc/wire/status.h": '#pragma once\n#include "quorix/zyn/rpc/rpc.pb.h"\n',
    "rpc/wire/status.cc": '#include "rpc/wire/status.h"\n#include "platform/net/stream.h"\n',
    "rpc/connection/CMakeLists.txt": "zyn_library(zyn_rpc_connection SOURCES connection.cc DEPS zyn_rpc_wire)\n",
    "rpc/connection/connection.cc": '#include "rpc/wire/status.h"\n',
    "services/provider/CMakeLists.txt": ("zyn_library(zyn_provider SOURCES provider.cc\n"
                                         "  DEPS zyn_rpc_connection zyn_proto_rpc_services)\n"),
    "services/provider/provider.h": '#pragma once\n#include "quorix/zyn/rpc/rpc.zyn.h"\n',
    "services/provider/provider.cc": '#include "services/provider/provider.h"\n',
    "rpc/crl/CMakeLists.txt": "zyn_library(zyn_crl SOURCES crl.cc DEPS zyn_provider)\n",
    "rpc/crl/crl.cc": '#include "services/provider/provider.h"\n#include "rpc/connection/connection.h"\n',
    "proxy/mpa/CMakeLists.txt": "zyn_library(zyn_proxy_mpa SOURCES engine.cc DEPS zyn_crl)\n",
    "proxy/mpa/engine.h": '#pragma once\n#include "rpc/crl/crl.h"\n',
    "proxy/mpa/engine.cc": '#include "proxy/mpa/engine.h"\n',
    "proxy/mpa/util/file.cc": '#include "proxy/mpa/engine.h"\n',
    "proxy/CMakeLists.txt": ("zyn_library(zyn_proxy SOURCES zyn_proxy.cc DEPS zyn_proxy_mpa)\n"
                             "add_executable(zyn-proxy main.cc)\n"
                             "target_link_libraries(zyn-proxy PRIVATE zyn_proxy Threads::Threads)\n"),
    "proxy/zyn_proxy.h": '#pragma once\n#include "proxy/mpa/engine.h"\n',
    "proxy/zyn_proxy.cc": '#include "proxy/zyn_proxy.h"\n',
    "tests/proxy/zyn_proxy_test.cc": '#include <gtest/gtest.h>\n#include "proxy/zyn_proxy.h"\n',
}
# (case, file, text appended to it or a function of its text, what the
# output names; None: the tree still passes[, more arguments])
SELF_TEST_CASES = [
    ("clean tree", None, None, None),
    ("include of a higher layer", "rpc/wire/status.cc", '#include "proxy/zyn_proxy.h"\n',
     'rpc/wire/status.cc:3: rpc/wire includes "proxy/zyn_proxy.h"'),
    ("generated services below rpc/connection", "rpc/wire/status.h", '#include "quorix/zyn/rpc/rpc.zyn.h"\n',
     "rpc/wire/status.h:3: rpc/wire includes"),
    ("project include in angle brackets", "rpc/wire/status.cc", "#include <rpc/connection/connection.h>\n",
     "rpc/wire/status.cc:3: includes the project header <rpc/connection/connection.h> in angle brackets"),
    ("generated header in angle brackets", "rpc/connection/connection.cc", "#include <quorix/zyn/rpc/rpc.pb.h>\n",
     "rpc/connection/connection.cc:2: includes the project header <quorix/zyn/rpc/rpc.pb.h>"),
    ("project include through ..", "rpc/wire/status.cc", '#include "../connection/connection.h"\n',
     'rpc/wire/status.cc:3: includes "../connection/connection.h" through ".."'),
    ("include through .. in a test", "tests/proxy/zyn_proxy_test.cc", '#include "../../proxy/zyn_proxy.h"\n',
     'tests/proxy/zyn_proxy_test.cc:3: includes "../../proxy/zyn_proxy.h" through ".."'),
    ("link of a higher layer", "rpc/wire/CMakeLists.txt", "target_link_libraries(zyn_rpc_wire PUBLIC zyn_proxy)\n",
     "rpc/wire/CMakeLists.txt: zyn_rpc_wire links zyn_proxy of proxy"),
    ("link of a higher layer through a set variable", "rpc/wire/CMakeLists.txt",
     "set(WIRE_EXTRA zyn_proxy_mpa)\ntarget_link_libraries(zyn_rpc_wire PRIVATE ${WIRE_EXTRA})\n",
     "rpc/wire/CMakeLists.txt: zyn_rpc_wire links zyn_proxy_mpa of proxy/mpa"),
    ("link through an unset variable", "rpc/wire/CMakeLists.txt",
     "target_link_libraries(zyn_rpc_wire PRIVATE ${ZYN_EXTRA_LIBS})\n",
     "rpc/wire/CMakeLists.txt: zyn_rpc_wire links through ${ZYN_EXTRA_LIBS}"),
    ("dependency list through an unset variable", "rpc/connection/CMakeLists.txt",
     "zyn_library(zyn_rpc_extra SOURCES extra.cc DEPS zyn_rpc_wire ${MORE})\n",
     "rpc/connection/CMakeLists.txt: zyn_rpc_extra links through ${MORE}"),
    ("link through a variable of variables", "platform/net/CMakeLists.txt",
     "set(NET_MORE ${NET_DEPS} zyn_root)\ntarget_link_libraries(zyn_net PRIVATE ${NET_MORE})\n",
     "platform/net/CMakeLists.txt: zyn_net links through ${NET_MORE}"),
    ("source folder beside the nested layers", "proxy/control/session.cc", '#include "proxy/zyn_proxy.h"\n',
     "proxy/control/: a source folder inside proxy, which holds layers of its own, but not a layer itself"),
    ("source folder outside every layer", "extras/tool.cc", '#include "logging/logger.h"\n',
     "extras/: a source folder neither a layer nor inside one"),
    ("source folder inside a container of layers", "rpc/common/util.h", "#pragma once\n",
     "rpc/common/: a source folder neither a layer nor inside one"),
    ("include up into a higher top folder", "proto/util/text.cc", '#include "platform/root/root_path.h"\n',
     'proto/util/text.cc:2: proto includes "platform/root/root_path.h" of platform/root, up from proto/'),
    ("file named like a build tree inside a layer", "proxy/build_info.cc", "#include <proxy/zyn_proxy.h>\n",
     "proxy/build_info.cc:1: includes the project header <proxy/zyn_proxy.h> in angle brackets"),
    ("build tree at the top", "build-debug/proxy/gen.cc", '#include "../zyn_proxy.h"\n', None),
    ("graph with the allowed includes up", None, None,
     "  logging -> platform/root: allowed: ", ("--graph",)),
    ("graph with an include up not allowed", "proto/util/text.cc", '#include "platform/root/root_path.h"\n',
     "  proto -> platform/root: NOT ALLOWED", ("--graph",)),
    ("layer listed without its folder", "CMakeLists.txt",
     lambda text: text.replace("  proxy\n)", "  proxy\n  proxy/health\n)"),
     "proxy/health/: layer of ZYN_LAYERS with no CMakeLists.txt"),
]


def self_test():
    with tempfile.TemporaryDirectory(prefix="check-layers-") as temp:
        failed = 0
        for name, file, text, expected, *more in SELF_TEST_CASES:
            root = pathlib.Path(temp) / re.sub(r"\W+", "-", name)
            for relative, content in CLEAN_TREE.items():
                (root / relative).parent.mkdir(parents=True, exist_ok=True)
                (root / relative).write_text(content)
            if file is not None:
                path = root / file
                path.parent.mkdir(parents=True, exist_ok=True)
                old = path.read_text() if path.exists() else ""
                path.write_text(text(old) if callable(text) else old + text)
            # Through the command line, as CI runs it.
            args = [sys.executable, __file__, "--root", str(root)] + list(more[0] if more else [])
            run = subprocess.run(args, capture_output=True, text=True)
            output = run.stdout + run.stderr
            if more:
                ok = expected in output
                verdict = "shown" if ok else f"NOT SHOWN (expected a line naming: {expected})"
            elif expected is None:
                ok = run.returncode == 0
                verdict = "passes" if ok else "FAILS, expected to pass"
            else:
                ok = run.returncode != 0 and expected in output
                verdict = "caught" if ok else f"NOT CAUGHT (expected a failure naming: {expected})"
            print(f"check-layers self-test: {name}: {verdict}")
            if not ok:
                failed += 1
                print("  " + output.strip().replace("\n", "\n  "))
    total = len(SELF_TEST_CASES)
    sys.stdout.flush()
    if failed:
        print(f"check-layers self-test: {failed} of {total} cases wrong", file=sys.stderr)
        return 1
    print(f"check-layers self-test: all {total} cases right")
    return 0


def main():
    parser = argparse.ArgumentParser(description="Checks that includes and links point down the layers.")
    parser.add_argument("--root", type=pathlib.Path, default=ROOT, help="the tree to check")
    parser.add_argument("--graph", action="store_true", help="print the include graph by folder")
    parser.add_argument("--self-test", action="store_true", help="check the check on small injected trees")
    options = parser.parse_args()
    if options.self_test:
        return self_test()
    failures, summary = check(options.root.resolve(), options.graph)
    for failure in failures:
        print(failure)
    sys.stdout.flush()
    if failures:
        print(f"check-layers: {len(failures)} fault(s) in the layering", file=sys.stderr)
        return 1
    print(summary)
    return 0


if __name__ == "__main__":
    sys.exit(main())
