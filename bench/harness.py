"""Runs gridsum against its yardsticks, and the reader against its own, and prints tables of
medians and ratios; then the tool and the yardsticks of the two links, dynamic against static.

Called by bench/run, which builds the programs first. Every comparison is paired: the tool and
its yardstick run alternately (A B A B ...), and the ratio quoted is the median of the pairwise
ratios, so that a slow moment of the machine weighs on both sides alike.

With --against, --phases or --callgrind it judges the build against another one instead (see
judge()): the tools paired on each shape, their reader and writer benchmarks, their phases, their
instruction counts.
"""

import argparse
import datetime
import json
import os
import re
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
import time

SHAPES = {
    # name: (rows, cols, low, high)
    "tall": (1_000_000, 8, -2147483648, 2147483647),
    "tall-short": (1_000_000, 8, -1000, 1000),
    "square": (1000, 1000, -1000, 1000),
    "big": (2000, 2000, -1000, 1000),
    "band": (100, 20_000, -1000, 1000),
    "wide": (1, 20_000, -1000, 1000),
}

# The yardsticks that each shape's targets are judged against, and the target ratios.
TARGETS = {"tall": {"wc -w": 0.32, "design floor": 1.8},
           "tall-short": {"wc -w": 0.60, "design floor": 1.5},
           "wide": {"fork loop": 1.15},
           "square": {"design floor": 0.80}, "big": {"design floor": 0.92},
           "band": {"design floor": 1.15}}

# The dynamically linked tool against the static one, and the yardsticks likewise: the target
# ratios, dynamic over static, by shape and program.
LINK_TARGETS = {"wide": {"gridsum": 1.25}}

# The reader's targets: two readers in step, as the tool reads, over the from_chars loop, in
# bytes a second over the same text, by the range of its values.
TEXT_TARGETS = {"-2147483648/2147483647": 3.5, "-1000/1000": 4.0}


def generate(build, data, name, rows, cols, low, high, seed, digits=0):
    """The path of a generated input; DIGITS, when not 0, pads each magnitude with zeros."""
    path = os.path.join(data, f"{name}.{seed}.txt")
    if not os.path.exists(path):
        argv = [os.path.join(build, "bench", "generate_matrix"), str(rows), str(cols), str(low),
                str(high), str(seed)] + ([str(digits)] if digits else [])
        with open(path + ".part", "wb") as out:
            subprocess.run(argv, stdout=out, check=True)
        os.rename(path + ".part", path)
    return path


def run_once(argv):
    """Seconds of wall time and peak RSS in KiB of one run, output discarded."""
    with open(os.devnull, "wb") as sink:
        start = time.perf_counter()
        process = subprocess.Popen(argv, stdout=sink, stderr=subprocess.PIPE)
        _, status, usage = os.wait4(process.pid, 0)
        elapsed = time.perf_counter() - start
        process.returncode = os.waitstatus_to_exitcode(status)
        error = process.stderr.read().decode(errors="replace")
        process.stderr.close()
    if process.returncode != 0:
        sys.exit(f"{' '.join(argv)} failed with status {process.returncode}: {error}")
    return elapsed, usage.ru_maxrss


def paired(tool, yardstick, repeats):
    """The tool's times, the yardstick's median, the median pairwise ratio, the tool's peak RSS."""
    run_once(tool)
    run_once(yardstick)
    tool_times, yard_times, ratios, peak = [], [], [], 0
    for _ in range(repeats):
        t, rss = run_once(tool)
        y, _ = run_once(yardstick)
        tool_times.append(t)
        yard_times.append(y)
        ratios.append(t / y)
        peak = max(peak, rss)
    return tool_times, statistics.median(yard_times), statistics.median(ratios), peak


def numpy_python():
    for python in ("python3", "/usr/bin/python3"):
        if shutil.which(python) and subprocess.run([python, "-c", "import numpy"],
                                                   capture_output=True).returncode == 0:
            return python
    return None


