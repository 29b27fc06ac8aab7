#!/usr/bin/env python3
"""What each tool a developer would pick reports of the same small faulty programs.

  bench/detection/detection-table.py [--build-dir DIR] [--speed]

Runs every case of cases.c, cases.cpp and leak.py under zindle-run (the custom method, its
defaults, with --leaks; then twice more with every block guarded, --guard-sample 1, as a
debugging run would: at its end, then at its start), valgrind's memcheck, an address-sanitizer build of the same sources
(gcc -fsanitize=address) and heaptrack, and prints one Markdown table: for each case and
tool, whether the fault was reported, whether the report names the faulty function with its
file:line, and whether the program went on past its fault. With --speed it then times a
threaded C++ program and a part of Python's test suite under each tool beside the plain run.
Uses the Python standard library only; the tools must be installed (valgrind, heaptrack, gcc).
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
REPO = HERE.parent.parent

# (row, program, case, the function whose file:line a report should name)
CASES = [
    ("leak through strdup", "c", "leak_strdup", "leak_strdup"),
    ("leak through std::string", "cpp", "leak_string", "leak_string"),
    ("leak through a Python object", "py", "leak.py", "make_record"),
    ("overrun by 1", "c", "overrun_1", "overrun"),
    ("overrun by 8", "c", "overrun_8", "overrun"),
    ("overrun by 100", "c", "overrun_100", "overrun"),
    ("underrun by 1", "c", "underrun_1", "underrun"),
    ("underrun by 8", "c", "underrun_8", "underrun"),
    ("double release", "c", "double_release", "double_release"),
    ("write after release", "c", "write_after_release", "write_after_release"),
    ("read after release", "c", "read_after_release", "read_after_release"),
    ("new[] released by free", "cpp", "new_array_free", "new_array_free"),
]

# zindle-run's columns: its defaults (one block in a few thousand guarded), and every block
# guarded, at its end (an overrun faults) or at its start (an underrun does).
ZINDLE_RUNS = {
    "zindle-run": [],
    "zindle-run --guard-sample 1 --guard-side end": ["--guard-sample", "1", "--guard-side", "end"],
    "zindle-run --guard-sample 1 --guard-side start": ["--guard-sample", "1", "--guard-side",
                                                       "start"],
}
TOOLS = [*ZINDLE_RUNS, "valgrind", "ASan", "heaptrack"]

LEAK_LISTED = {
    "zindle-run": r"allocated at$",
    "valgrind": r"definitely lost in",
    "ASan": r"ERROR: LeakSanitizer",
    "heaptrack": r"leaked over",
}

# What each tool prints when it reports a fault; a leak is judged by its function being named
# in the tool's listing of leaks.
REPORTED = {
    "zindle-run": r"^Zindle preload: ",
    "valgrind": r"Invalid (read|write|free)|Mismatched free|definitely lost|possibly lost",
    "ASan": r"ERROR: (Address|Leak)Sanitizer",
}


def build(work):
    programs = {}
    for kind, source, compiler in (("c", "cases.c", "gcc"), ("cpp", "cases.cpp", "g++")):
        for variant, flags in (("plain", []), ("asan", ["-fsanitize=address"])):
            output = work / f"{kind}-{variant}"
            subprocess.run([compiler, "-g", "-O0", *flags, "-o", str(output), str(HERE / source)],
                           check=True)
            programs[(kind, variant)] = str(output)
    return programs


def command_of(kind, case, programs, variant):
    if kind == "py":
        return ["/usr/bin/python3", str(HERE / case)]
    return [programs[(kind, variant)], case]


def run_tool(tool, kind, case, programs, zindle_run, work):
    """The tool's whole output (what the program printed included)."""
    environment = dict(os.environ)
    if tool == "ASan":
        if kind == "py":
            return None  # the interpreter would have to be rebuilt
        command = command_of(kind, case, programs, "asan")
        environment["ASAN_OPTIONS"] = "detect_leaks=1"
    else:
        command = command_of(kind, case, programs, "plain")
    if tool in ZINDLE_RUNS:
        command = [zindle_run, "--report", "none", "--leaks", *ZINDLE_RUNS[tool], "--"] + command
    elif tool == "valgrind":
        command = ["valgrind", "--leak-check=full", "--num-callers=12"] + command
    elif tool == "heaptrack":
        record = work / "heaptrack"
        for old in work.glob("heaptrack*"):
            old.unlink()
        command = ["heaptrack", "-o", str(record)] + command
    if kind == "py":
        environment["PYTHONMALLOC"] = "malloc"  # else Python's own arenas hide the block
    result = subprocess.run(command, capture_output=True, text=True, errors="replace",
                            env=environment, timeout=600)
    output = result.stdout + result.stderr
    if tool == "heaptrack":
        for recorded in work.glob("heaptrack*"):
            output += subprocess.run(["heaptrack_print", "-l", "1", str(recorded)],
                                     capture_output=True, text=True, errors="replace").stdout
    return output


