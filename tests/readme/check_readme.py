#!/usr/bin/env python3
"""Runs the README as a reader would: every fenced block is compiled, run or compared.

Each fenced block says how it is checked with a marker comment on the line before it,

    <!-- check: KIND [ARGUMENT...] -->

or, without a marker, by its info string: ```c is compiled as C, ```cpp as C++, and ```sh
is parsed (kind syntax). Any other block without a marker fails the test. The kinds:

  c, c++           compiled (and linked against libzindle) as C, as C++; both may be given.
                   A block that is not a whole translation unit is compiled as the body of
                   a function. `run` runs the C program; `name=N` names the block (its program
                   runs in a folder of its own); `settings=N` runs it with settings block N.
  settings         a settings file in the registry export format (`name=N`).
  log-of N         compared with the log that the run of block N wrote.
  session          `$ command` lines run in the reader's shell, each followed by the output
                   it must print; `...` on a line of its own stands for any lines.
  shell            run in the reader's shell; `file=NAME:BLOCK` first writes block BLOCK as
                   NAME in the current folder.
  install          the configure and build lines are this tree's own; the install line is
                   run against the build folder of this tree.
  cmake-client     a CMake fragment, configured and built as a client of the installed tree.
  syntax           parsed by bash, not run (the reason follows the kind); every path into
                   the repository it names must exist.
  paths            every line starts with a path that must exist in the repository.

The reader's shell starts at the root of a scratch copy of the tree as the demo leaves it (the
built programs in build/bin), with HOME in the scratch folder and no display; every block of
kind shell, session and install runs in it in README order, keeping the folder and the
environment from block to block.
"""
import argparse
import difflib
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile

MARKER = re.compile(r"^<!--\s*check:\s*(.*?)\s*-->\s*$")
FENCE = re.compile(r"^(```+|~~~+)\s*([^\s`]*)")
LIST_ITEM = re.compile(r"^\s*([-*+]|\d+\.)\s")
DEFAULT_KINDS = {"c": ["c"], "cpp": ["c++"], "c++": ["c++"], "cxx": ["c++"],
                 "sh": ["syntax"], "bash": ["syntax"], "shell": ["syntax"]}
KINDS = {"c", "c++", "settings", "log-of", "session", "shell", "install", "cmake-client",
         "syntax", "paths"}


class Block:
    def __init__(self, line, info, text, marker):
        self.line = line
        self.info = info
        self.text = text
        self.kinds = []
        self.arguments = []
        self.options = {}
        words = marker.split() if marker is not None else []
        if marker is None:
            self.kinds = list(DEFAULT_KINDS.get(info, []))
        for word in words:
            if word.startswith("("):
                break  # the reason of a block that is not run
            if "=" in word:
                key, value = word.split("=", 1)
                self.options.setdefault(key, []).append(value)
            elif word in KINDS:
                self.kinds.append(word)
            else:
                self.arguments.append(word)

    def describe(self):
        return f"README.md:{self.line}: the ```{self.info} block"

    def name(self):
        return self.options.get("name", [None])[0]


class Failure(Exception):
    pass


def parse(readme):
    blocks = []
    with open(readme, encoding="utf-8") as text:
        lines = text.read().split("\n")
    problems = []
    index = 0
    previous = ""
    while index < len(lines):
        line = lines[index]
        fence = FENCE.match(line)
        if fence:
            marker = MARKER.match(previous)
            start = index + 1
            end = start
            while end < len(lines) and not lines[end].startswith(fence.group(1)):
                end += 1
            blocks.append(Block(index + 1, fence.group(2),
                                "\n".join(lines[start:end]) + "\n",
                                marker.group(1) if marker else None))
            index = end + 1
            previous = ""
            continue
        # An indented block would escape the check: the README uses fenced blocks only. It
        # starts after a blank line that does not sit inside a list item.
        if (line.startswith("    ") and line.strip() and index > 0 and
                lines[index - 1].strip() == "" and not LIST_ITEM.match(previous)):
            problems.append(f"README.md:{index + 1}: an indented code block; fence it and "
                            "mark how it is checked")
        if line.strip():
            previous = line
        index += 1
    for block in blocks:
        if not block.kinds:
            problems.append(f"{block.describe()} says nowhere how it is checked: put "
                            "<!-- check: KIND --> on the line before it (kinds: "
                            + ", ".join(sorted(KINDS)) + ")")
    return blocks, problems