NUMPY_SUM = """
import sys, numpy
def load(path):
    with open(path) as f:
        rows, cols = map(int, f.readline().split("x"))
        return numpy.loadtxt(f, dtype=numpy.int32, ndmin=2).reshape(rows, cols)
a, b = load(sys.argv[1]), load(sys.argv[2])
s = a + b
sys.stdout.write("%dx%d\\n" % s.shape)
numpy.savetxt(sys.stdout, s, fmt="%d", delimiter=" ", newline=" \\n")
"""


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--build-name", default="the working tree",
                        help="what the build is, to print")
    parser.add_argument("--data", required=True)
    parser.add_argument("--repeats", type=int, default=11)
    parser.add_argument("--shapes", default=",".join(SHAPES), help="comma-separated shapes to run")
    parser.add_argument("--scaling", action="store_true", help="also print the scaling tables")
    parser.add_argument("--chart", help="write the scaling chart to this PNG (needs gnuplot)")
    parser.add_argument("--against", metavar="BUILD", help="pair the tool with the one built here")
    parser.add_argument("--against-name", default="old", help="what the other build is, to print")
    parser.add_argument("--pairs", type=int,
                        help="pairs a shape against the other build (default 15, 21 under 1 s)")
    parser.add_argument("--input", action="append", default=[],
                        metavar="NAME=ROWS,COLS,LOW,HIGH[,DIGITS]",
                        help="one more shape to judge by: dims, values, digits padded to")
    parser.add_argument("--phases", action="store_true",
                        help="print the phases of tall, tall-short and the --input shapes")
    parser.add_argument("--callgrind", action="store_true", help="print callgrind's counts")
    parser.add_argument("--text-filter", default=r"^(read|write)_[a-z_]*/.*/0$",
                        help="the reader and writer benchmarks to pair with the other build's")
    args = parser.parse_args()
    os.makedirs(args.data, exist_ok=True)
    if args.against or args.phases or args.callgrind:
        judge(args)
        return
    tool = os.path.join(args.build, "gridsum")
    fork_loop = os.path.join(args.build, "bench", "fork_loop")
    floor = os.path.join(args.build, "bench", "design_floor")
    python = numpy_python()
    link, twins = links(args.build)

    # The cores this run may use (taskset pins it to fewer), of the machine's.
    cores = f"{len(os.sched_getaffinity(0))} of {os.cpu_count()} cores"
    print(f"gridsum benchmark, {datetime.date.today()}, {cores}, "
          f"{args.repeats} pairs per yardstick; times are medians in seconds; the tool, and the "
          f"fork loop and the design floor it is judged against, are linked {link}ally")
    print()
    print("Each yardstick cell: its time, then the median ratio of gridsum's time to it, and the "
          "target where there is one. gridsum s is the median of all its runs in the row.")
    print()
    print("| shape | dims | gridsum s | wc -w | fork loop | design floor | numpy s (not judged) "
          "| peak RSS MiB | RSS budget MiB |")
    print("|---|---|---|---|---|---|---|---|---|")
    for name in args.shapes.split(","):
        rows, cols, low, high = SHAPES[name]
        first = generate(args.build, args.data, name, rows, cols, low, high, 1)
        second = generate(args.build, args.data, name, rows, cols, low, high, 2)
        run = [tool, first, second]
        yardsticks = {
            "wc -w": ["wc", "-w", first, second],
            "fork loop": [fork_loop, str(cols)],
            "design floor": [floor, str(rows), str(cols)],
        }
        budget = (12 * rows * cols) / 2**20 + 16
        tool_times, cells, peak = [], [], 0
        for label, argv in yardsticks.items():
            times, y, ratio, rss = paired(run, argv, args.repeats)
            tool_times += times
            peak = max(peak, rss)
            target = TARGETS[name].get(label)
            judged = f" (<= {target:.2f} {'met' if ratio <= target else 'MISSED'})" if target else ""
            cells.append(f"{y:.3f}: {ratio:.2f}{judged}")
        numpy_time = ""
        if python and not name.startswith("tall"):
            numpy_time = f"{run_once([python, '-c', NUMPY_SUM, first, second])[0]:.3f}"
        print(f"| {name} | {rows}x{cols} | {statistics.median(tool_times):.3f} | {' | '.join(cells)} "
              f"| {numpy_time} | {peak / 1024:.1f} | {budget:.1f} |")
    if not python:
        print()
        print("numpy: not available (install python3-numpy to show it)")

    link_pairs(args, link, twins)

    text_pairs(args.build, args.repeats)

    if args.scaling or args.chart:
        scaling(args, tool)


