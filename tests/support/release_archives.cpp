#include "support/release_archives.h"

#include "support/paths.h"
#include "support/plugin_tools.h"

namespace testsupport {

namespace {

constexpr const char* kScript = R"PY(
import io, sys, tarfile
out = sys.argv[1]
STUB = b"#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > \"$SABROOK_STUB_LOG\"\n"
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
def base(t, root="sabrook-0.1.8", marker=True):
    add(t, root, type=tarfile.DIRTYPE, mode=0o755)
    add(t, root + "/bin", type=tarfile.DIRTYPE, mode=0o755)
    add(t, root + "/bin/sabrook", STUB, mode=0o4777)
    if marker:
        add(t, root + "/share/sabrook/installed-copy", b"Sabrook installed copy\n")
    add(t, root + "/share/icons/hicolor/32x32/apps/sabrook.png", b"png")
    add(t, root + "/share/sabrook/icon.png", type=tarfile.SYMTYPE,
        linkname="../icons/hicolor/32x32/apps/sabrook.png")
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
}
for name, fill in cases.items():
    with tarfile.open("%s/%s.tar.gz" % (out, name), "w:gz", format=tarfile.PAX_FORMAT) as t:
        fill(t)
)PY";

}  // namespace

void write_release_archives(const std::filesystem::path& dir) {
    write_file(dir / "make.py", kScript);
    sh("/usr/bin/python3 '" + (dir / "make.py").string() + "' '" + dir.string() + "'");
}

std::string release_archive(const std::filesystem::path& dir, const std::string& name) {
    return read_file(dir / (name + ".tar.gz"));
}

}  // namespace testsupport
