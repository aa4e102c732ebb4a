#!/usr/bin/env python3
"""Seeds of the smartconfig fuzz target from jyb-provision's pcap files:

    make_smartconfig_seeds.py JYB_PROVISION OUT_DIR

runs `jyb-provision smartconfig --pcap` for each encoding and frame shape and
turns every capture into the target's input (16-bit little-endian length, then
the frame, for each frame)."""
import os
import struct
import subprocess
import sys
import tempfile

SHAPES = [
    ("multicast", []), ("multicast", ["--qos"]), ("multicast", ["--protected"]),
    ("multicast", ["--qos", "--protected"]),
    ("broadcast", []), ("broadcast", ["--qos"]), ("broadcast", ["--protected"]),
]


def frames(pcap: bytes):
    assert struct.unpack_from("<I", pcap, 0)[0] == 0xA1B2C3D4 and struct.unpack_from("<I", pcap, 20)[0] == 105
    at = 24
    while at + 16 <= len(pcap):
        incl = struct.unpack_from("<I", pcap, at + 8)[0]
        yield pcap[at + 16:at + 16 + incl]
        at += 16 + incl


def main():
    prog, out = sys.argv[1], sys.argv[2]
    os.makedirs(out, exist_ok=True)
    with tempfile.TemporaryDirectory() as tmp:
        pw = os.path.join(tmp, "pw")
        with open(os.open(pw, os.O_WRONLY | os.O_CREAT, 0o600), "w") as f:
            f.write("pw-4711-xy\n")
        for i, (mode, flags) in enumerate(SHAPES):
            pcap = os.path.join(tmp, f"{i}.pcap")
            subprocess.run([prog, "smartconfig", "--ssid", "HomeNet-10", "--password-file", pw, "--mode", mode,
                            "--rounds", "1", "--first-seq", str(4090 - i), "--pcap", pcap] + flags,
                           check=True, stdout=subprocess.DEVNULL)
            with open(pcap, "rb") as f:
                data = b"".join(struct.pack("<H", len(fr)) + fr for fr in frames(f.read()))
            with open(os.path.join(out, f"seed-{i:02d}"), "wb") as f:
                f.write(data)


if __name__ == "__main__":
    main()