def dynamically_linked(path):
    """Whether the ELF executable at `path` names a program interpreter (the dynamic loader)."""
    with open(path, "rb") as f:
        ident = f.read(64)
        order = "<" if ident[5] == 1 else ">"
        if ident[4] == 2:  # 64-bit
            phoff, = struct.unpack_from(order + "Q", ident, 32)
            phentsize, phnum = struct.unpack_from(order + "HH", ident, 54)
        else:
            phoff, = struct.unpack_from(order + "I", ident, 28)
            phentsize, phnum = struct.unpack_from(order + "HH", ident, 42)
        f.seek(phoff)
        headers = f.read(phentsize * phnum)
    return any(struct.unpack_from(order + "I", headers, i * phentsize)[0] == 3  # PT_INTERP
               for i in range(phnum))


def links(build):
    """How the tool is linked, and the twins of the other link built beside it, by program."""
    link = "dynamic" if dynamically_linked(os.path.join(build, "gridsum")) else "static"
    other = "static" if link == "dynamic" else "dynamic"
    twins = {name: os.path.join(build, "bench", f"{name}_{other}")
             for name in ("gridsum", "fork_loop", "design_floor")}
    return link, twins if all(os.path.exists(path) for path in twins.values()) else {}


def link_pairs(args, link, twins):
    """Each shape by the tool of each link, and the wide shape's yardsticks of each, paired."""
    print()
    if not twins:
        print(f"The two links: no twins of the other link beside the {link} tool (are the "
              "static libraries installed?); no table")
        return
    print(f"The two links, dynamic against static (the build's own are linked {link}ally), paired; "
          "the cost a column is the time over the column count:")
    print()
    print("| shape | dims | program | dynamic s | static s | ratio | target | "
          "dynamic us/column | static us/column |")
    print("|---|---|---|---|---|---|---|---|---|")
    own = {"gridsum": os.path.join(args.build, "gridsum"),
           "fork_loop": os.path.join(args.build, "bench", "fork_loop"),
           "design_floor": os.path.join(args.build, "bench", "design_floor")}
    for name in args.shapes.split(","):
        rows, cols, low, high = SHAPES[name]
        first = generate(args.build, args.data, name, rows, cols, low, high, 1)
        second = generate(args.build, args.data, name, rows, cols, low, high, 2)
        programs = {"gridsum": [first, second]}
        if name == "wide":
            programs.update({"fork_loop": [str(cols)], "design_floor": [str(rows), str(cols)]})
        for program, program_args in programs.items():
            builds = {link: own[program], "static" if link == "dynamic" else "dynamic": twins[program]}
            dynamic_times, s, ratio, _ = paired([builds["dynamic"]] + program_args,
                                                [builds["static"]] + program_args, args.repeats)
            d = statistics.median(dynamic_times)
            target = LINK_TARGETS.get(name, {}).get(program)
            judged = f"<= {target:.2f} {'met' if ratio <= target else 'MISSED'}" if target else ""
            print(f"| {name} | {rows}x{cols} | {program.replace('_', ' ')} | {d:.3f} | {s:.3f} | "
                  f"{ratio:.2f} | {judged} | {d / cols * 1e6:.1f} | {s / cols * 1e6:.1f} |")


def text_benchmark(bench, name):
    """Bytes a second of one benchmark of matrix_text_bench, and its label."""
    out = subprocess.run([bench, f"--benchmark_filter=^{name}$", "--benchmark_min_time=0.2",
                          "--benchmark_format=json"], capture_output=True, text=True, check=True)
    run = json.loads(out.stdout)["benchmarks"][0]
    return run["bytes_per_second"], run.get("label", "")


def text_pairs(build, repeats):
    """The in-step reader on the machine's first scanner against the from_chars loop, paired."""
    bench = os.path.join(build, "bench", "matrix_text_bench")
    if not os.path.exists(bench):
        print(f"\nreader: {bench} not built; no reader table")
        return
    print()
    print("The reader against the from_chars loop, text in memory, 1,048,576 numbers 8 a line "
          "(bytes a second, medians; two readers in step, their bytes counting both copies):")
    print()
    print("| values | from_chars loop MB/s | in-step reader MB/s | scanner | ratio | target |")
    print("|---|---|---|---|---|---|")
    for values, target in TEXT_TARGETS.items():
        yardstick = f"from_chars_loop/{values}"
        reader = f"read_elements_in_step/{values}/0"
        text_benchmark(bench, yardstick)
        text_benchmark(bench, reader)
        yard_rates, reader_rates, ratios, label = [], [], [], ""
        for _ in range(repeats):
            y, _ = text_benchmark(bench, yardstick)
            r, label = text_benchmark(bench, reader)
            yard_rates.append(y)
            reader_rates.append(r)
            ratios.append(r / y)
        ratio = statistics.median(ratios)
        judged = f">= {target:.2f} {'met' if ratio >= target else 'MISSED'}"
        print(f"| {values.replace('/', '..')} | {statistics.median(yard_rates) / 1e6:.0f} | "
              f"{statistics.median(reader_rates) / 1e6:.0f} | {label} | {ratio:.2f} | {judged} |")


