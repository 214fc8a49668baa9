#!/usr/bin/python3
"""Writes the seed corpus of the fuzz targets into fuzz/corpus/<target>/.

Run it again after changing the input layout of a target; the layouts are described at the top
of each fuzz_<target>.cpp.
"""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def write(target, name, data):
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def crc16(data):
    crc = 0xFFFF
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return crc


def floats(*values):
    return b"".join(struct.pack(">f", v) for v in values)


def codec(flags, o, n, rx_len, buf, counter=5, unit=1, function=4, reg=6, value=2):
    head = struct.pack("<BiiiHBBHH", flags, o, n, rx_len, counter, unit, function, reg, value)
    return head + buf


def codec_seeds():
    mbap = bytes([0x00, 0x05, 0x00, 0x00, 0x00, 0x8F, 0x01, 0x04, 0x8C])
    values = floats(230.1, 229.9, 231.0, 400.0, 399.5, 401.2, 1.23, 2.5, 0.0003, 0.1)
    write("modbuscodec", "tcp-measurement", codec(0, 9, 16, len(mbap) + len(values), mbap + values))
    rtu = bytes([0x01, 0x04, 0x14]) + values
    rtu += struct.pack("<H", crc16(rtu))
    write("modbuscodec", "rtu-measurement", codec(1 | 2, 3, 8, len(rtu), rtu))
    write("modbuscodec", "tcp-exception",
          codec(0, 9, 4, 9, bytes([0, 1, 0, 0, 0, 3, 1, 0x84, 0x02])))
    exc = bytes([0x01, 0x84, 0x07])
    write("modbuscodec", "rtu-exception", codec(1, 3, 2, 5, exc + struct.pack("<H", crc16(exc))))
    text = mbap[:8] + bytes([32]) + b"KVT3 A" + bytes(10) + b"192.168.7.10" + bytes(4) + b"\x07x"
    write("modbuscodec", "texts", codec(2, 9, 16, len(text), text))
    write("modbuscodec", "textz", codec(2, 25, 16, len(text), text))
    special = mbap + bytes([0x7F, 0xC0, 0, 0, 0x7F, 0x80, 0, 0, 0x39, 0x9D, 0x49, 0x52, 0x43, 0x48, 0, 0])
    write("modbuscodec", "float-edge-values", codec(0, 13, 4, len(special), special))
    write("modbuscodec", "float-rounding", codec(0, 17, 4, len(special), special))
    write("modbuscodec", "huge-offsets",
          codec(4 | 8 | 16, 0x7FFFFFFE, 0x7FFFFFFF, -5, mbap + values, counter=65535))
    write("modbuscodec", "negative-offsets", codec(4 | 8 | 16, -0x80000000, 600, 600, b"\x01\x02"))
    write("modbuscodec", "fill-limit", codec(2, 500, 11, 512, bytes(range(256)) * 2))
    # Answers that pass the check of a read (2 registers from 6, transaction 5, unit 1).
    good = bytes([0x00, 0x05, 0x00, 0x00, 0x00, 0x07, 0x01, 0x04, 0x04]) + floats(230.5)
    write("modbuscodec", "tcp-good-answer", codec(0, 9, 4, len(good), good))
    rtu_good = bytes([0x01, 0x04, 0x04]) + floats(230.5)
    rtu_good += struct.pack("<H", crc16(rtu_good))
    write("modbuscodec", "rtu-good-answer", codec(1, 3, 4, len(rtu_good), rtu_good))
    mac = mbap + bytes([0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E])
    write("modbuscodec", "mac", codec(0, 9, 6, 2, mac))


def params(*items):
    return b"\0".join(i.encode() for i in items)


def commandline_seeds():
    seeds = {
        "values": params("/d", "5", "/b", "19200", "/f", "7", "/g", "2", "/k", "even"),
        "long-forms": params("//dev=7", "/rtu", "/port", "COM4", "/TITLE", "Meter hall 2"),
        "flags": params("/s", "-7", "/c", "/m", "/n", "/r", "/?", "/headless"),
        "address": params("/a", "127.0.0.1", "/p", "1502", "/saveperiod", "0"),
        "prefixes": params("/D", "$ff", "/saveperiod", "0x10", "/g", "%101", "/f", "&17", "/b", " \t-x1F"),
        "ranges": params("/d", "4294967297", "/s", "-9223372036854775808", "/b", "9223372036854775808"),
        "ignored": params("/dev=7", "//d", "/t", "/c", "stray", "/", "//", "//=5", "/unknown"),
        "order": params("/d", "3", "/dev", "4", "/dev", "7", "/d", "9", "//d=300"),
        "utf8": "/t\0Z\u00e4hler \u00fc \u2603\0/k\0\u00e9\0/d\0\uff11".encode(),
        "empty": b"",
    }
    for name, data in seeds.items():
        write("commandline", name, data)


