#!/usr/bin/env python3
"""Writes the crafted seed inputs of the checkpoint reader's fuzz target into a folder.

Each seed is a small checkpoint in torch's zip layout whose pickle or zip records take one of the
paths that hostile files take: views at the edge of their storage, overflowing strides, stride-0
views, nested values, a value holding itself, memo traffic, zip64 records.

    make_seeds.py OUT_DIR
"""
import io
import os
import struct
import sys
import zipfile


def pint(v):
    """BININT1 for small values, else LONG1 with eight bytes."""
    if 0 <= v < 256:
        return b"K" + bytes([v])
    return b"\x8a\x08" + struct.pack("<q", v)


def ustr(s):
    b = s.encode()
    return b"X" + struct.pack("<I", len(b)) + b


def view_pickle(offset, shape, stride, count=1, storage_class="FloatStorage"):
    p = b"\x80\x02ccollections\nOrderedDict\nq\x00)Rq\x01("
    for n in range(count):
        p += ustr("w" if n == 0 else "w%d" % n)
        p += b"ctorch._utils\n_rebuild_tensor_v2\nq\x02(("
        p += ustr("storage") + b"q\x03ctorch\n" + storage_class.encode() + b"\nq\x04"
        p += ustr("0") + ustr("cpu") + b"K\x06tQ"
        p += pint(offset) + b"(" + b"".join(pint(v) for v in shape) + b"t("
        p += b"".join(pint(v) for v in stride) + b"t"
        p += b"\x89ccollections\nOrderedDict\n)Rtq\x05R"
    p += b"u}q\x07bq\x08."
    return p


def torch_zip(pickle, storage=struct.pack("<6f", 0, 1, 2, 3, 4, 5)):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_STORED) as z:
        z.writestr("archive/data.pkl", pickle)
        z.writestr("archive/byteorder", b"little")
        z.writestr("archive/data/0", storage)
        z.writestr("archive/version", b"3\n")
    return buf.getvalue()


def zip64_stub():
    locator = struct.pack("<IIQI", 0x07064B50, 0, 1 << 40, 1)
    end = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, 0xFFFF, 0xFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0)
    return locator + end


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    seeds = {
        "dense": torch_zip(view_pickle(0, [2, 3], [3, 1])),
        "strided": torch_zip(view_pickle(1, [2, 2], [3, 1])),
        "half": torch_zip(view_pickle(0, [3], [1], storage_class="HalfStorage")),
        "bf16-transposed": torch_zip(view_pickle(0, [3, 2], [1, 3], storage_class="BFloat16Storage")),
        "long-buffer": torch_zip(view_pickle(0, [3], [1], storage_class="LongStorage")),
        "shared-storage": torch_zip(view_pickle(0, [6], [1], count=3)),
        "past-storage": torch_zip(view_pickle(1, [2, 3], [3, 1])),
        "stride-overflow": torch_zip(view_pickle(100, [2], [(1 << 63) - 51])),
        "stride-zero": torch_zip(view_pickle(0, [1 << 20, 1 << 20], [0, 0])),
        "tuple-chain": torch_zip(b"\x80\x02N" + b"\x85" * 80 + b"."),
        "list-chain": torch_zip(b"\x80\x02" + b"]" * 80 + b"a" * 79 + b"."),
        "self-list": torch_zip(b"\x80\x02]q\x00h\x00a."),
        "self-dict": torch_zip(b"\x80\x04\x95\x0c\x00\x00\x00\x00\x00\x00\x00}\x94(\x8c\x01k\x94h\x00u."),
        "zip64-stub": zip64_stub(),
    }
    for name, data in seeds.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