def median_time(argv, repeats):
    return statistics.median(run_once(argv)[0] for _ in range(repeats))


def scaling(args, tool):
    fork_loop = os.path.join(args.build, "bench", "fork_loop")
    floor = os.path.join(args.build, "bench", "design_floor")
    print()
    print("Time against column count, 1,000,000 elements, values in -1000..1000:")
    print()
    print("| cols | rows | gridsum s | per column us | design floor s | fork loop s |")
    print("|---|---|---|---|---|---|")
    by_cols = []
    for cols in (1, 10, 100, 1000, 10_000):
        rows = 1_000_000 // cols
        first = generate(args.build, args.data, f"cols{cols}", rows, cols, -1000, 1000, 1)
        second = generate(args.build, args.data, f"cols{cols}", rows, cols, -1000, 1000, 2)
        t = median_time([tool, first, second], args.repeats)
        f = median_time([floor, str(rows), str(cols)], args.repeats)
        k = median_time([fork_loop, str(cols)], args.repeats)
        by_cols.append((cols, t, f, k))
        print(f"| {cols} | {rows} | {t:.3f} | {t / cols * 1e6:.0f} | {f:.3f} | {k:.3f} |")
    print()
    print("Time against element count, 8 columns, values over the full 32-bit range:")
    print()
    print("| elements | rows | gridsum s | ns per element | wc -w s | design floor s |")
    print("|---|---|---|---|---|---|")
    by_elements = []
    for rows in (12_500, 125_000, 1_250_000):
        first = generate(args.build, args.data, f"rows{rows}", rows, 8, -2147483648, 2147483647, 1)
        second = generate(args.build, args.data, f"rows{rows}", rows, 8, -2147483648, 2147483647, 2)
        t = median_time([tool, first, second], args.repeats)
        w = median_time(["wc", "-w", first, second], args.repeats)
        f = median_time([floor, str(rows), "8"], args.repeats)
        by_elements.append((rows * 8, t, w, f))
        print(f"| {rows * 8} | {rows} | {t:.3f} | {t / (rows * 8) * 1e9:.1f} | {w:.3f} | {f:.3f} |")
    if args.chart:
        chart(args.chart, args.data, by_cols, by_elements)


def chart(path, data, by_cols, by_elements):
    if not shutil.which("gnuplot"):
        print(f"\nchart: gnuplot not found (install gnuplot-nox); {path} not written")
        return
    cols_file = os.path.join(data, "by_cols.dat")
    elements_file = os.path.join(data, "by_elements.dat")
    with open(cols_file, "w") as f:
        f.writelines(" ".join(str(v) for v in row) + "\n" for row in by_cols)
    with open(elements_file, "w") as f:
        f.writelines(" ".join(str(v) for v in row) + "\n" for row in by_elements)
    script = f"""
set terminal png size 1000,420
set output "{path}"
set multiplot layout 1,2
set logscale xy
set grid
set key top left
set xlabel "columns (1,000,000 elements)"
set ylabel "seconds"
set title "time against column count"
plot "{cols_file}" using 1:2 with linespoints title "gridsum", \\
     "{cols_file}" using 1:3 with linespoints title "design floor", \\
     "{cols_file}" using 1:4 with linespoints title "fork loop"
set xlabel "elements (8 columns)"
set title "time against element count"
plot "{elements_file}" using 1:2 with linespoints title "gridsum", \\
     "{elements_file}" using 1:3 with linespoints title "wc -w", \\
     "{elements_file}" using 1:4 with linespoints title "design floor"
unset multiplot
"""
    subprocess.run(["gnuplot"], input=script.encode(), check=True)
    print(f"\nchart: {path}")


