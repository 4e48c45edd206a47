/*
 * Makes the release archives that installer tests feed in: a well-formed one and variants with
 * hostile entries, unusual layouts, large contents or programs that behave differently when
 * started. An embedded Python script does the building, because tarfile can write entries that
 * packing a real folder would not give. One function stores the script in a folder and runs it,
 * leaving a .tar.gz there for each case; the other reads an archive back by its case name. The
 * archives must therefore be written before one is read, with the same folder passed to both.
 */
#include "support/release_archives.h"

#include "support/paths.h"
#include "support/plugin_tools.h"

namespace testsupport {

namespace {

// The stub programs report through files named by SABROOK_STUB_* variables, which must be set
// where they are started. They write $$ and then exec, so the recorded pid stays that of the
// running process. With -o, flock keeps the lock to itself and not in the sleep it starts, so
// ending that pid frees the lock even if the sleep lives on. The confirm file is written under
// another name and moved, so a reader never sees it half written. In link_chain, "up" leads to the
// release root, "up/.." to the folder above it, and "etc" thus ends outside.
constexpr const char* kScript = R"PY(
import io, os, subprocess, sys, tarfile
out = sys.argv[1]
# Every program passes the installer's start check (it answers its
# version) unless it is the one that cannot start.
CHECK = b"#!/bin/sh\n[ \"$1\" = --update-check ] && { echo 0.1.8; exit 0; }\n"
STUB = CHECK + b"printf '%s\\n' \"$0\" \"$@\" > \"$SABROOK_STUB_LOG\"\n"
# New copies that run (hold the one-instance lock and confirm with their
# pid), die at once, hang, or take the lock and end 2 s later.
RUNS = (CHECK + b"echo $$ > \"$SABROOK_STUB_LOG.pid\"\n"
        b"printf '%s\\n' \"$0\" \"$@\" > \"$SABROOK_STUB_LOG\"\n"
        b"echo $$ > \"$SABROOK_STUB_CONFIRM.tmp\" && mv \"$SABROOK_STUB_CONFIRM.tmp\" \"$SABROOK_STUB_CONFIRM\"\n"
        b"exec flock -o \"$SABROOK_STUB_LOCK\" sleep 300\n")
DIES = CHECK + b"exit 127\n"
HANGS = CHECK + b"echo $$ > \"$SABROOK_STUB_LOG.pid\"\nexec sleep 300\n"
QUITS = CHECK + b"echo $$ > \"$SABROOK_STUB_LOG.pid\"\nexec flock -o \"$SABROOK_STUB_LOCK\" sleep 2\n"
# A copy that, once told to go on, finds the one-instance lock held by
# another copy, gives way and ends (exit code 0), as a second start does.
YIELDS = (CHECK + b"echo $$ > \"$SABROOK_STUB_LOG.pid\"\n"
          b"while [ ! -e \"$SABROOK_STUB_LOG.go\" ]; do sleep 0.05; done\n"
          b"exec flock -n -E 0 -o \"$SABROOK_STUB_LOCK\" sleep 300\n")
BROKEN = b"#!/bin/sh\nexit 127\n"
def add(t, name, data=b"", mode=0o644, **kw):
    i = tarfile.TarInfo(name)
    for k, v in kw.items():
        setattr(i, k, v)
    i.mode = mode
    if i.type == tarfile.REGTYPE:
        i.size = len(data)
        t.addfile(i, io.BytesIO(data))
    else:
        t.addfile(i)
def base(t, root="sabrook-0.1.8", marker=True, program=STUB):
    add(t, root, type=tarfile.DIRTYPE, mode=0o755)
    add(t, root + "/bin", type=tarfile.DIRTYPE, mode=0o755)
    add(t, root + "/bin/sabrook", program, mode=0o4777)
    if marker:
        add(t, root + "/share/sabrook/installed-copy", b"Sabrook installed copy\n")
    add(t, root + "/share/icons/hicolor/32x32/apps/sabrook.png", b"png")
    add(t, root + "/share/sabrook/notes.txt", b"notes", mode=0o600)
    add(t, root + "/share/sabrook/icon.png", type=tarfile.SYMTYPE,
        linkname="../icons/hicolor/32x32/apps/sabrook.png")
    # As `cmake --install --prefix stage/...` writes it: naming the program
    # where the release was staged.
    add(t, root + "/share/applications/com.sabrook.desktop.desktop",
        b"[Desktop Entry]\nType=Application\nName=Sabrook\n"
        b"Exec=/build/stage/sabrook-0.1.8/bin/sabrook\nIcon=com.sabrook.desktop\n")
cases = {
    "good": lambda t: base(t),
    "dotdot": lambda t: (base(t), add(t, "sabrook-0.1.8/../evil", b"x")),
    "absolute": lambda t: (base(t), add(t, "/tmp/sabrook-evil", b"x")),
    "device": lambda t: (base(t), add(t, "sabrook-0.1.8/null", type=tarfile.CHRTYPE,
                                      devmajor=1, devminor=3)),
    "fifo": lambda t: (base(t), add(t, "sabrook-0.1.8/pipe", type=tarfile.FIFOTYPE)),
    "link_out": lambda t: (base(t), add(t, "sabrook-0.1.8/bin/up", type=tarfile.SYMTYPE,
                                        linkname="../../outside")),
    "link_absolute": lambda t: (base(t), add(t, "sabrook-0.1.8/etc", type=tarfile.SYMTYPE,
                                             linkname="/etc")),
    "hardlink": lambda t: (base(t), add(t, "sabrook-0.1.8/bin/again", type=tarfile.LNKTYPE,
                                        linkname="sabrook-0.1.8/bin/sabrook")),
    "two_roots": lambda t: (base(t), add(t, "other/file", b"x")),
    "no_marker": lambda t: base(t, marker=False),
    "file_root": lambda t: add(t, "sabrook", b"x"),
    "big": lambda t: (base(t), add(t, "sabrook-0.1.8/share/sabrook/big", b"\0" * 300000)),
    # Each link stays inside when read alone; "up2" goes through "up".
    "link_chain": lambda t: (base(t),
                             add(t, "sabrook-0.1.8/share/sabrook/up", type=tarfile.SYMTYPE,
                                 linkname="../.."),
                             add(t, "sabrook-0.1.8/share/sabrook/up2", type=tarfile.SYMTYPE,
                                 linkname="up/.."),
                             add(t, "sabrook-0.1.8/share/sabrook/etc", type=tarfile.SYMTYPE,
                                 linkname="up2/etc")),
    "link_loop": lambda t: (base(t),
                            add(t, "sabrook-0.1.8/share/sabrook/a", type=tarfile.SYMTYPE,
                                linkname="b"),
                            add(t, "sabrook-0.1.8/share/sabrook/b", type=tarfile.SYMTYPE,
                                linkname="a")),
    # A link to a link that stays inside is fine.
    "link_to_link": lambda t: (base(t),
                               add(t, "sabrook-0.1.8/share/sabrook/icon2", type=tarfile.SYMTYPE,
                                   linkname="icon.png")),
    "runs": lambda t: base(t, program=RUNS),
    "dies": lambda t: base(t, program=DIES),
    "hangs": lambda t: base(t, program=HANGS),
    "quits": lambda t: base(t, program=QUITS),
    "yields": lambda t: base(t, program=YIELDS),
    "broken": lambda t: base(t, program=BROKEN),
    # A big file before anything else: a small file-size limit kills the
    # unpacking process before the marker is written.
    "big_first": lambda t: (add(t, "sabrook-0.1.8", type=tarfile.DIRTYPE, mode=0o755),
                            add(t, "sabrook-0.1.8/libexec/big", b"\0" * 300000),
                            base(t)),
    # 2 MiB that a small disk cannot take, before the marker and the rest.
    "fills": lambda t: (add(t, "sabrook-0.1.8", type=tarfile.DIRTYPE, mode=0o755),
                        add(t, "sabrook-0.1.8/libexec/data", b"\1" * (2 << 20)), base(t)),
    # Holds more than an installed copy does: it would never update again.
    "extra_top": lambda t: (base(t), add(t, "sabrook-0.1.8/lib/libextra.so", b"x")),
    "extra_share": lambda t: (base(t), add(t, "sabrook-0.1.8/share/metainfo/sabrook.xml",
                                           b"<component/>")),
    # bin/ or share/ a link: the layout holds by name, not by what they are.
    "bin_link": lambda t: (add(t, "sabrook-0.1.8", type=tarfile.DIRTYPE, mode=0o755),
                           add(t, "sabrook-0.1.8/libexec/sabrook", STUB, mode=0o755),
                           add(t, "sabrook-0.1.8/bin", type=tarfile.SYMTYPE, linkname="libexec"),
                           add(t, "sabrook-0.1.8/share/sabrook/installed-copy",
                               b"Sabrook installed copy\n")),
    "share_link": lambda t: (add(t, "sabrook-0.1.8", type=tarfile.DIRTYPE, mode=0o755),
                             add(t, "sabrook-0.1.8/bin/sabrook", STUB, mode=0o755),
                             add(t, "sabrook-0.1.8/libexec/sabrook/installed-copy",
                                 b"Sabrook installed copy\n"),
                             add(t, "sabrook-0.1.8/share", type=tarfile.SYMTYPE,
                                 linkname="libexec")),
    # Its start check writes the user it runs as to $SABROOK_STUB_LOG.uid.
    "whoami": lambda t: base(t, program=b"#!/bin/sh\n[ \"$1\" = --update-check ] && "
                             b"{ id -u > \"$SABROOK_STUB_LOG.uid\"; echo 0.1.8; exit 0; }\n"),
    "dots": lambda t: ([add(t, "./", type=tarfile.DIRTYPE, mode=0o755) for _ in range(150)],
                       base(t)),
}
for name, fill in cases.items():
    with tarfile.open("%s/%s.tar.gz" % (out, name), "w:gz", format=tarfile.PAX_FORMAT) as t:
        fill(t)
# An entry of 8 GiB that is one hole: its data blocks are a few bytes.
tree = os.path.join(out, "sparse-tree")
with tarfile.open("%s/good.tar.gz" % out) as t:
    t.extractall(tree)
with open(os.path.join(tree, "sabrook-0.1.8/share/sabrook/hole"), "wb") as f:
    f.truncate(8 << 30)
subprocess.run(["tar", "--sparse", "--format=pax", "-czf", "%s/sparse.tar.gz" % out, "-C", tree,
                "sabrook-0.1.8"], check=True)
subprocess.run(["rm", "-rf", tree], check=True)
)PY";

}  // namespace

