#!/usr/bin/env python3
"""Writes the small seed inputs of the fuzz targets into fuzz/corpus/<target>/.

Each seed is a well-formed example of what the target parses, so that the
fuzzer starts from inputs that reach deep into the parser. Run it again after
changing a format; the files are kept in the repository.
"""
import json
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def put(target, name, data):
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    if isinstance(data, str):
        data = data.encode()
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def fixed_sense(key, asc, ascq):
    s = bytearray(18)
    s[0], s[2], s[7], s[12], s[13] = 0x70, key, 10, asc, ascq
    return bytes(s)


# sense: status, host_status, driver_status, sb_len_wr, sense bytes
put("sense", "check-condition", bytes([0x02, 0x00, 0x08, 18]) + fixed_sense(0x03, 0x11, 0x00))
put("sense", "descriptor", bytes([0x02, 0x00, 0x08, 8, 0x72, 0x05, 0x24, 0x01, 0, 0, 0, 0]))
put("sense", "host-error-with-sense", bytes([0x02, 0x07, 0x08, 18]) + fixed_sense(0x04, 0x44, 0x00))
put("sense", "unplugged", bytes([0x00, 0x07, 0x00, 0]))
put("sense", "task-set-full", bytes([0x28, 0x00, 0x00, 0]))


# flash_id: length and mode of the lone decoding, then 8-byte replies (each
# chip select is asked twice). Lanes interleave: even bytes lane 0, odd lane 1.
def reply(id0, id1):
    out = bytearray(8)
    for i in range(4):
        out[2 * i] = (id0 >> (24 - 8 * i)) & 0xFF
        out[2 * i + 1] = (id1 >> (24 - 8 * i)) & 0xFF
    return bytes(out)


K9 = 0xECD35195
TC = 0x98D79432
none = reply(0, 0)
put("flash_id", "one-chip-both-lanes", bytes([8, 0]) + reply(K9, K9) * 2 + none * 6)
put("flash_id", "two-chips-lane-0", bytes([8, 0]) + reply(K9, 0) * 4 + none * 4)
put("flash_id", "third-select-other-type", bytes([8, 0]) + reply(K9, 0) * 2 + none * 2 + reply(TC, 0) * 2)
put("flash_id", "plain-mode", bytes([4, 2]) + reply(K9, 0) * 2)

# recorded: options byte, then (chip, 16-bit sector, 512 bytes) records. One
# package of 256 blocks x 64 pages x 4 sectors: system information at page 33,
# the table bitmap on page 2, table block 1 with a zone table (entries 5 and 9)
# and a bitmap page of per-entry records.
P, S, B = 64, 4, 256


def sector(chip, address, data):
    data = bytes(data) + b"\xff" * (512 - len(data))
    return bytes([chip]) + struct.pack(">H", address) + data[:512]


