"""Runs gridsum against its yardsticks, and the reader against its own, and prints tables of
medians and ratios; then the tool and the yardsticks of the two links, dynamic against static.

Called by bench/run, which builds the programs first. Every comparison is paired: the tool and
its yardstick run alternately (A B A B ...), and the ratio quoted is the median of the pairwise
ratios, so that a slow moment of the machine weighs on both sides alike.
"""

import argparse
import datetime
import json
import os
import shutil
import statistics
import struct
import subprocess
import sys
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


def generate(build, data, name, rows, cols, low, high, seed):
    path = os.path.join(data, f"{name}.{seed}.txt")
    if not os.path.exists(path):
        with open(path + ".part", "wb") as out:
            subprocess.run([os.path.join(build, "bench", "generate_matrix"), str(rows), str(cols),
                            str(low), str(high), str(seed)], stdout=out, check=True)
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
    parser.add_argument("--data", required=True)
    parser.add_argument("--repeats", type=int, default=11)
    parser.add_argument("--shapes", default=",".join(SHAPES), help="comma-separated shapes to run")
    parser.add_argument("--scaling", action="store_true", help="also print the scaling tables")
    parser.add_argument("--chart", help="write the scaling chart to this PNG (needs gnuplot)")
    args = parser.parse_args()
    os.makedirs(args.data, exist_ok=True)
    tool = os.path.join(args.build, "gridsum")
    fork_loop = os.path.join(args.build, "bench", "fork_loop")
    floor = os.path.join(args.build, "bench", "design_floor")
    python = numpy_python()
    link, twins = links(args.build)

    print(f"gridsum benchmark, {datetime.date.today()}, {os.cpu_count()} cores, "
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


if __name__ == "__main__":
    main()
