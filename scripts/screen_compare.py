#!/usr/bin/env python3
"""Compares two screens of the same size pixel for pixel.

    scripts/screen_compare.py A.png B.png [--diff OUT.png] [--delta N] [--pixels N]
                              [--leave-out X,Y,W,H ...] [--animation REPORT.json [--boot N]]

Two pixels differ when one of their channels differs by more than --delta
(default 0); the screens match when at most --pixels (default 0) pixels
differ outside the boxes left out. --leave-out leaves out a box;
--animation leaves out the box where a frame of the progress runner stands
on both screens, of those the simulator's report (its boot N, or every
boot) put one in: the runner is the one picture whose frame on a screen
depends on the moment the screen was taken (its timer alternates two
frames), so the two screens may show the other frame at the same place. When the
screens do not match, --diff writes a picture of A dimmed to a quarter, the
differing pixels in magenta and the boxes left out tinted blue.

Prints the verdict as one JSON object (verdict, size, differing pixels,
pixels left out, largest channel delta, the box around the differing
pixels, the tolerance, the difference picture) and exits 0 when the screens
match, 1 when they do not, 2 when they cannot be compared (another size, a
file that is not a PNG, a wrong command line). Standard library only.
"""
import argparse
import json
import os
import struct
import sys
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from ovmf_screen import ROOT, ScreenError, read_png  # noqa: E402

# The runner's two frames (VkFlashPkg.dec): the animation's timer picks the
# frame, so which one a screen shows depends on when it was taken.
RUNNER_NAMES = ("gRunnerPictureAGuid", "gRunnerPictureBGuid")

DIFF_COLOUR = (0xFF, 0x00, 0xFF)


def runner_guids():
    """The runner frames' file GUIDs, as the report writes GUIDs."""
    guids = []
    with open(os.path.join(ROOT, "VkFlashPkg", "VkFlashPkg.dec")) as f:
        for line in f:
            name = line.split("=")[0].strip()
            if name in RUNNER_NAMES:
                nums = [int(n, 16) for n in line.split("=", 1)[1].replace("{", " ").replace("}", " ").replace(",", " ").split()]
                guids.append("%08X-%04X-%04X-%02X%02X-%s" % (nums[0], nums[1], nums[2], nums[3], nums[4],
                                                             "".join("%02X" % n for n in nums[5:11])))
    if len(guids) != len(RUNNER_NAMES):
        raise ScreenError("VkFlashPkg.dec does not name the runner's two frames")
    return guids