NORMALISE = [
    (re.compile(r"ZindleLog_\d\d_\d\d_\d{4}_\d+\.txt"), "ZindleLog_<date>_<pid>.txt"),
    (re.compile(r"ZindleLog_\d\d_\d\d_\d{4}\.txt"), "ZindleLog_<date>.txt"),
    # Where the preload names a place in a module: its offset there depends on the compiler.
    (re.compile(r"\+0x[0-9A-Fa-f]+\b"), "+<offset>"),
    (re.compile(r"(/[^\s.:/]+):\d{3,}\b"), r"\1:<offset>"),
    (re.compile(r"\b\d\d/\d\d/\d{4}\b"), "<date>"),
    (re.compile(r"\b\d\d:\d\d:\d\d(\.\d{3})?\b"), "<time>"),
    (re.compile(r"System Memory=\d+M"), "System Memory=<n>M"),
    (re.compile(r"\b0x[0-9A-Fa-f]{6,16}\b"), "<address>"),
    (re.compile(r"(address: )[0-9A-Fa-f]+"), r"\1<address>"),
    # What zindle-run prints at exit: process ids, resident sizes and the run's folder.
    (re.compile(r"\(process \d+\)"), "(process <pid>)"),
    (re.compile(r"(resident memory )\S+ \S+ at peak, \S+ \S+ at exit"),
     r"\1<size> at peak, <size> at exit"),
    (re.compile(r"-\d{8}-\d{6}-\d+/(\S+)-\d+\.report\b"), r"-<date>-<pid>/\1-<pid>.report"),
    (re.compile(r"[ \t]+"), " "),
]


def normalise(text):
    result = []
    for line in text.rstrip("\n").split("\n"):
        for pattern, replacement in NORMALISE:
            line = pattern.sub(replacement, line)
        result.append(line.strip())
    while result and result[-1] == "":
        result.pop()
    return result


def matches(expected, actual):
    """Whether the lines match, `...` standing for any lines (none included)."""
    if not expected:
        return not actual
    if expected[0] == "...":
        return any(matches(expected[1:], actual[skip:]) for skip in range(len(actual) + 1))
    return bool(actual) and expected[0] == actual[0] and matches(expected[1:], actual[1:])


UPDATES = None  # with --update: (block, README text, printed text) to write back


def compare(block, what, expected_text, actual_text):
    expected = normalise(expected_text)
    actual = normalise(actual_text)
    if matches(expected, actual):
        return
    if UPDATES is not None:
        UPDATES.append((block, expected_text.rstrip("\n"), actual_text.rstrip("\n")))
        return
    diff = "\n".join(difflib.unified_diff(expected, actual, "README", what, lineterm=""))
    raise Failure(f"{block.describe()} differs from {what} (times, dates, addresses and "
                  f"spacing aside):\n{diff}\n--- {what} as printed:\n{actual_text}")


class Reader:
    """The reader's shell: a folder and an environment carried from block to block."""

    def __init__(self, root, environment):
        self.folder = root
        self.environment = environment

    def run(self, block, script, what):
        state = tempfile.mkdtemp(prefix="state-", dir=self.environment["ZINDLE_README_WORK"])
        wrapped = (f"set -e\n{script}\n" f"pwd >{shlex.quote(state)}/folder\n"
                   f"env -0 >{shlex.quote(state)}/environment\n")
        done = subprocess.run(["bash", "-c", wrapped], cwd=self.folder, env=self.environment,
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                              timeout=300)
        if done.returncode != 0:
            raise Failure(f"{block.describe()}: `{what}` failed with status {done.returncode}"
                          f"\n--- standard output:\n{done.stdout}--- standard error:\n"
                          f"{done.stderr}")
        self.folder = open(os.path.join(state, "folder")).read().strip()
        with open(os.path.join(state, "environment"), "rb") as saved:
            pairs = saved.read().split(b"\0")
        self.environment = dict(p.decode().split("=", 1) for p in pairs if b"=" in p)
        for name in ("SHLVL", "_", "OLDPWD"):
            self.environment.pop(name, None)
        return done.stdout


