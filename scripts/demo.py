#!/usr/bin/python3
"""The main job, shown in the sandbox: a real update run of the installed program against the
stand-in configuration service and a distribution-server peer on loopback.

1. the metadata exchange (no options): the server list is fetched and installed;
2. a download of the antivirus feature (-f AV): engine and signatures are installed.
"""
import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.environ["VLK_SOURCE_DIR"], "tests/update/e2e"))
from e2e_support import (BINARY, ConfigService, DistServer, LOG_FILE, PROGRAM,  # noqa: E402
                         install_av_client, peer_ip, standin, system_section, version)


def banner(text):
    print("\n==== %s ====" % text, flush=True)


def av_object(type_code, category, data):
    return {"type": type_code, "firmware": "07002000", "version": version(category, "00"),
            "data_hex": data.hex(), "flags": 65537}


def install():
    # The packager's command: the program and what ships beside it, at the suite's paths.
    subprocess.run(["cmake", "--install", BINARY], check=True, stdout=subprocess.DEVNULL)
    # The suite's services keep their sockets here; an installed client already has it.
    os.makedirs("/var/run/velkarin", exist_ok=True)
    os.chmod("/var/run/velkarin", 0o751)


def main():
    install()
    # A client with an antivirus engine and signatures already installed.
    install_av_client(b"signatures of the previous release")

    server_list = ("Address=zrv-a.example.net:443|TimeZone=+1\n"
                   "Address=zrv-b.example.net:443|TimeZone=-5\n"
                   "Address=zrv-c.example.net:443|TimeZone=+8\n")
    dist = DistServer({
        "params": [["PEER_IP", "203.0.113.25"], ["ResponseItem", "QOBI:1.0"]],
        "objects": [
            {"type": "QOBI", "firmware": "00000000", "version": version("000", "00"),
             "data": server_list, "flags": 65537},
            av_object("VVEN", "041", standin("libav_v7.so")),
            av_object("VVDB", "040", b"VLKAVSIG 00002.00005\nmain signatures"),
            av_object("VVDB", "053", b"VLKAVSIG 00002.00006\nextended signatures"),
        ]})
    config = ConfigService({3: system_section("127.0.0.1", dist.port, dist.port)})
    try:
        for title, args in (("metadata exchange: update -v", ["-v"]),
                            ("antivirus download: update -v -f AV", ["-v", "-f", "AV"])):
            banner(title)
            result = subprocess.run([PROGRAM, *args])
            print("exit code: %d" % result.returncode)
        banner("peer address stored in /var/run/vlkc.s")
        print(peer_ip())
        banner("installed files")
        subprocess.run(["ls", "-l", "/opt/velkarin", "/opt/velkarin/vir_sig"])
        banner("work area")
        subprocess.run(["find", "/tmp/.velkarin/update", "-type", "f"])
        banner(LOG_FILE)
        with open(LOG_FILE) as f:
            sys.stdout.write(f.read())
    finally:
        config.stop()
        dist.stop()


if __name__ == "__main__":
    main()