# Judging a build against another: every figure is paired, A B then B A then A B ..., so that
# what a run leaves behind (a warm cache, a busy core) weighs on both alike.

def parse_inputs(given):
    """The shapes of --input NAME=ROWS,COLS,LOW,HIGH[,DIGITS], by name."""
    shapes = {}
    for entry in given:
        name, _, numbers = entry.partition("=")
        values = [int(v) for v in numbers.split(",")] if numbers else []
        if not name or len(values) not in (4, 5):
            sys.exit(f"--input {entry}: expected NAME=ROWS,COLS,LOW,HIGH[,DIGITS]")
        shapes[name] = tuple(values) + ((0,) if len(values) == 4 else ())
    return shapes


def input_files(args, name, shape):
    """The two inputs of a shape; those of --input are named by what they hold."""
    rows, cols, low, high, digits = shape
    file_name = name if name in SHAPES else f"input-{rows}x{cols}_{low}_{high}_{digits}"
    return [generate(args.build, args.data, file_name, rows, cols, low, high, seed, digits)
            for seed in (1, 2)]


def run_timed(argv, piped=False):
    """Seconds of wall time of one run and its standard error; its output discarded, or piped
    through cat with `piped`."""
    with open(os.devnull, "wb") as sink:
        read_end, write_end = os.pipe() if piped else (None, None)
        start = time.perf_counter()
        cat = subprocess.Popen(["cat"], stdin=read_end, stdout=sink) if piped else None
        process = subprocess.Popen(argv, stdout=write_end if piped else sink,
                                   stderr=subprocess.PIPE)
        if piped:
            os.close(read_end)
            os.close(write_end)
        error = process.stderr.read().decode(errors="replace")
        process.wait()
        if cat:
            cat.wait()
        elapsed = time.perf_counter() - start
        process.stderr.close()
    if process.returncode != 0:
        sys.exit(f"{' '.join(argv)} failed with status {process.returncode}: {error}")
    return elapsed, error


def alternated(new, old, pairs):
    """Runs `new` and `old` (callables giving a figure) in pairs, A B then B A ...; the lists of
    the figures of each."""
    new_figures, old_figures = [], []
    for i in range(pairs):
        if i % 2 == 0:
            new_figures.append(new())
            old_figures.append(old())
        else:
            old_figures.append(old())
            new_figures.append(new())
    return new_figures, old_figures


def spread(ratios):
    """The median of the ratios, their IQR and their range, as printed."""
    q1, median, q3 = statistics.quantiles(ratios, n=4, method="inclusive")
    return f"{median:.3f} | {q1:.3f}–{q3:.3f} | {min(ratios):.3f}–{max(ratios):.3f}"


def load():
    return "/".join(f"{v:.2f}" for v in os.getloadavg())


def judge(args):
    shapes = {name: SHAPES[name] + (0,) for name in args.shapes.split(",")}
    shapes.update(parse_inputs(args.input))
    cores = len(os.sched_getaffinity(0))
    if args.against:
        print(f"gridsum against {args.against_name}, {datetime.date.today()}, {cores} cores; "
              f"new: {args.build_name} ({args.build}), old: {args.against_name} ({args.against})")
    else:
        print(f"gridsum, {datetime.date.today()}, {cores} cores: {args.build_name} ({args.build})")
    if args.against:
        pair_tools(args, shapes)
        pair_text(args)
    if args.phases:
        timed = {name: SHAPES[name] + (0,) for name in ("tall", "tall-short")}
        timed.update((name, shape) for name, shape in shapes.items() if name not in SHAPES)
        phases(args, timed)
    if args.callgrind:
        callgrind(args)


def side_by_side(args, program):
    """Copies of the new and the old build's `program` at paths of one length: the kernel puts
    the path on the new process's stack, and a longer one moves all that follows it."""
    copies = []
    for label, build in (("new", args.build), ("old", args.against)):
        folder = os.path.join(args.data, "paired", label)
        os.makedirs(folder, exist_ok=True)
        copy = os.path.join(folder, os.path.basename(program))
        shutil.copy2(os.path.join(build, program), copy)
        copies.append(copy)
    return copies