def hexfield_seeds():
    for name, value, digits, text in [
        ("ff", 255, 2, "ff"),
        ("over-range", 511, 2, "1FF"),
        ("max", 0x7FFFFFFF, 4, "7FFFFFFF"),
        ("overflow", -1, 4, "80000000"),
        ("leading-zeros", 4660, 4, "000000000001234"),
        ("empty", 10, 4, ""),
        ("bad-keys", 6, 4, "g$ \b"),
        ("register", 6, 4, "0006"),
        ("unicode", 65535, 8, "\uff11\u0661A"),
    ]:
        write("hexfield", name, struct.pack("<iB", value, digits) + text.encode())


def field(data, wide=False):
    return struct.pack("<H" if wide else "<B", len(data)) + data


def infopages(flags, n, slot, info, module, idents, unit_text="KVT1 230V", mac="00:1A:2B:3C:4D:5E",
              net=("192.168.7.1", "0.0.0.0", "255.255.255.0", "192.168.7.254", "00:1A:2B:3C:4D:5E",
                   "kvtx", "", "1.02"), port=502, word=6, weekday=3, month=1, width=400, x=10,
              sample_time=45000.5, p0t=1500.0, s0t=1800.0, van=230.0, dev=1):
    head = struct.pack("<Bbbhiiiiddddi", flags, n, slot, word, weekday, month, width, x, sample_time,
                       p0t, s0t, van, dev)
    body = field(info, True) + field(module, True)
    for t in list(idents) + [unit_text, mac] + list(net):
        body += field(t.encode())
    return head + body + struct.pack("<i", port)


def words(*values):
    return b"".join(struct.pack(">H", v & 0xFFFF) for v in values)


def infopages_seeds():
    tcp_head = bytes([0, 9, 0, 0, 0, 35, 1, 4, 32])
    rtu_head = bytes([1, 4, 32])
    kvt1 = floats(12.5) + words((24 << 8) | 1, (31 << 8) | 14, (5 << 8) | 9, 0, 0x0001, 0) \
        + struct.pack(">ii", 123456, -7) + bytes(8)
    write("infopages", "kvt1-tcp", infopages(32, 1, 1, tcp_head + kvt1, b"", ["KVT1", "Internal", "", "", ""]))
    write("infopages", "kvt1-rtu-image",
          infopages(1 | 16 | (2 << 1), 1, 1, rtu_head + kvt1, b"", ["KVT1", "Internal", "", "", ""]))
    temps = [0] * 70
    temps[26], temps[27], temps[28], temps[29] = 21, 22, 23, 65535
    clock = words((24 << 8) | 12, (31 << 8) | 23, (59 << 8) | 58, (6 << 8) | 0xA5, 0x0F01, 0x8000) + bytes(20)
    idents = ["KVT3", "QM1.0001", "QM4.0002", "QM12.0003", "QM4 QM1.x"]
    write("infopages", "kvt3-tcp", infopages(2 << 1, 3, 2, tcp_head[:8] + bytes([140]) + words(*temps),
                                             tcp_head + clock, idents, unit_text="KVT3 A"))
    write("infopages", "kvt3-rtu", infopages(1 | (3 << 1), 3, 4, rtu_head + words(*temps), rtu_head + clock,
                                             idents, word=-3))
    bad_clock = words((255 << 8) | 13, (0 << 8) | 99, 0xFFFF, (7 << 8) | 0, 0, 0)
    write("infopages", "kvt3-out-of-range",
          infopages(32 | 16 | (4 << 1), 3, 7, b"\x01\x02", tcp_head + bad_clock, ["KVT3", "QM1.", "", "QM12.", "QM4"],
                    weekday=7, month=13, width=-20, x=5000, sample_time=float("nan"), p0t=float("inf"),
                    s0t=float("nan"), van=-1e-20, dev=-1))
    write("infopages", "not-identified", infopages(32 | (5 << 1), 0, 0, b"", b"", ["", "", "", "", ""], unit_text="",
                                                   mac="", weekday=6, month=12, p0t=2.5e25, s0t=1e-26))


if __name__ == "__main__":
    codec_seeds()
    commandline_seeds()
    hexfield_seeds()
    infopages_seeds()
