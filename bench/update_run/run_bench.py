#!/usr/bin/python3
"""The update-run benchmark's body, run inside the sandbox by run_bench.sh.

Prebuilds one response package per size (KZOR parameters and one main antivirus signature object,
zlib then DES-CBC, written with the distribution-server peer's own helpers, never the client's
encoder: tests/update/e2e/large_package.py) and serves its bytes from a tiny responder over plain
HTTP or TLS, so that none of the preparation counts in the client's wall time. Then times the
installed program against it, and the reference decryption and inflate (update_run_raw) on the
same stored bytes.

Each response is signed for the request's nonce (the signature object at its head, made with the
distribution-server peer's independent signer and the build's development keys). Beside each
update run, the same run of the program with the checks of signed content taken out
(update_run_unsigned) against the same package without its signature object: what signing
costs. The two runs of a pair alternate which goes first, at least SIGNED_PAIRS pairs are made,
and the goal line gives the median of the pairs' own ratios with their spread.

/tmp and /var are memory in the sandbox; a folder of the build tree is bound over
/var/lib/velkarin for the whole benchmark, so that what the program keeps there is on disk, as
on a real host.
"""
import calendar
import json
import os
import random
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

SOURCE = os.environ["VLK_SOURCE_DIR"]
BINARY = os.environ["VLK_BINARY_DIR"]
sys.path.insert(0, os.path.join(SOURCE, "tests/update/e2e"))
import large_package  # noqa: E402
from e2e_support import (ConfigService, LOG_FILE, PROGRAM, STANDINS,  # noqa: E402
                         install_program, make_server_pki, reset_state, system_section)

OBJECT_ID = large_package.OBJECT_ID
INSTALLED = "/opt/velkarin/vir_sig/vir_high"
RAW = os.path.join(BINARY, "bench/update_run/update_run_raw")
MEASURE = os.path.join(BINARY, "bench/update_run/update_run_measure")
UNSIGNED = os.path.join(BINARY, "bench/update_run/update_run_unsigned")
UNSIGNED_PROGRAM = "/opt/velkarin/update_unsigned"
CACHE = os.path.join(BINARY, "bench/update_run/data")
STATE_ON_DISK = os.path.join(BINARY, "bench/update_run/var_lib")
STATE = "/var/lib/velkarin"
MIB = 1 << 20
CHUNK = 64 * MIB
# The program takes at most 1 GiB of plain data from one package, the parameters object's
# included, so the signature object stays a little below it.
MAX_MIB = 1023
TRANSPORTS = ("http", "tls")
# The goals of a run that holds neither the package nor its plain data.
PEAK_GOAL_MIB = 64
PEAK_GROWTH_GOAL_MIB = 8
WALL_GOAL = 0.7
CPU_GOAL = 1.1
TMP_GOAL_MIB = 64
SIGNED_GOAL = 1.05
# Signed runs and their unsigned twins made at least, whatever RUNS says: a few per cent between
# two runs is within what one pair varies by.
SIGNED_PAIRS = 5


def plain_chunks(size):
    """Signature header, then bytes of twelve symbols drawn at random: about 3.6 bits of entropy
    per byte, so deflate gets about 2:1. Yields the data in chunks of at most CHUNK bytes: one
    draw of more than 256 MiB is beyond random.randbytes, and the largest sizes are not to be
    held in memory more than once."""
    header = large_package.SIGNATURE_HEADER
    table = bytes(b"abcdefghijkl"[i % 12] for i in range(256))
    rng = random.Random(7)
    yield header
    left = size - len(header)
    while left > 0:
        n = min(left, CHUNK)
        yield rng.randbytes(n).translate(table)
        left -= n


