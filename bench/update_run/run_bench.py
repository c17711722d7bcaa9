#!/usr/bin/python3
"""The update-run benchmark's body, run inside the sandbox by run_bench.sh.

Prebuilds one response package (KZOR parameters and one main antivirus signature object, zlib
then DES-CBC, written with the distribution-server peer's own helpers, never the client's
encoder) and serves its bytes from a tiny HTTP responder, so that none of the preparation counts
in the client's wall time. Then times the installed program against it, and the reference
decryption and inflate (update_run_raw) on the same stored bytes.

Each response is signed for the request's nonce (the signature object at its head, made with the
distribution-server peer's independent signer and the build's development keys). Beside each
update run, the same run of the program with the checks of signed content taken out
(update_run_unsigned) against the same package without its signature object: what signing
costs.
"""
import calendar
import hashlib
import os
import random
import re
import shutil
import socket
import struct
import subprocess
import sys
import threading
import time
import zlib

from cryptography.hazmat.primitives import padding

SOURCE = os.environ["VLK_SOURCE_DIR"]
BINARY = os.environ["VLK_BINARY_DIR"]
sys.path.insert(0, os.path.join(SOURCE, "tests/update/e2e"))
sys.path.insert(0, os.path.join(SOURCE, "tests/peers/dist_server"))
import dist_server  # noqa: E402
import signing  # noqa: E402
from e2e_support import (ConfigService, LOG_FILE, PROGRAM, STANDINS,  # noqa: E402
                         install_program, reset_state, system_section, version)

OBJECT_ID = "07002000VVDB04000"
INSTALLED = "/opt/velkarin/vir_sig/vir_high"
RAW = os.path.join(BINARY, "bench/update_run/update_run_raw")
MEASURE = os.path.join(BINARY, "bench/update_run/update_run_measure")
UNSIGNED = os.path.join(BINARY, "bench/update_run/update_run_unsigned")
UNSIGNED_PROGRAM = "/opt/velkarin/update_unsigned"
CACHE = os.path.join(BINARY, "bench/update_run/data")
MIB = 1 << 20
CHUNK = 64 * MIB
# The program takes at most 1 GiB of plain data from one package, the parameters object's
# included, so the signature object stays a little below it.
MAX_MIB = 1023


def plain_chunks(size):
    """Signature header, then bytes of twelve symbols drawn at random: about 3.6 bits of entropy
    per byte, so deflate gets about 2:1. Yields the data in chunks of at most CHUNK bytes: one
    draw of more than 256 MiB is beyond random.randbytes, and the largest sizes are not to be
    held in memory more than once."""
    header = b"VLKAVSIG 00002.00005\n"
    table = bytes(b"abcdefghijkl"[i % 12] for i in range(256))
    rng = random.Random(7)
    yield header
    left = size - len(header)
    while left > 0:
        n = min(left, CHUNK)
        yield rng.randbytes(n).translate(table)
        left -= n


def write_stored(plain_size, stored_path):
    """Writes the object's stored bytes (zlib, then DES-CBC, chunk by chunk); returns (length of
    the stored bytes, CRC of the plain data, SHA-256 of the plain data in hex)."""
    deflate = zlib.compressobj(6)
    padder = padding.PKCS7(64).padder()
    cipher = dist_server.des_cipher().encryptor()
    plain_crc, length = 0, 0
    digest = hashlib.sha256()
    with open(stored_path, "wb") as f:
        def put(compressed):
            nonlocal length
            out = cipher.update(padder.update(compressed))
            f.write(out)
            length += len(out)
        for chunk in plain_chunks(plain_size):
            plain_crc = zlib.crc32(chunk, plain_crc)
            digest.update(chunk)
            put(deflate.compress(chunk))
        put(deflate.flush())
        out = cipher.update(padder.finalize()) + cipher.finalize()
        f.write(out)
        length += len(out)
    return length, plain_crc & 0xFFFFFFFF, digest.hexdigest()


def signature_header(stored_length, plain_crc):
    """The 128-byte header of a VVDB object (category 040, group 00) stored zlib-compressed,
    then DES-CBC enciphered."""
    flags = dist_server.ENCIPHERED | dist_server.COMPRESSED
    header = bytearray(128)
    header[0:4] = b"VVDB"
    header[4:24] = dist_server.field(dist_server.DESCRIPTIONS["VVDB"], 20)
    header[24:44] = dist_server.field(version("040", "00"), 20)
    struct.pack_into("<III", header, 44, flags, stored_length, 128)
    header[56:64] = dist_server.field("07002000", 8)
    struct.pack_into("<I", header, 120, plain_crc)
    struct.pack_into("<I", header, 124,
                     dist_server.crc(bytes(header[0:124]) + dist_server.OBJECT_SALT))
    return bytes(header)