def pair_tools(args, shapes):
    new_tool, old_tool = side_by_side(args, "gridsum")
    print()
    print("The tools paired, new then old, old then new, ...: times are medians in seconds; the "
          "ratio is new over old, the median of the pairs' ratios, then their IQR and range; "
          "the load is uptime's (1, 5, 15 minutes) before and after the row.")
    print()
    print("| shape | dims | digits | pairs | new s | old s | ratio | IQR | min–max "
          "| load before | load after |")
    print("|---|---|---|---|---|---|---|---|---|---|---|")
    rows = [(name, shape, False) for name, shape in shapes.items()]
    if "tall" in shapes:
        rows.insert(list(shapes).index("tall") + 1, ("tall piped", shapes["tall"], True))
    for name, shape, piped in rows:
        files = input_files(args, name.split()[0], shape)
        new = lambda: run_timed([new_tool] + files, piped)[0]
        old = lambda: run_timed([old_tool] + files, piped)[0]
        before = load()
        first, _ = alternated(new, old, 1)
        pairs = args.pairs or (21 if first[0] < 1 else 15)
        new_times, old_times = alternated(new, old, pairs)
        ratios = [n / o for n, o in zip(new_times, old_times)]
        rows_cols = f"{shape[0]}x{shape[1]}"
        print(f"| {name} | {rows_cols} | {shape[4] or ''} | {pairs} | "
              f"{statistics.median(new_times):.3f} | {statistics.median(old_times):.3f} | "
              f"{spread(ratios)} | {before} | {load()} |", flush=True)


def benchmark_names(bench):
    out = subprocess.run([bench, "--benchmark_list_tests"], capture_output=True, text=True,
                         check=True)
    return out.stdout.split()


def pair_text(args):
    """The reader and writer benchmarks that both builds have, paired by name."""
    print()
    if not os.path.exists(os.path.join(args.against, "bench", "matrix_text_bench")):
        print(f"reader and writer: {args.against_name} has no matrix_text_bench; no table")
        return
    new_bench, old_bench = side_by_side(args, os.path.join("bench", "matrix_text_bench"))
    old_names = set(benchmark_names(old_bench))
    names = [n for n in benchmark_names(new_bench)
             if n in old_names and re.search(args.text_filter, n)]
    pairs = args.pairs or 15
    print(f"The reader and writer benchmarks of both builds, paired, {pairs} pairs each "
          f"(those matching {args.text_filter}): bytes a second, medians; the ratio is new over "
          "old, the median of the pairs' ratios, then their IQR and range.")
    print()
    print("| benchmark | path | new MB/s | old MB/s | ratio | IQR | min–max | load before "
          "| load after |")
    print("|---|---|---|---|---|---|---|---|---|")
    for name in names:
        labels = {}

        def rate(bench):
            bytes_per_second, labels[bench] = text_benchmark(bench, name)
            return bytes_per_second
        before = load()
        new_rates, old_rates = alternated(lambda: rate(new_bench), lambda: rate(old_bench), pairs)
        label = labels[new_bench] + ("" if labels[new_bench] == labels[old_bench]
                                     else f" (old: {labels[old_bench]})")
        ratios = [n / o for n, o in zip(new_rates, old_rates)]
        print(f"| {name} | {label} | {statistics.median(new_rates) / 1e6:.0f} | "
              f"{statistics.median(old_rates) / 1e6:.0f} | {spread(ratios)} | {before} | "
              f"{load()} |", flush=True)


# The phases that gridsum_phases prints, and those made of them, in the order printed.
PHASE_ROWS = [("reading", "reading"), ("  read() calls", "read_calls"),
              ("  operands' prefault", "operand_prefault"),
              ("  scanning and conversion (the rest)", "scanning"),
              ("starting the workers", "starting_workers"),
              ("  result's prefault", "result_prefault"), ("  forks (the rest)", "forks"),
              ("waiting for the workers", "waiting"), ("write_matrix", "writing"),
              ("unmapping", "unmapping"), ("total, reading to exit", "total")]


def phase_times(argv):
    _, error = run_timed(argv)
    times = {}
    for line in error.splitlines():
        fields = line.split()
        if len(fields) == 3 and fields[0] == "phase":
            times[fields[1]] = float(fields[2])
    times["scanning"] = times["reading"] - times["read_calls"] - times["operand_prefault"]
    times["forks"] = times["starting_workers"] - times["result_prefault"]
    return times


