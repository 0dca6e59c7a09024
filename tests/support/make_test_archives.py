#!/usr/bin/python3
"""Makes the archives the model installer's tests unpack and serve: one release-style archive of
a small model, laid out as sherpa-onnx's releases are (every member under one directory named
after the model, float and int8 files, a README and test recordings beside the model's files),
and hostile or broken variants of it.

  make_test_archives.py OUTDIR

writes OUTDIR/demo-model.tar.bz2 and OUTDIR/<case>.tar.bz2 for each case below, and
OUTDIR/members.txt, the good archive's regular files with their sizes.
"""
import io
import os
import random
import shutil
import sys
import tarfile

ROOT = "demo-model"


def member_bytes(readme=b"A small model for the installer's tests.\n"):
    rnd = random.Random(19)
    return {
        "README.md": readme,
        "model.onnx": bytes(rnd.getrandbits(8) for _ in range(300000)),
        "model.int8.onnx": bytes(rnd.getrandbits(8) for _ in range(120000)),
        "tokens.txt": b"".join(b"t%d %d\n" % (i, i) for i in range(500)),
        "test_wavs/0.wav": bytes(rnd.getrandbits(8) for _ in range(20000)),
    }


def add_file(tar, name, data, mode=0o644):
    info = tarfile.TarInfo(name)
    info.size = len(data)
    info.mode = mode
    tar.addfile(info, io.BytesIO(data))


def add_link(tar, name, target, kind=tarfile.SYMTYPE):
    info = tarfile.TarInfo(name)
    info.type = kind
    info.linkname = target
    tar.addfile(info)


def add_dir(tar, name):
    info = tarfile.TarInfo(name)
    info.type = tarfile.DIRTYPE
    info.mode = 0o755
    tar.addfile(info)


def good_members(tar, readme=None):
    add_dir(tar, ROOT)
    add_dir(tar, ROOT + "/test_wavs")
    members = member_bytes(readme) if readme else member_bytes()
    for name, data in members.items():
        add_file(tar, ROOT + "/" + name, data)
    # A link that stays inside is fine.
    add_link(tar, ROOT + "/latest.onnx", "model.int8.onnx")


def write(path, extra=None, good=True):
    with tarfile.open(path, "w:bz2", format=tarfile.GNU_FORMAT) as tar:
        if good:
            good_members(tar)
        if extra:
            extra(tar)


def main():
    out = sys.argv[1]
    tmp = out + ".tmp"
    shutil.rmtree(tmp, ignore_errors=True)
    os.makedirs(tmp)
    good = os.path.join(tmp, ROOT + ".tar.bz2")
    write(good)
    # The same model republished with another README: the same address would now serve other bytes.
    with tarfile.open(os.path.join(tmp, ROOT + "-v2.tar.bz2"), "w:bz2",
                      format=tarfile.GNU_FORMAT) as tar:
        good_members(tar, readme=b"Republished.\n")
    with open(os.path.join(tmp, "members.txt"), "w") as f:
        for name, data in member_bytes().items():
            f.write("%s %d\n" % (name, len(data)))

    cases = {
        # Names that leave the directory.
        "traversal": lambda t: add_file(t, ROOT + "/../../evil.txt", b"escaped\n"),
        "absolute": lambda t: add_file(t, "/tmp/quorvel-absolute-evil.txt", b"escaped\n"),
        # Links that point out of it, directly or by climbing.
        "symlink-out": lambda t: add_link(t, ROOT + "/evil", "/etc/passwd"),
        "symlink-climb": lambda t: add_link(t, ROOT + "/test_wavs/evil", "../../../outside"),
        "symlink-leaves-root": lambda t: add_link(t, ROOT + "/evil", "../beside"),
        "hardlink-out": lambda t: add_link(t, ROOT + "/evil", "../../etc/passwd", tarfile.LNKTYPE),
        "hardlink-outside-root": lambda t: (add_file(t, "elsewhere/secret", b"x\n"),
                                            add_link(t, ROOT + "/evil", "elsewhere/secret",
                                                     tarfile.LNKTYPE)),
        # A file written through a link, even one that points inside.
        "through-link": lambda t: (add_link(t, ROOT + "/d", "test_wavs"),
                                   add_file(t, ROOT + "/d/evil.txt", b"through\n")),
        "fifo": add_fifo,
        "duplicate": lambda t: add_file(t, ROOT + "/tokens.txt", b"again\n"),
        # Forty MiB of zeros: a few hundred bytes of archive.
        "bomb": lambda t: add_file(t, ROOT + "/zeros.bin", bytes(40 << 20)),
    }
    for case, extra in cases.items():
        write(os.path.join(tmp, case + ".tar.bz2"), extra)

    # The good archive cut in half, and something that is no archive at all.
    with open(good, "rb") as f:
        data = f.read()
    with open(os.path.join(tmp, "truncated.tar.bz2"), "wb") as f:
        f.write(data[: len(data) // 2])
    with open(os.path.join(tmp, "not-an-archive.tar.bz2"), "wb") as f:
        f.write(bytes(random.Random(3).getrandbits(8) for _ in range(50000)))

    shutil.rmtree(out, ignore_errors=True)
    os.rename(tmp, out)


def add_fifo(tar):
    info = tarfile.TarInfo(ROOT + "/pipe")
    info.type = tarfile.FIFOTYPE
    tar.addfile(info)


if __name__ == "__main__":
    main()