def prepare(plain_size):
    """Writes (once per size) the unsigned response package, the object's stored bytes and the
    SHA-256 of its plain data; returns their paths and the digest."""
    os.makedirs(CACHE, exist_ok=True)
    package_path = os.path.join(CACHE, "package-%d.bin" % plain_size)
    stored_path = os.path.join(CACHE, "stored-%d.bin" % plain_size)
    digest_path = os.path.join(CACHE, "sha256-%d.txt" % plain_size)
    if all(os.path.exists(p) for p in (package_path, stored_path, digest_path)):
        with open(digest_path) as f:
            return package_path, stored_path, f.read().strip()
    print("preparing %d MiB of plain data (once; kept in %s) ..." % (plain_size // MIB, CACHE),
          flush=True)
    stored_length, plain_crc, sha256 = write_stored(plain_size, stored_path + ".tmp")
    kzor = dist_server.make_object(
        {"type": "KZOR", "flags": dist_server.ENCIPHERED,
         "data": dist_server.params_text([["PEER_IP", "203.0.113.25"],
                                          ["ResponseItem", OBJECT_ID + ":2.5"]])})
    head = kzor + signature_header(stored_length, plain_crc)
    with open(package_path + ".tmp", "wb") as f, open(stored_path + ".tmp", "rb") as stored:
        f.write(dist_server.make_package_header(b"", 2, {}, len(head) + stored_length))
        f.write(head)
        shutil.copyfileobj(stored, f, CHUNK)
    os.replace(stored_path + ".tmp", stored_path)
    os.replace(package_path + ".tmp", package_path)
    with open(digest_path, "w") as f:
        f.write(sha256 + "\n")
    return package_path, stored_path, sha256


class Responder:
    """Answers every POST on loopback with the same prebuilt package: unsigned, or (with
    `signed` set) with a signature object for the request's nonce put at its head."""

    def __init__(self, package, entry):
        self.package = memoryview(package)
        self.entry = entry
        self.signed = True
        self.signer = signing.Signer(os.path.join(BINARY, "signing"))
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(8)
        self.port = self.listener.getsockname()[1]
        threading.Thread(target=self.run, daemon=True).start()

    def run(self):
        while True:
            try:
                sock, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self.serve, args=(sock,), daemon=True).start()

    def close(self):
        """Stops accepting and lets the package go: the next size's responder needs the
        memory."""
        self.package = None
        try:
            self.listener.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.listener.close()

    def serve(self, sock):
        try:
            head = b""
            while b"\r\n\r\n" not in head:
                chunk = sock.recv(4096)
                if not chunk:
                    return
                head += chunk
            text, rest = head.split(b"\r\n\r\n", 1)
            length = 0
            for line in text.split(b"\r\n"):
                if line.lower().startswith(b"content-length:"):
                    length = int(line.split(b":", 1)[1])
            while len(rest) < length:
                chunk = sock.recv(65536)
                if not chunk:
                    return
                rest += chunk
            package = self.package
            if self.signed:
                nonce = dist_server.request_nonce(
                    {"package": dist_server.parse_request_package(rest)})
                objects = package.nbytes - 64
                data = self.signer.signature_object_data({}, nonce, [self.entry], [self.entry],
                                                         objects)
                head = dist_server.make_object({
                    "type": signing.SIGNATURE_TYPE, "firmware": signing.SIGNATURE_FIRMWARE,
                    "version": signing.SIGNATURE_VERSION, "description": "Update Signatures",
                    "data_hex": data.hex(), "flags": dist_server.ENCIPHERED})
                prefix = dist_server.make_package_header(b"", 3, {}, len(head) + objects) + head
            else:
                prefix = bytes(package[:64])
            body = package[64:]
            sock.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n"
                         % (len(prefix) + body.nbytes) + prefix)
            sock.sendall(body)
            sock.settimeout(60)
            while sock.recv(4096):
                pass
        except OSError:
            pass
        finally:
            sock.close()


def update_run(program=PROGRAM):
    """Runs the program once; returns (wall seconds, processor seconds, peak resident bytes, exit
    status, start and end as wall-clock times). The program is started by a small helper of its
    own (update_run_measure): a child forked from this Python process would count the memory this
    process holds (the package, the plain data of the preparation) in its own peak."""
    started = time.time()
    run = subprocess.run([MEASURE, program, "-o", OBJECT_ID], capture_output=True, text=True)
    lines = run.stdout.strip().splitlines()
    if run.returncode != 0 or not lines:
        raise SystemExit("update_run_measure failed: " + run.stderr)
    fields = lines[-1].split()
    values = dict(zip(fields[::2], fields[1::2]))
    return (float(values["wall_seconds"]), float(values["cpu_seconds"]),
            int(values["peak_rss_kib"]) * 1024, int(values["exit"]), started, time.time())


def goal_line(name, ratio, limit):
    """One goal line, in the form every benchmark prints."""
    return "%s ratio %.3f (goal <= %.2f) %s" % (name, ratio, limit,
                                               "met" if ratio <= limit else "MISSED")