def read_bmp(path):
    """Rows of RGB bytes of an uncompressed 24- or 32-bit BMP, top row first."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:2] != b"BM":
        raise ScreenError(f"{path}: not a BMP")
    (offset,) = struct.unpack_from("<I", data, 10)
    _, width, height, _, bits, compression = struct.unpack_from("<IiiHHI", data, 14)
    if bits not in (24, 32) or compression not in (0, 3):
        raise ScreenError(f"{path}: a BMP of {bits} bits per pixel, compression {compression}")
    step = bits // 8
    stride = (width * step + 3) & ~3
    rows = []
    for r in range(abs(height)):
        at = offset + r * stride
        line = data[at:at + width * step]
        rgb = bytearray()
        for x in range(width):
            b, g, red = line[x * step:x * step + 3]
            rgb += bytes((red, g, b))
        rows.append(bytes(rgb))
    return rows if height < 0 else rows[::-1]


def pictures_dir():
    return os.environ.get("VKFLASH_PICTURES_DIR") or os.path.join(ROOT, "build", "host", "pictures")


def animation_boxes(report_path, screens, boot=None, pictures=None):
    """The boxes (x, y, w, h) where the report's boot (or every boot) put a
    frame of the runner and both screens (lists of rows) show one of its
    frames: where the runner stands on both, perhaps in its other frame."""
    with open(report_path) as f:
        report = json.load(f)
    guids = set(runner_guids())
    frames = {g: read_bmp(os.path.join(pictures or pictures_dir(), g + ".bmp")) for g in guids}
    placed = set()
    for b in report.get("boots", []):
        if boot is not None and b.get("index") != boot:
            continue
        for p in b.get("pictures", []):
            if p.get("guid") in guids and "status" not in p:
                placed.add((p["x"], p["y"], p["width"], p["height"], p["source_x"], p["source_y"]))
    def shows_frame(rows, x, y, w, h, sx, sy):
        if y + h > len(rows) or 3 * (x + w) > len(rows[0]):
            return False
        return any(all(rows[y + r][3 * x:3 * (x + w)] == frame[sy + r][3 * sx:3 * (sx + w)] for r in range(h))
                   for frame in frames.values())
    return sorted({(x, y, w, h) for x, y, w, h, sx, sy in placed
                   if all(shows_frame(rows, x, y, w, h, sx, sy) for rows in screens)})


_DECODED = {}


def decoded(path):
    """read_png of path, decoded once for the pair's comparisons (decoding
    in pure Python is what a comparison costs most); the last few kept."""
    st = os.stat(path)
    key = (os.path.abspath(path), st.st_mtime_ns, st.st_size)
    if key not in _DECODED:
        if len(_DECODED) >= 4:
            _DECODED.pop(next(iter(_DECODED)))
        _DECODED[key] = read_png(path)
    return _DECODED[key]


def write_png(path, width, height, rows):
    """An 8-bit RGB PNG of rows of RGB bytes."""
    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF)
    raw = b"".join(b"\0" + bytes(r) for r in rows)
    data = (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw, 6)) + chunk(b"IEND", b""))
    with open(path, "wb") as f:
        f.write(data)


def compare(a_path, b_path, delta=0, pixels=0, leave_out=(), diff_path=None):
    """The verdict of comparing screens a and b (see the module's text)."""
    aw, ah, a_rows = decoded(a_path)
    bw, bh, b_rows = decoded(b_path)
    if (aw, ah) != (bw, bh):
        raise ScreenError(f"{a_path} is {aw} x {ah}, {b_path} is {bw} x {bh}: screens of different sizes")
    out_of = [[] for _ in range(ah)]
    left_out = 0
    for x, y, w, h in leave_out:
        x0, x1 = max(0, x), min(aw, x + w)
        for yy in range(max(0, y), min(ah, y + h)):
            out_of[yy].append((x0, x1))
    differing, biggest, box, marks = 0, 0, None, {}
    for y in range(ah):
        ra, rb = a_rows[y], b_rows[y]
        spans = out_of[y]
        if spans:
            covered = set()
            for x0, x1 in spans:
                covered.update(range(x0, x1))
            left_out += len(covered)
        else:
            covered = ()
        if ra == rb:
            continue
        for x in range(aw):
            i = 3 * x
            if ra[i:i + 3] == rb[i:i + 3] or x in covered:
                continue
            d = max(abs(ra[i] - rb[i]), abs(ra[i + 1] - rb[i + 1]), abs(ra[i + 2] - rb[i + 2]))
            biggest = max(biggest, d)
            if d > delta:
                differing += 1
                marks.setdefault(y, []).append(x)
                box = (x, y, x, y) if box is None else (min(box[0], x), min(box[1], y), max(box[2], x), max(box[3], y))
    match = differing <= pixels
    verdict = {
        "verdict": "match" if match else "differ",
        "a": a_path, "b": b_path, "width": aw, "height": ah,
        "differing": differing, "left_out": left_out, "largest_delta": biggest,
        "box": None if box is None else {"x": box[0], "y": box[1], "width": box[2] - box[0] + 1, "height": box[3] - box[1] + 1},
        "tolerance": {"delta": delta, "pixels": pixels, "left_out_boxes": [list(b) for b in leave_out]},
        "diff": None,
    }
    if not match and diff_path:
        rows = []
        for y in range(ah):
            row = bytearray(c >> 2 for c in a_rows[y])
            for x0, x1 in out_of[y]:
                for x in range(x0, x1):
                    row[3 * x + 2] = min(255, row[3 * x + 2] + 0x60)
            for x in marks.get(y, ()):
                row[3 * x:3 * x + 3] = bytes(DIFF_COLOUR)
            rows.append(row)
        write_png(diff_path, aw, ah, rows)
        verdict["diff"] = diff_path
    return verdict


def compare_pairs(pairs):
    """Each (boot, label, [simulator PNG, ...], OVMF PNG) of
    scripts/compare-worlds.py: the OVMF screen agrees when it is one of the
    simulator's screens given, with no tolerance but the runner's box (from
    the simulator's report beside its screens). A printed line each, and for
    a screen that agrees with none a difference picture against the first
    (the likeliest) in screen-diffs/ beside the OVMF world's screens; a
    screen given no simulator screen agrees with none.
    Returns how many OVMF screens agree with none."""
    differ = 0
    for boot, kind, candidates, ovmf_png in pairs:
        name = os.path.basename(ovmf_png)
        diffs = os.path.join(os.path.dirname(os.path.dirname(ovmf_png)), "screen-diffs")
        first = None
        if not candidates:
            differ += 1
            print(f"  boot {boot}: screen {kind}: DISAGREE: the simulator has no screen for {name}")
            continue
        try:
            for sim_png in candidates:
                report = os.path.join(os.path.dirname(os.path.dirname(sim_png)), "report.json")
                screens = [decoded(sim_png)[2], decoded(ovmf_png)[2]]
                boxes = animation_boxes(report, screens, boot)
                v = compare(sim_png, ovmf_png, leave_out=boxes)
                if v["verdict"] == "match":
                    print(f"  boot {boot}: screen {kind}: agree, {name} is {os.path.basename(sim_png)} pixel for pixel"
                          + (" (runner box left out)" if boxes else ""))
                    break
                first = first or (sim_png, boxes)
            else:
                differ += 1
                os.makedirs(diffs, exist_ok=True)
                sim_png, boxes = first
                v = compare(sim_png, ovmf_png, leave_out=boxes, diff_path=os.path.join(diffs, name))
                print(f"  boot {boot}: screen {kind}: DISAGREE: {name} is none of the simulator's "
                      f"{len(candidates)} screen(s) given; {v['differing']} pixels differ from "
                      f"{os.path.basename(sim_png)} (box {v['box']}); difference picture {v['diff']}")
        except (OSError, ScreenError, ValueError, KeyError, zlib.error) as e:
            differ += 1
            print(f"  boot {boot}: screen {kind}: DISAGREE: cannot compare {name}: {e}")
    return differ


def box_arg(text):
    try:
        x, y, w, h = (int(v) for v in text.split(","))
    except ValueError:
        raise argparse.ArgumentTypeError(f"a box is X,Y,W,H (got {text!r})")
    return (x, y, w, h)


def main(argv):
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("a")
    p.add_argument("b")
    p.add_argument("--diff", help="the difference picture to write when the screens do not match")
    p.add_argument("--delta", type=int, default=0, help="largest channel difference of pixels that count as equal (0)")
    p.add_argument("--pixels", type=int, default=0, help="differing pixels the screens may have and still match (0)")
    p.add_argument("--leave-out", type=box_arg, action="append", default=[], metavar="X,Y,W,H")
    p.add_argument("--animation", metavar="REPORT.json", help="leave out where this simulator report put the runner")
    p.add_argument("--boot", type=int, help="with --animation: only that boot's pictures")
    p.add_argument("--pictures", metavar="DIR", help="with --animation: the pictures' BMP files "
                   "(VKFLASH_PICTURES_DIR, else build/host/pictures)")
    try:
        args = p.parse_args(argv)
    except SystemExit as e:
        return 2 if e.code else 0
    try:
        boxes = list(args.leave_out)
        if args.animation:
            screens = [decoded(args.a)[2], decoded(args.b)[2]]
            boxes += animation_boxes(args.animation, screens, args.boot, args.pictures)
        verdict = compare(args.a, args.b, args.delta, args.pixels, boxes, args.diff)
    except (OSError, ScreenError, ValueError, KeyError, zlib.error) as e:
        print(f"screen_compare: {e}", file=sys.stderr)
        return 2
    print(json.dumps(verdict))
    return 0 if verdict["verdict"] == "match" else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