def phases(args, shapes):
    """The median of each phase over the runs, by shape, for each build that has the timers."""
    builds = {"new": os.path.join(args.build, "bench", "gridsum_phases")}
    if args.against:
        builds["old"] = os.path.join(args.against, "bench", "gridsum_phases")
    missing = [label for label, path in builds.items() if not os.path.exists(path)]
    print()
    if "new" in missing:
        print("phases: no gridsum_phases (configure with -DGRIDSUM_PHASE_TIMERS=ON); no table")
        return
    if missing:
        print(f"({args.against_name} has no phase timers: the phases of the new build alone)")
        del builds["old"]
    elif args.against:
        builds["new"], builds["old"] = side_by_side(args, os.path.join("bench", "gridsum_phases"))
    runs = args.pairs or 15
    alternating = "; the builds alternating" if len(builds) > 1 else ""
    print(f"The parent's phases, milliseconds, medians of {runs} runs of each build "
          f"(gridsum_phases, output to /dev/null{alternating}):")
    print()
    columns = [(name, label) for name in shapes for label in builds]
    print("| phase | " + " | ".join(f"{name} {label}" for name, label in columns) + " |")
    print("|---|" + "---|" * len(columns))
    medians = {}
    for name, shape in shapes.items():
        files = input_files(args, name, shape)
        if len(builds) == 1:
            figures = {"new": [phase_times([builds["new"]] + files) for _ in range(runs)]}
        else:
            new, old = alternated(lambda: phase_times([builds["new"]] + files),
                                  lambda: phase_times([builds["old"]] + files), runs)
            figures = {"new": new, "old": old}
        for label, runs_of_build in figures.items():
            medians[name, label] = {key: statistics.median(run[key] for run in runs_of_build)
                                    for _, key in PHASE_ROWS}
    for title, key in PHASE_ROWS:
        print(f"| {title} | " + " | ".join(f"{medians[column][key]:.1f}" for column in columns)
              + " |")


# The inputs of the instruction counts: a tenth of tall and of tall-short, as valgrind runs
# about fifty times slower.
CALLGRIND_SHAPES = {"tall/10": (100_000, 8, -2147483648, 2147483647),
                    "tall-short/10": (100_000, 8, -1000, 1000)}


def instructions(tool, files):
    """Callgrind's count of the instructions the parent ran, and the workers counted apart
    (valgrind follows a fork whatever --trace-children says; that is about exec)."""
    with tempfile.TemporaryDirectory() as out_dir:
        process = subprocess.Popen(["valgrind", "--tool=callgrind", "--trace-children=no",
                                    f"--callgrind-out-file={out_dir}/callgrind.out.%p", tool]
                                   + files, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                   text=True)
        _, error = process.communicate()
    if process.returncode != 0:
        sys.exit(f"valgrind {tool} failed: {error[-2000:]}")
    counts = dict(re.findall(r"^==(\d+)== Collected : (\d+)$", error, re.M))
    return int(counts[str(process.pid)]), len(counts) - 1


def callgrind(args):
    print()
    if not shutil.which("valgrind"):
        print("callgrind: valgrind not found (install valgrind); no table")
        return
    builds = {"new": os.path.join(args.build, "gridsum")}
    if args.against:
        builds["new"], builds["old"] = side_by_side(args, "gridsum")
    print("Instructions the parent ran (callgrind's Ir; valgrind shows no AVX-512, so the tool "
          "runs the scanner it finds best without it):")
    print()
    print("| shape | dims | " + " | ".join(f"{label} Ir" for label in builds)
          + (" | ratio new/old" if len(builds) > 1 else "") + " | workers |")
    print("|---|---|" + "---|" * len(builds) + ("---|" if len(builds) > 1 else "") + "---|")
    for name, (rows, cols, low, high) in CALLGRIND_SHAPES.items():
        files = input_files(args, name.replace("/", "-"), (rows, cols, low, high, 0))
        counts = {label: instructions(tool, files) for label, tool in builds.items()}
        cells = [f"{counts[label][0]:,}" for label in builds]
        if len(builds) > 1:
            cells.append(f"{counts['new'][0] / counts['old'][0]:.4f}")
        print(f"| {name} | {rows}x{cols} | " + " | ".join(cells)
              + f" | {counts['new'][1]} |", flush=True)


if __name__ == "__main__":
    main()
