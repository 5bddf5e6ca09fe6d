#!/usr/bin/env python3
"""Compares two tar archives member by member.

    compare_tars.py [--no-times] [--no-contents] A B
    compare_tars.py --manifest A > A.json

Every member of each must be in the other with the same type, owner and
group (numeric), mode, size, link target, device numbers, extended
attributes (PAX headers), modification time (unless --no-times) and
content (unless --no-contents). Prints each difference, up to 50, and exits
1 when there is one. A or B may be a manifest (a name ending in .json)
that --manifest wrote from a tarball: its members with their contents'
digests, which is what a kept reference holds instead of the tarball."""
import hashlib
import json
import sys
import tarfile


def members(path, contents):
    if path.endswith(".json"):
        with open(path) as f:
            out = json.load(f)
        for m in out.values():
            m["device"] = tuple(m["device"]) if m["device"] else None
            m["xattrs"] = [tuple(x) for x in m["xattrs"]]
            if not contents:
                m["content"] = None
        return out
    out = {}
    with tarfile.open(path) as t:
        for m in t:
            data = None
            if contents and m.isfile():
                data = hashlib.sha256(t.extractfile(m).read()).hexdigest()
            # "./x" and "x" are one name.
            name = m.name[2:] if m.name.startswith("./") else m.name
            out[name.rstrip("/") or "."] = {
                "type": m.type.decode(),
                "uid": m.uid,
                "gid": m.gid,
                "mode": oct(m.mode),
                "size": m.size,
                "mtime": m.mtime,
                "link": m.linkname,
                "device": (m.devmajor, m.devminor) if m.ischr() or m.isblk() else None,
                "xattrs": sorted((k, v) for k, v in m.pax_headers.items()
                                 if k.startswith("SCHILY.xattr.")),
                "content": data,
            }
    return out


def main(argv):
    if argv[:1] == ["--manifest"] and len(argv) == 2:
        json.dump(members(argv[1], True), sys.stdout, sort_keys=True)
        return 0
    times = "--no-times" not in argv
    contents = "--no-contents" not in argv
    files = [a for a in argv if not a.startswith("--")]
    if len(files) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    a, b = (members(f, contents) for f in files)
    diffs = []
    for name in sorted(set(a) | set(b)):
        if name not in a:
            diffs.append(f"{name}: only in {files[1]}")
            continue
        if name not in b:
            diffs.append(f"{name}: only in {files[0]}")
            continue
        for field, value in a[name].items():
            if field == "mtime" and not times:
                continue
            other = b[name][field]
            if value != other:
                if field == "content":
                    value, other = a[name]["size"], b[name]["size"]
                    value, other = f"{value} bytes", f"{other} other bytes"
                diffs.append(f"{name}: {field} {value} / {other}")
    for d in diffs[:50]:
        print(d)
    if len(diffs) > 50:
        print(f"... and {len(diffs) - 50} more")
    print(f"{len(a)} and {len(b)} members, {len(diffs)} differences")
    return 1 if diffs else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