class Checker:
    def __init__(self, args, blocks):
        self.args = args
        self.blocks = blocks
        self.named = {block.name(): block for block in blocks if block.name()}
        self.work = tempfile.mkdtemp(prefix="zindle-readme-")
        self.runs = {}
        self.settings = {}
        self.root = self.scratch_tree()
        self.reader = Reader(self.root, self.reader_environment())

    def scratch_tree(self):
        """The source root as the demo leaves it: the built programs in build/bin."""
        root = os.path.join(self.work, "tree")
        bin_dir = os.path.join(root, "build", "bin")
        os.makedirs(bin_dir)
        for name in sorted(os.listdir(self.args.bin_dir)):
            source = os.path.join(self.args.bin_dir, name)
            if name.startswith("libzindle") or (name.startswith("zindle-") and
                                                os.access(source, os.X_OK)):
                shutil.copy2(source, bin_dir, follow_symlinks=False)
        return root

    def reader_environment(self):
        home = os.path.join(self.work, "home")
        os.makedirs(home)
        environment = {name: value for name, value in os.environ.items()
                       if name not in ("DISPLAY", "WAYLAND_DISPLAY", "ZINDLE_REGISTRY",
                                       "XDG_CONFIG_HOME", "PKG_CONFIG_PATH", "LD_LIBRARY_PATH",
                                       "CMAKE_PREFIX_PATH")}
        environment.update(HOME=home, LC_ALL="C.UTF-8", ZINDLE_README_WORK=self.work)
        return environment

    def block(self, name, user):
        if name not in self.named:
            raise Failure(f"{user.describe()} names block {name!r}, which no block is")
        return self.named[name]

    def folder_of(self, block):
        folder = os.path.join(self.work, "blocks", block.name() or f"line{block.line}")
        os.makedirs(folder, exist_ok=True)
        return folder

    def check(self, block):
        for kind in block.kinds:
            getattr(self, "check_" + kind.replace("+", "x").replace("-", "_"))(block)

    # Compiled blocks ------------------------------------------------------------------------
    def compile(self, block, language):
        folder = self.folder_of(block)
        compiler = self.args.c_compiler if language == "c" else self.args.cxx_compiler
        suffix = "c" if language == "c" else "cpp"
        program = os.path.join(folder, f"program-{suffix}")
        whole = block.text
        # A fragment sees every public header of its language, as the text around it assumes.
        headers = sorted(name for name in os.listdir(os.path.join(self.args.source_dir,
                                                                  "include", "zindle"))
                         if name.endswith(".h") or (language == "c++" and name.endswith(".hpp")))
        as_body = ("".join(f"#include <zindle/{name}>\n" for name in headers) +
                   "#include <stdint.h>\n#include <stdio.h>\n#include <stdlib.h>\n"
                   "#include <string.h>\nvoid readme_block(void) {\n" + block.text + "}\n")
        errors = []
        for text in (whole, as_body):
            # Compiled where it lies under its own name, as __FILE__ shows it in the log.
            source = f"{block.name() or 'block'}.{suffix}"
            with open(os.path.join(folder, source), "w") as out:
                out.write(text)
            command = [compiler, "-Wall", "-Wextra", "-Werror", "-I",
                       os.path.join(self.args.source_dir, "include"), "-o", program, source]
            if "main(" in text:
                command += ["-L", self.args.bin_dir, "-lzindle", "-Wl,-rpath," + self.args.bin_dir]
            else:
                command.insert(1, "-c")
            done = subprocess.run(command, cwd=folder, stdout=subprocess.PIPE,
                                  stderr=subprocess.STDOUT, text=True)
            if done.returncode == 0:
                return program
            errors.append(done.stdout)
        # A block with a main() was meant whole; any other most likely as a fragment.
        shown = errors[0] if "main(" in block.text else errors[-1]
        raise Failure(f"{block.describe()} does not compile as {language}, neither whole nor "
                      f"as a function body:\n{shown}")

    def check_c(self, block):
        program = self.compile(block, "c")
        if "run" in block.arguments:
            self.run_program(block, program)

    def check_cxx(self, block):
        self.compile(block, "c++")

    def run_program(self, block, program):
        environment = dict(self.reader.environment)
        environment.pop("ZINDLE_REGISTRY", None)
        for name in block.options.get("settings", []):
            environment["ZINDLE_REGISTRY"] = self.settings_file(self.block(name, block))
        done = subprocess.run([program], cwd=os.path.dirname(program), env=environment,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                              timeout=120)
        if done.returncode != 0:
            raise Failure(f"{block.describe()}: its program failed with status "
                          f"{done.returncode}:\n{done.stdout}{done.stderr}")
        self.runs[block.name()] = os.path.dirname(program)

    # Settings and logs ----------------------------------------------------------------------
    def settings_file(self, block):
        if block.name() not in self.settings:
            if "settings" not in block.kinds:
                raise Failure(f"{block.describe()} is used as settings but is not marked so")
            lines = block.text.strip("\n").split("\n")
            if lines[0] != "REGEDIT4" or not any(l.startswith("[HKEY_CURRENT_USER\\")
                                                 for l in lines):
                raise Failure(f"{block.describe()} is not a registry export (REGEDIT4, key)")
            path = os.path.join(self.folder_of(block), "registry.reg")
            with open(path, "w", newline="\r\n") as out:
                out.write(block.text)
            self.settings[block.name()] = path
        return self.settings[block.name()]

    def check_settings(self, block):
        self.settings_file(block)

    def check_log_of(self, block):
        for name in block.arguments:
            source = self.block(name, block)
            if name not in self.runs:
                self.check(source)
            folder = os.path.join(self.runs[name], "Log Files")
            logs = sorted(os.listdir(folder)) if os.path.isdir(folder) else []
            if not logs:
                raise Failure(f"{block.describe()}: the run of block {name!r} wrote no log")
            with open(os.path.join(folder, logs[-1]), encoding="utf-8") as log:
                compare(block, f"the log of block {name!r}", block.text, log.read())

    # The reader's shell ---------------------------------------------------------------------
    def check_session(self, block):
        commands = []
        for line in block.text.rstrip("\n").split("\n"):
            if line.startswith("$ "):
                commands.append([line[2:], []])
            elif commands and commands[-1][0].endswith("\\") and not commands[-1][1]:
                commands[-1][0] += "\n" + line
            elif commands:
                commands[-1][1].append(line)
            elif line.strip():
                raise Failure(f"{block.describe()}: output before the first `$ ` command")
        for command, output in commands:
            # The scratch copy stands for wherever the reader's tree is.
            # and the reader's home folder for theirs.
            printed = self.reader.run(block, command, command).replace(self.root + "/", ".../")
            printed = printed.replace(self.reader.environment["HOME"] + "/", "~/")
            compare(block, f"the output of `{command}`", "\n".join(output), printed)

    def check_shell(self, block):
        for option in block.options.get("file", []):
            name, source = option.split(":", 1)
            with open(os.path.join(self.reader.folder, name), "w") as out:
                out.write(self.block(source, block).text)
        self.reader.run(block, block.text, "the block")

    def check_install(self, block):
        self.check_syntax(block)
        installs = [l for l in block.text.split("\n") if l.startswith("cmake --install build ")]
        if not installs:
            raise Failure(f"{block.describe()} has no `cmake --install build` line")
        for line in installs:
            command = line.replace("cmake --install build ",
                                   f"{shlex.quote(self.args.cmake)} --install "
                                   f"{shlex.quote(self.args.build_dir)} ", 1)
            self.reader.run(block, command + " >/dev/null", line)

    def check_cmake_client(self, block):
        folder = self.folder_of(block)
        with open(os.path.join(folder, "CMakeLists.txt"), "w") as out:
            out.write("cmake_minimum_required(VERSION 3.22)\nproject(app C)\n"
                      "add_executable(app app.c)\n" + block.text)
        with open(os.path.join(folder, "app.c"), "w") as out:
            out.write("#include <zindle/zindle.h>\nint main(void) {\n"
                      "    void* block = ZindleAllocate(16, 7, 0, NULL, 0);\n"
                      "    return ZindleRelease(block, 7, 0, NULL, 0) ? 0 : 1;\n}\n")
        prefixes = re.findall(r"CMAKE_PREFIX_PATH=(\S+)", block.text)
        if not prefixes:
            raise Failure(f"{block.describe()} does not say the CMAKE_PREFIX_PATH to use")
        script = (f"prefix={prefixes[0]}\n"
                  f"{shlex.quote(self.args.cmake)} -S {shlex.quote(folder)} -B "
                  f"{shlex.quote(folder)}/build -DCMAKE_PREFIX_PATH=\"$prefix\" "
                  f"-DCMAKE_C_COMPILER={shlex.quote(self.args.c_compiler)} >/dev/null\n"
                  f"{shlex.quote(self.args.cmake)} --build {shlex.quote(folder)}/build "
                  ">/dev/null\n"
                  f"{shlex.quote(folder)}/build/app\n")
        saved = (self.reader.folder, dict(self.reader.environment))
        self.reader.run(block, script, "configuring, building and running the client")
        self.reader.folder, self.reader.environment = saved

    # Blocks that are not run ----------------------------------------------------------------
    def check_syntax(self, block):
        done = subprocess.run(["bash", "-n"], input=block.text, text=True,
                              stderr=subprocess.PIPE)
        if done.returncode != 0:
            raise Failure(f"{block.describe()} is not valid shell:\n{done.stderr}")
        entries = set(os.listdir(self.args.source_dir)) - {".git"}
        for word in shlex.split(block.text, comments=True):
            path = word[2:] if word.startswith("./") else word
            if path.split("/")[0] in entries and not os.path.exists(
                    os.path.join(self.args.source_dir, path)):
                raise Failure(f"{block.describe()} names {word}, which is not in the tree")

    def check_paths(self, block):
        for line in block.text.split("\n"):
            if line.strip() and not line.startswith(" "):
                path = line.split()[0]
                if not os.path.exists(os.path.join(self.args.source_dir, path)):
                    raise Failure(f"{block.describe()} names {path}, which is not in the tree")


