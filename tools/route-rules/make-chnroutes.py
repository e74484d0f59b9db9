#!/usr/bin/env python3
"""Writes packages/route-rules/sing-box/chnroutes.txt: the IPv4 networks that the country data of
Debian's geoip-database package assigns to mainland China (country code CN), as canonical CIDR
lines, adjacent ranges merged into the fewest networks, in address order.

Needs the package installed (apt-get install geoip-database); reads /usr/share/GeoIP/GeoIP.dat,
the legacy GeoIP country format: a binary tree over the 32 address bits whose nodes are two
3-byte little-endian records, a record of COUNTRY_BEGIN or more being a leaf that holds
COUNTRY_BEGIN plus the country's index. The header names the package version and the date of
its data, so the output depends on the package alone.
"""
import ipaddress
import pathlib
import subprocess
import sys

DATABASE = pathlib.Path("/usr/share/GeoIP/GeoIP.dat")
TARGET = pathlib.Path(__file__).resolve().parents[2] / "packages/route-rules/sing-box/chnroutes.txt"
COUNTRY_BEGIN = 16776960
COUNTRY_EDITION = 1
# The format's fixed country table starts "--", "AP", "EU", "AD", "AE", ... and has CN at 48.
CN = 48
# Addresses the data must place in China, and ones it must not: a wrong index or a misread tree
# shows here before anything is written.
INSIDE = ["114.114.114.114", "223.5.5.5", "119.29.29.29", "180.76.76.76"]
OUTSIDE = ["8.8.8.8", "1.1.1.1", "9.9.9.9", "208.67.222.222"]


def check_edition(data: bytes) -> None:
    # An optional trailer: three 0xFF bytes and the edition, within the last 20 bytes.
    for back in range(3, 23):
        at = len(data) - back
        if data[at:at + 3] == b"\xff\xff\xff":
            edition = data[at + 3]
            if edition >= 106:
                edition -= 105
            if edition != COUNTRY_EDITION:
                sys.exit(f"{DATABASE}: edition {edition}, not the IPv4 country edition")
            return


def china_ranges(data: bytes) -> list[tuple[int, int]]:
    ranges = []

    def walk(node: int, depth: int, prefix: int) -> None:
        for bit in (0, 1):
            at = node * 6 + bit * 3
            record = data[at] | data[at + 1] << 8 | data[at + 2] << 16
            start = prefix | bit << depth
            if record >= COUNTRY_BEGIN:
                if record - COUNTRY_BEGIN == CN:
                    end = start + (1 << depth)
                    if ranges and ranges[-1][1] == start:
                        ranges[-1] = (ranges[-1][0], end)
                    else:
                        ranges.append((start, end))
            else:
                walk(record, depth - 1, start)

    walk(0, 31, 0)
    return ranges


def package_version() -> str:
    return subprocess.run(["dpkg-query", "-W", "-f=${Version}", "geoip-database"],
                          check=True, capture_output=True, text=True).stdout


def main() -> int:
    if not DATABASE.exists():
        sys.exit(f"{DATABASE} is missing: apt-get install geoip-database")
    data = DATABASE.read_bytes()
    check_edition(data)
    ranges = china_ranges(data)

    def inside(address: str) -> bool:
        value = int(ipaddress.IPv4Address(address))
        return any(start <= value < end for start, end in ranges)

    for address in INSIDE:
        if not inside(address):
            sys.exit(f"{address} should be in China by this data; refusing to write")
    for address in OUTSIDE:
        if inside(address):
            sys.exit(f"{address} should not be in China by this data; refusing to write")

    networks = []
    for start, end in ranges:
        first, last = ipaddress.IPv4Address(start), ipaddress.IPv4Address(end - 1)
        networks.extend(ipaddress.summarize_address_range(first, last))

    version = package_version()
    # Debian's version reads "<upload>+really<data date>-..." when the data is older than the upload.
    data_date = version.split("really", 1)[1][:8] if "really" in version else version[:8]
    data_date = f"{data_date[:4]}-{data_date[4:6]}-{data_date[6:8]}"
    lines = [
        "# Mainland-China IPv4 networks (country code CN), one CIDR a line.",
        f"# Source: Debian package geoip-database {version}, {DATABASE}, data of {data_date}.",
        "# This product includes GeoLite data created by MaxMind, available from http://maxmind.com/",
        "# Made by tools/route-rules/make-chnroutes.py; see tools/route-rules/README.md.",
        f"# {len(networks)} networks.",
    ]
    lines += [str(network) for network in networks]
    TARGET.write_text("\n".join(lines) + "\n", encoding="ascii")
    print(f"{TARGET.name}: {len(networks)} networks, {sum(e - s for s, e in ranges)} addresses")
    return 0


if __name__ == "__main__":
    sys.exit(main())