# Where the run's time goes, from the log's time stamps: each phase ends at the first line
# (source base name, message start) after the previous phase's end.
PHASES = [
    ("set-up, request sent", "legacy_downloader", "HTTP response:"),
    ("package received", "object", "Processing object : KZO Response"),
    ("unpacked (DES-CBC, inflate, CRC)", "comp_update", "Received component"),
    ("staged (work file written)", "comp_update", "Saved object data"),
    ("verified and installed", "comp_update", "Installed component"),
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
    for name, source, message in PHASES:
        while i < len(stamps) and not (stamps[i][1] == source and
                                       stamps[i][2].startswith(message)):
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


def check_installed(plain_size):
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


def bench(plain_size, runs, label):
    """Prepares the package of one size, makes the runs and prints their figures; returns the
    size's goal lines, each name followed by label."""
    package_path, stored_path, sha256 = prepare(plain_size)
    with open(package_path, "rb") as f:
        package = f.read()
    package_size = len(package)
    stored_size = os.path.getsize(stored_path)
    entry = {"id": OBJECT_ID, "version": version("040", "00"), "length": plain_size,
             "sha256": sha256}

    responder = Responder(package, entry)
    del package
    config = ConfigService({3: system_section("127.0.0.1", responder.port, responder.port)})
    try:
        walls, cpus, peaks, raws, raw_cpus, unsigned_walls = [], [], [], [], [], []
        for _ in range(runs):
            # The same run without the checks of signed content, against the package without
            # its signature object, right before the signed one.
            reset_client()
            responder.signed = False
            unsigned_wall, _, _, code, _, _ = update_run(UNSIGNED_PROGRAM)
            if code != 0:
                raise SystemExit("update_run_unsigned exited with %d" % code)
            check_installed(plain_size)
            unsigned_walls.append(unsigned_wall)
            print("unsigned run: %.3f s" % unsigned_wall, flush=True)
            reset_client()
            responder.signed = True
            wall, cpu, peak, code, started, ended = update_run()
            if code != 0:
                raise SystemExit("update exited with %d" % code)
            check_installed(plain_size)
            print("update run: %.3f s (processor %.3f s), peak resident %.1f MiB" % (
                wall, cpu, peak / MIB), flush=True)
            for name, seconds in phases(started, ended):
                print("    %-34s %7.3f s" % (name, seconds))
            walls.append(wall)
            cpus.append(cpu)
            peaks.append(peak)
            # The reference right after each run, so that both see the same load on the machine.
            raw, raw_cpu = raw_decode(stored_path, plain_size)
            raws.append(raw)
            raw_cpus.append(raw_cpu)
            print("    %-34s %7.3f s (processor %.3f s), ratio %.3f" % (
                "reference DES-CBC + inflate", raw, raw_cpu, wall / raw), flush=True)
    finally:
        config.stop()
        responder.close()

    wall, peak, raw_best = min(walls), max(peaks), min(raws)
    unsigned_best = min(unsigned_walls)
    ratios = sorted(w / r for w, r in zip(walls, raws))
    print()
    print("plain data        %10.1f MiB" % (plain_size / MIB))
    print("stored object     %10.1f MiB (compression %.2f:1)" % (stored_size / MIB,
                                                                  plain_size / stored_size))
    print("response package  %10.1f MiB" % (package_size / MIB))
    print("update run        %10.3f s (best of %d)" % (wall, runs))
    print("unsigned run      %10.3f s (best of %d)" % (unsigned_best, runs))
    print("raw DES + inflate %10.3f s (best of %d)" % (raw_best, runs))
    # The floor of a design that holds the received package and the plain data of its largest
    # object in memory at once; the run is to stay well below it.
    floor = package_size + plain_size
    print("wall-time ratio   %10.3f   median of the runs' own ratios" % ratios[len(ratios) // 2])
    print("processor time    %10.3f s (best of %d) against %.3f s (best of %d)" % (
        min(cpus), runs, min(raw_cpus), runs))
    print("peak resident     %10.1f MiB (largest of %d) against package + largest plain object "
          "%.1f MiB" % (peak / MIB, runs, floor / MIB))
    return [
        goal_line("update-run wall time%s (best against best)" % label, wall / raw_best, 1.3),
        goal_line("update run signed against unsigned%s" % label, wall / unsigned_best, 1.05),
        goal_line("update-run processor time%s (best against best)" % label,
                  min(cpus) / min(raw_cpus), 1.3),
        goal_line("update-run peak memory%s (against package + largest plain object)" % label,
                  peak / floor, 0.9),
    ]


def main():
    sizes = sizes_argument(sys.argv[1]) if len(sys.argv) > 1 else [256 * MIB]
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    # With several sizes every goal line names its size, and the lines come at the end, goal by
    # goal, so that each goal's growth with the size reads down one column.
    install_program()
    shutil.copy2(UNSIGNED, UNSIGNED_PROGRAM)
    goals = []
    for plain_size in sizes:
        label = " at %d MiB" % (plain_size // MIB) if len(sizes) > 1 else ""
        if len(sizes) > 1:
            print("== %d MiB of plain data" % (plain_size // MIB), flush=True)
        goals.append(bench(plain_size, runs, label))
        if len(sizes) > 1:
            print()
    print()
    for lines in zip(*goals):
        for line in lines:
            print(line)


if __name__ == "__main__":
    main()