// Builds all the cases in one run. Order matters inside the script: the sparse case comes last
// because it unpacks good.tar.gz, adds a file of 8 << 30 = 8589934592 bytes that is only a hole,
// and packs the tree again with the tar program, as tarfile does not write sparse entries. Besides
// Python this needs a tar that knows --sparse. The unpacked tree is removed afterwards, so what
// stays in the folder is the script and the archives.
void write_release_archives(const std::filesystem::path& dir) {
    // The raw literal ends only at its PY delimiter, so quotes and backslashes reach Python as
    // written. A doubled backslash before n in a stub becomes a single one in the archived shell
    // script, where printf turns it into a line break.
    write_file(dir / "make.py", kScript);
    // The folder is passed as the script's only argument, where it writes its output. The single
    // quotes keep a path with spaces in one piece, so the path must not hold a single quote
    // itself.
    sh("/usr/bin/python3 '" + (dir / "make.py").string() + "' '" + dir.string() + "'");
}

// The name is a key of the script's case table, or "sparse", without the ending: "good" reads
// good.tar.gz. The gzip header carries the time of writing, so two runs can give different bytes
// for the same case; a checksum or signature has to be made from the bytes returned here, not from
// a stored value.
std::string release_archive(const std::filesystem::path& dir, const std::string& name) {
    return read_file(dir / (name + ".tar.gz"));
}

}  // namespace testsupport