def prepare(plain_size):
    """Writes (once per size) the unsigned response package and the object's stored bytes
    beside it; returns the package's path and the object's signed-response entry."""
    os.makedirs(CACHE, exist_ok=True)
    package_path = os.path.join(CACHE, "package-%d.bin" % plain_size)
    entry_path = os.path.join(CACHE, "entry-%d.json" % plain_size)
    if all(os.path.exists(p) for p in (package_path, package_path + ".stored", entry_path)):
        with open(entry_path) as f:
            return package_path, json.load(f)
    print("preparing %d MiB of plain data (once; kept in %s) ..." % (plain_size // MIB, CACHE),
          flush=True)
    entry = large_package.write_package(plain_chunks(plain_size), package_path + ".tmp")
    os.replace(package_path + ".tmp.stored", package_path + ".stored")
    os.replace(package_path + ".tmp", package_path)
    with open(entry_path, "w") as f:
        json.dump(entry, f)
    return package_path, entry


def client_section(port, transport):
    """The configuration's server section: plain HTTP, or TLS as test_update_run.py sets it."""
    if transport == "tls":
        return ("update { use_custom_server: true server: \"127.0.0.1\" port: %d "
                "failoverport: %d fail_over_to_qob: false use_legacy_qob: 0 ocsp_mode: 0 }"
                % (port, port))
    return system_section("127.0.0.1", port, port)


class Run:
    """What update_run_measure saw of one run of the program."""

    def __init__(self, values, started, ended):
        self.code = int(values["exit"])
        self.wall = float(values["wall_seconds"])
        self.cpu = float(values["cpu_seconds"])
        self.peak = int(values["peak_rss_kib"]) * 1024
        self.written = int(values["write_bytes"])
        self.cancelled = int(values["cancelled_write_bytes"])
        # /tmp, then the file system under /var/lib/velkarin: used space at the start, its
        # high-water mark during the run above the start, and what was left at the end.
        self.start = [int(values["used_start_kib_%d" % i]) * 1024 for i in range(2)]
        self.high = [(int(values["used_peak_kib_%d" % i]) - int(values["used_start_kib_%d" % i]))
                     * 1024 for i in range(2)]
        self.left = [(int(values["used_end_kib_%d" % i]) - int(values["used_start_kib_%d" % i]))
                     * 1024 for i in range(2)]
        self.started, self.ended = started, ended


def update_run(program=PROGRAM):
    """Runs the program once. It is started by a small helper of its own (update_run_measure): a
    child forked from this Python process would count the memory this process holds (the
    package, the plain data of the preparation) in its own peak."""
    started = time.time()
    run = subprocess.run([MEASURE, "--watch", "/tmp", "--watch", STATE, program, "-o", OBJECT_ID],
                         capture_output=True, text=True)
    lines = run.stdout.strip().splitlines()
    if run.returncode != 0 or not lines:
        raise SystemExit("update_run_measure failed: " + run.stderr)
    fields = lines[-1].split()
    return Run(dict(zip(fields[::2], fields[1::2])), started, time.time())


def goal_line(name, ratio, limit):
    """One goal line, in the form every benchmark prints."""
    return "%s ratio %.3f (goal <= %.2f) %s" % (name, ratio, limit,
                                               "met" if ratio <= limit else "MISSED")


def spread(ratios):
    """How far the per-pair ratios of signed against unsigned runs lie apart, in words."""
    low, high = (statistics.quantiles(ratios, n=4, method="inclusive")[i] for i in (0, 2))
    return ("median of %d alternating pairs; per pair %.3f to %.3f, interquartile %.3f to %.3f"
            % (len(ratios), min(ratios), max(ratios), low, high))


def mib_goal_line(name, size, limit_mib):
    """A goal line of an amount of memory or space, in MiB."""
    return "%s %.1f MiB (goal <= %d MiB) %s" % (name, size / MIB, limit_mib,
                                               "met" if size <= limit_mib * MIB else "MISSED")


def mib_line(name, size):
    """An amount shown for information, without a goal."""
    return "%s %.1f MiB (no goal)" % (name, size / MIB)


# Where the run's time goes, from the log's time stamps: each phase ends at the first line
# (source base name, message start; any of the pairs given) after the previous phase's end. The
# same lines over both transports; a phase whose line a run does not write ends the list.
PHASES = [
    ("set-up, connected, request made", [("zrv", "Request params:")]),
    ("package received", [("object", "Processing object : KZO Response")]),
    ("unpacked (DES-CBC, inflate, CRC)", [("comp_update", "Received component")]),
    ("staged (work file written)", [("comp_update", "Saved object data")]),
    ("verified and installed", [("comp_update", "Installed component")]),
]
STAMP = re.compile(r"^(\d{8}) (\d\d):(\d\d):(\d\d)\.(\d{3}) TZ=([+-])(\d\d)(\d\d) \[[^]]*\] "
                   r"(\S+?):\d+ (.*)$")


def phases(started, ended):
    """(phase, seconds) of the last run, and the time from the last phase to the exit."""
    stamps = []
    with open(LOG_FILE, errors="replace") as f:
        for line in f:
            m = STAMP.match(line)
            if not m:
                continue
            day = time.strptime(m[1], "%Y%m%d")
            offset = (int(m[7]) * 3600 + int(m[8]) * 60) * (1 if m[6] == "+" else -1)
            t = (calendar.timegm(day) + int(m[2]) * 3600 + int(m[3]) * 60 + int(m[4]) +
                 int(m[5]) / 1000.0 - offset)
            stamps.append((t, m[9], m[10]))
    out, last, i = [], started, 0
    for name, marks in PHASES:
        while i < len(stamps) and not any(stamps[i][1] == source and
                                           stamps[i][2].startswith(message)
                                           for source, message in marks):
            i += 1
        if i == len(stamps):
            return out
        out.append((name, stamps[i][0] - last))
        last = stamps[i][0]
    out.append(("after-run actions, exit", ended - last))
    return out


def raw_decode(stored_path, plain_size):
    """Wall and processor seconds the reference program takes for one decryption and inflate of
    the object."""
    raw = subprocess.run([RAW, stored_path, str(plain_size), "1"], capture_output=True, text=True)
    if raw.returncode != 0:
        raise SystemExit("update_run_raw failed: " + raw.stderr)
    return (float(raw.stdout.split("raw_best_seconds")[1]),
            float(raw.stdout.split("raw_best_cpu_seconds")[1].split()[0]))


def reset_client():
    """The client as before each run: the previous release installed, no trust state kept."""
    reset_state()
    with open("/opt/velkarin/libav.so", "wb") as f:
        f.write(open(os.path.join(STANDINS, "libav_good.so"), "rb").read())
    os.makedirs("/opt/velkarin/vir_sig", exist_ok=True)
    with open(INSTALLED, "wb") as f:
        f.write(b"VLKAVSIG 00001.00001\nsignatures of the previous release")


def check_installed(plain_size, run, program):
    if run.code != 0:
        sys.stdout.write(open(LOG_FILE, errors="replace").read())
        raise SystemExit("%s exited with %d" % (program, run.code))
    if not os.path.exists(INSTALLED) or os.path.getsize(INSTALLED) != plain_size:
        sys.stdout.write(open(LOG_FILE, errors="replace").read())
        raise SystemExit("the signature was not installed")


def sizes_argument(text):
    """Plain sizes in MiB, separated by commas or blanks: "256", "64,256,1000", "64 256 1000"."""
    words = text.replace(",", " ").split()
    if not words or not all(w.isdigit() and 1 <= int(w) <= MAX_MIB for w in words):
        raise SystemExit("PLAIN_MIB: whole numbers from 1 to %d, separated by commas or blanks, "
                         "not %r" % (MAX_MIB, text))
    return [int(w) * MIB for w in words]


def transports_argument(text):
    """Transports, separated by commas or blanks: "http", "tls", "http,tls"."""
    words = text.replace(",", " ").split()
    if not words or not all(w in TRANSPORTS for w in words):
        raise SystemExit("TRANSPORTS: http and/or tls, separated by commas or blanks, not %r"
                         % text)
    return words


def bench(plain_size, transport, pki, runs, label):
    """Makes the runs of one size over one transport and prints their figures; returns the goal
    lines, each name followed by label, and the largest peak."""
    package_path, entry = prepare(plain_size)
    stored_path = package_path + ".stored"
    with open(package_path, "rb") as f:
        package = f.read()
    package_size = len(package)
    stored_size = os.path.getsize(stored_path)

    responder = large_package.Responder(package, entry, pki if transport == "tls" else None)
    del package
    config = ConfigService({3: client_section(responder.port, transport)})
    pairs = max(runs, SIGNED_PAIRS)
    try:
        measured, raws, raw_cpus, unsigned_walls, pair_ratios = [], [], [], [], []
        for pair in range(pairs):
            # Each signed run has its unsigned twin: the same run without the checks of signed
            # content, against the package without its signature object. Which of the two goes
            # first alternates, so that neither always finds what the other left warm or busy.
            walls = {}
            for signed in ((False, True) if pair % 2 == 0 else (True, False)):
                reset_client()
                responder.signed = signed
                if not signed:
                    unsigned = update_run(UNSIGNED_PROGRAM)
                    check_installed(plain_size, unsigned, "update_run_unsigned")
                    walls[signed] = unsigned.wall
                    print("unsigned run: %.3f s" % unsigned.wall, flush=True)
                    continue
                run = update_run()
                check_installed(plain_size, run, "update")
                walls[signed] = run.wall
                print("update run: %.3f s (processor %.3f s), peak resident %.1f MiB, written "
                      "to disk %.1f MiB (%.1f MiB of it cancelled), high-water /tmp %+.1f MiB, "
                      "%s %+.1f MiB" % (run.wall, run.cpu, run.peak / MIB, run.written / MIB,
                                        run.cancelled / MIB, run.high[0] / MIB, STATE,
                                        run.high[1] / MIB), flush=True)
                # From the log of this run, before the next run's reset removes it.
                for name, seconds in phases(run.started, run.ended):
                    print("    %-34s %7.3f s" % (name, seconds))
                measured.append(run)
            unsigned_walls.append(walls[False])
            pair_ratios.append(walls[True] / walls[False])
            print("    %-34s %7.3f (%s first)" % (
                "signed against unsigned", pair_ratios[-1],
                "unsigned" if pair % 2 == 0 else "signed"), flush=True)
            # The reference right after each pair, so that both see the same load on the machine.
            raw, raw_cpu = raw_decode(stored_path, plain_size)
            raws.append(raw)
            raw_cpus.append(raw_cpu)
            print("    %-34s %7.3f s (processor %.3f s), ratio %.3f" % (
                "reference DES-CBC + inflate", raw, raw_cpu, measured[-1].wall / raw),
                flush=True)
    finally:
        config.stop()
        responder.close()

    wall = min(r.wall for r in measured)
    cpu = min(r.cpu for r in measured)
    peak = max(r.peak for r in measured)
    raw_best, raw_cpu_best = min(raws), min(raw_cpus)
    unsigned_best = min(unsigned_walls)
    signed_spread = spread(pair_ratios)
    ratios = sorted(r.wall / raw for r, raw in zip(measured, raws))
    written = max(r.written for r in measured)
    tmp_high = max(r.high[0] for r in measured)
    state_high = max(r.high[1] for r in measured)
    print()
    print("plain data        %10.1f MiB" % (plain_size / MIB))
    print("stored object     %10.1f MiB (compression %.2f:1)" % (stored_size / MIB,
                                                                  plain_size / stored_size))
    print("response package  %10.1f MiB" % (package_size / MIB))
    print("update run        %10.3f s (best of %d)" % (wall, pairs))
    print("unsigned run      %10.3f s (best of %d)" % (unsigned_best, pairs))
    print("signed/unsigned   %10.3f   %s" % (statistics.median(pair_ratios), signed_spread))
    print("raw DES + inflate %10.3f s (best of %d)" % (raw_best, pairs))
    print("wall-time ratio   %10.3f   median of the runs' own ratios" % ratios[len(ratios) // 2])
    print("processor time    %10.3f s (best of %d) against %.3f s (best of %d)" % (
        cpu, pairs, raw_cpu_best, pairs))
    # What a design costs that holds the received package and the plain data of its largest
    # object in memory at once.
    print("peak resident     %10.1f MiB (largest of %d) against package + largest plain object "
          "%.1f MiB" % (peak / MIB, pairs, (package_size + plain_size) / MIB))
    print("written to disk   %10.1f MiB (largest of %d)" % (written / MIB, pairs))
    print("high-water /tmp   %10.1f MiB above its start (largest of %d)" % (tmp_high / MIB, pairs))
    print("high-water %s %.1f MiB above its start (largest of %d; the file system is shared "
          "with whatever else runs)" % (STATE, state_high / MIB, pairs))
    return [
        goal_line("update-run wall time%s (best against best)" % label, wall / raw_best,
                  WALL_GOAL),
        goal_line("update run signed against unsigned%s (%s)" % (label, signed_spread),
                  statistics.median(pair_ratios), SIGNED_GOAL),
        goal_line("update-run processor time%s (best against best)" % label,
                  cpu / raw_cpu_best, CPU_GOAL),
        mib_goal_line("update-run peak resident%s" % label, peak, PEAK_GOAL_MIB),
        mib_goal_line("update-run /tmp high-water above its start%s" % label, tmp_high,
                      TMP_GOAL_MIB),
        mib_line("update-run written to disk%s" % label, written),
        mib_line("update-run %s high-water above its start%s" % (STATE, label), state_high),
    ], peak


def state_on_disk():
    """Binds a folder of the build tree over /var/lib/velkarin (memory in the sandbox)."""
    shutil.rmtree(STATE_ON_DISK, ignore_errors=True)
    os.makedirs(STATE, exist_ok=True)
    shutil.copytree(STATE, STATE_ON_DISK, symlinks=True)
    os.chmod(STATE_ON_DISK, 0o755)
    subprocess.run(["mount", "--bind", STATE_ON_DISK, STATE], check=True)


def main():
    sizes = sizes_argument(sys.argv[1]) if len(sys.argv) > 1 else [64 * MIB, 256 * MIB,
                                                                    1000 * MIB]
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else SIGNED_PAIRS
    transports = transports_argument(sys.argv[3]) if len(sys.argv) > 3 else list(TRANSPORTS)
    state_on_disk()
    install_program()
    shutil.copy2(UNSIGNED, UNSIGNED_PROGRAM)
    pki = make_server_pki(tempfile.mkdtemp(prefix="pki-")) if "tls" in transports else None
    # Every goal line names its size and transport, and the lines come at the end, goal by goal
    # and transport by transport, so that each goal's growth with the size reads down one column.
    goals, peaks = [], {}
    for transport in transports:
        for plain_size in sizes:
            label = " at %d MiB over %s" % (plain_size // MIB, transport)
            print("== %d MiB of plain data over %s" % (plain_size // MIB, transport), flush=True)
            lines, peaks[transport, plain_size] = bench(plain_size, transport, pki, runs, label)
            goals.append(lines)
            print()
    growth = []
    if len(sizes) > 1:
        small, large = min(sizes), max(sizes)
        for transport in transports:
            growth.append(mib_goal_line(
                "update-run peak resident at %d MiB above that at %d MiB over %s" % (
                    large // MIB, small // MIB, transport),
                peaks[transport, large] - peaks[transport, small], PEAK_GROWTH_GOAL_MIB))
    print()
    for lines in zip(*goals):
        for line in lines:
            print(line)
    for line in growth:
        print(line)


if __name__ == "__main__":
    main()