def package(chip, combined=0):
    sysinfo = bytearray(b"\x00" * 512)
    sysinfo[0:8] = bytes([0x5C, 0xC5, 0x5C, 0xC5, 0x5C, 0x5C, 0x5C, 0x5C])
    struct.pack_into(">H", sysinfo, 339, B)
    struct.pack_into(">H", sysinfo, 341, P)
    sysinfo[345] = S
    struct.pack_into(">H", sysinfo, 394, 0)
    sysinfo[398] = 2
    sysinfo[412] = 0
    struct.pack_into(">H", sysinfo, 413, 1)
    if combined:
        struct.pack_into("<H", sysinfo, 484, combined)
    table_bitmap = bytes(P // 8) + b"\xff" * (512 - P // 8)
    zone_table = bytes([0, 5, 0, 9])
    records = bytearray(b"\x00" * (2 * P // 8))
    records[0] = 0x08
    records[P // 8 + 7] = 0x10
    return (sector(chip, 33 * S, sysinfo) + sector(chip, 2 * S, table_bitmap) +
            sector(chip, (1 * P + 0) * S, zone_table) + sector(chip, (1 * P + 1) * S, records))


put("recorded", "one-package", bytes([0]) + package(0))
put("recorded", "two-packages-checked", bytes([3]) + package(0) + package(1))
put("recorded", "already-combined", bytes([1]) + package(0, combined=0x1688) + package(1))

# sim_profile: profiles as an operator writes them.
put("sim_profile", "one-disk", '{"disks": [{}]}')
put("sim_profile", "rig", json.dumps({
    "seed": 11,
    "disks": [{"blocksPerChip": 128, "pagesPerBlock": 32, "sectorsPerPage": 4,
               "defects": {"factoryBadBlocks": {"random": 2}, "weakPages": {"random": 2}}}]}))
put("sim_profile", "tree-and-faults", json.dumps({
    "latency": {"scale": 1, "commandUs": 125},
    "disks": [{"blocksPerChip": 64, "pagesPerBlock": 16,
               "faults": {"senses": [{"opcode": "0xD2", "key": 3, "asc": 17}]}},
              {"kind": "generic", "sectors": 4096, "plugged": False}],
    "usb": [{"bus": 1, "ports": [{"hub": ["empty", {"disk": 0}]}, {"disk": 1}, "mouse"]}]}))
put("sim_profile", "latency-no-disk-could-take",
    '{"latency": {"scale": 1e300, "commandUs": 1e300}, "disks": [{}]}')

# flash_types_import: flash-type tables as `flash-types export` writes them.
put("flash_types_import", "named-fields", json.dumps([
    {"name": "K9GAG08U0M", "mainFlashId": "0xECD35195", "blockPerChip": 4096, "pagePerBlock": 64,
     "sectorPerPage": 4, "codeType": 0, "scanCode": 1, "doubleDie": False}], indent=2))
record = bytearray(289)
record[0:6] = b"TC58NV"
struct.pack_into("<I", record, 33, TC)
put("flash_types_import", "whole-record", json.dumps([{"record": record.hex(), "name": "TC58"}]))
put("flash_types_import", "empty", "[]")

# config_image: the settings header with a few values, one flash type and the
# start of the tail (the target fills the image from these parts in order).
header = bytearray(699)
header[0:8] = bytes([0, 1, 0, 2, 0, 1, 0, 2])
header[9:15] = b"0x1234"
header[23:31] = b"Kvx     "
header[81] = 2
struct.pack_into("<HHH", header, 103, 177, 212, 0)
flash = bytearray(4 * 289)
flash[0:5] = b"K9GAG"
struct.pack_into("<I", flash, 33, K9)
flash[53] = 4
put("config_image", "header-and-flash-type", bytes(header) + bytes(flash) + bytes(64))

# language: a small language file.
put("language", "small.lng", "[Translations]\nMainForm.Caption=Station\nMainForm.StartAll.Caption=Start~~All\n"
    "[EccOpen]\n0=Off\n1=1 bit\n2=2 bits\n")

# reformat: the system information of a produced 256 x 32 x 4 disk with its
# system block at block 0 (system information on page 0, zone information on
# page 1, table bitmap on page 2), then the data of pages 1 and 2.
sysinfo = bytearray(512)
struct.pack_into(">H", sysinfo, 339, 256)
struct.pack_into(">H", sysinfo, 341, 32)
sysinfo[345] = 4
struct.pack_into(">H", sysinfo, 394, 0)
sysinfo[396], sysinfo[397], sysinfo[398] = 0, 1, 2
sysinfo[412] = 0
struct.pack_into(">H", sysinfo, 413, 1)
zone_info = bytes([240, 31]) + bytes(2046)
table_bitmap = bytes(4) + b"\xff" * 2044
put("reformat", "one-zone", bytes(sysinfo) + zone_info + table_bitmap)
sysinfo[412] = 1
put("reformat", "two-zones", bytes(sysinfo) + bytes([120, 110, 31, 31]) + bytes(2044) + table_bitmap)