def judge(tool, kind, function, output):
    tool = "zindle-run" if tool in ZINDLE_RUNS else tool
    if output is None:
        return "n/a (needs an ASan build of Python)"
    went_on = re.search(r"^went on$", output, re.M) is not None
    source = {"c": r"cases\.c", "cpp": r"cases\.cpp", "py": r"leak\.py"}[kind]
    # The function and its file:line on one line (zindle-run, valgrind, ASan) or on the next
    # (heaptrack).
    where = re.search(rf"\b{function}\b[^\n]*?[ (/]({source}:\d+)", output) or re.search(
        rf"^\s*{function}\n\s+at \S*?({source}:\d+)", output, re.M)
    leak = function.startswith("leak") or kind == "py"
    if kind == "py":
        # The 100,000-character string; no tool names a Python function.
        reported = re.search(r"\b100[,.]?0\d\d( bytes|\.\d*K| B)|100\.\d+K leaked", output) is not None
    elif leak:
        reported = re.search(rf"\b{function}\b", output) is not None and re.search(
            LEAK_LISTED[tool], output, re.M) is not None
    else:
        # heaptrack only profiles: it has no check of a fault.
        reported = tool != "heaptrack" and re.search(REPORTED[tool], output, re.M) is not None
    if not reported:
        cell = "not reported"
    elif where:
        cell = "reported, " + where.group(1)
    elif kind == "py":
        cell = "reported, interpreter's frames only"
    else:
        cell = "reported, no file:line"
    return cell + ("; goes on" if went_on else "; stops")


def timed(command, environment=None):
    start = time.monotonic()
    result = subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            env=environment)
    return time.monotonic() - start, result.returncode


def speed(zindle_run, build_dir, work):
    containers = build_dir / "bin" / "zindle_preload_containers"
    asan_containers = work / "containers-asan"
    subprocess.run(["g++", "-O2", "-std=c++20", "-pthread", "-fsanitize=address", "-o",
                    str(asan_containers), str(REPO / "tests" / "preload" / "containers.cpp")],
                   check=True)
    # In one process: a tool that follows only the process it started sees the whole run.
    python_tests = ["/usr/bin/python3", "-m", "test", "test_json", "test_list", "test_dict",
                    "test_set"]
    heaptrack_out = str(work / "speed-heaptrack")
    programs = [
        ("threaded C++ (containers, 8 threads)", [str(containers)], [str(asan_containers)]),
        ("Python tests (json, list, dict, set; one process)", python_tests, None),
    ]
    rows = []
    for name, command, asan in programs:
        plain, _ = timed(command)
        figures = [("glibc", plain)]
        figures.append(("zindle-run", timed([zindle_run, "--report", "none", "--"] + command)[0]))
        figures.append(("zindle-run --leaks",
                        timed([zindle_run, "--report", "none", "--leaks", "--"] + command)[0]))
        figures.append(("valgrind memcheck", timed(["valgrind", "--leak-check=full"] + command)[0]))
        figures.append(("heaptrack", timed(["heaptrack", "-o", heaptrack_out] + command)[0]))
        if asan:
            figures.append(("ASan build", timed(asan, dict(os.environ, ASAN_OPTIONS="detect_leaks=1"))[0]))
        rows.append((name, figures))
    print("\n| program | " + " | ".join(label for label, _ in rows[0][1]) + " |")
    print("|---" * (len(rows[0][1]) + 1) + "|")
    for name, figures in rows:
        cells = [f"{seconds:.2f} s ({seconds / figures[0][1]:.1f}x)" for _, seconds in figures]
        print(f"| {name} | " + " | ".join(cells) + " |")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build-dir", default=str(REPO / "build"))
    parser.add_argument("--speed", action="store_true")
    options = parser.parse_args()
    build_dir = Path(options.build_dir)
    zindle_run = str(build_dir / "bin" / "zindle-run")
    for tool in ("valgrind", "heaptrack", "heaptrack_print", "gcc", "g++"):
        if shutil.which(tool) is None:
            sys.exit(f"detection-table: {tool} is not installed")
    with tempfile.TemporaryDirectory() as folder:
        work = Path(folder)
        programs = build(work)
        print("| case | " + " | ".join(TOOLS) + " |")
        print("|---" * (len(TOOLS) + 1) + "|")
        for row, kind, case, function in CASES:
            cells = [judge(tool, kind, function,
                           run_tool(tool, kind, case, programs, zindle_run, work))
                     for tool in TOOLS]
            print(f"| {row} | " + " | ".join(cells) + " |", flush=True)
        print("\nzindle-run's defaults guard about one block in 4096 (and one in 2048 of those above 16 KB),"
              " and the first block of each new call stack once a thread's first 2048 have"
              " passed: the one faulty block of a case above, made among a program's first"
              " allocations, is never among them, so its use after release is caught only with"
              " --guard-sample 1 (or by the quarantine, for a write). A short overrun of a block"
              " guarded at its start, still inside its last page, is found on release.")
        if options.speed:
            speed(zindle_run, build_dir, work)


if __name__ == "__main__":
    main()