def write_updates(readme, updates):
    with open(readme, encoding="utf-8") as text:
        lines = text.read().split("\n")
    # From the end, so that the line numbers of the blocks before stay right.
    for block, expected, actual in reversed(updates):
        head = "\n".join(lines[:block.line])
        tail = "\n".join(lines[block.line:])
        if expected:
            tail = tail.replace(expected, actual, 1)
        lines = (head + "\n" + tail).split("\n")
        print(f"updated {block.describe()}", file=sys.stderr)
    with open(readme, "w", encoding="utf-8") as text:
        text.write("\n".join(lines))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    for option in ("readme", "source-dir", "build-dir", "bin-dir", "c-compiler",
                   "cxx-compiler", "cmake"):
        parser.add_argument("--" + option, required=True)
    parser.add_argument("--keep", action="store_true", help="keep the scratch folder")
    parser.add_argument("--update", action="store_true",
                        help="write what the programs print into the README's samples")
    args = parser.parse_args()
    for name in ("readme", "source_dir", "build_dir", "bin_dir"):
        setattr(args, name, os.path.abspath(getattr(args, name)))
    global UPDATES
    if args.update:
        UPDATES = []
    blocks, problems = parse(args.readme)
    checker = Checker(args, blocks)
    failures = list(problems)
    for block in blocks:
        if not problems:
            try:
                checker.check(block)
            except Failure as failure:
                failures.append(str(failure))
                break  # later blocks may build on this one
            except subprocess.TimeoutExpired as timeout:
                failures.append(f"{block.describe()}: `{timeout.cmd}` did not finish")
                break
    if not args.keep:
        shutil.rmtree(checker.work, ignore_errors=True)
    if UPDATES:
        write_updates(args.readme, UPDATES)
    for failure in failures:
        print("FAIL: " + failure, file=sys.stderr)
    if failures:
        return 1
    print(f"PASS: {len(blocks)} blocks of the README compiled, run or compared")
    return 0


if __name__ == "__main__":
    sys.exit(main())
