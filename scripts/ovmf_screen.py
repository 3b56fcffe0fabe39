"""Reading OVMF's update screens from QEMU's screendumps.

The driver draws its text with StringToImage in the test platform's "ttf"
font packages: every glyph is stored as its whole cell (its advance wide, the
line high) and drawn in one colour on black cells, so a line of text on the
screen is a row of glyph cells that match the stored glyph images pixel for
pixel. The packages are rendered here by the same program and from the same
font file as the firmware build's (VkFlashTestPkg/Tools/MakeFontPackages.cpp,
scripts/ovmf-build.sh), and text is read by matching them column by column.
Only the standard library is used.
"""
import os
import struct
import subprocess
import zlib

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
FONT_FILE = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"
# The style and cell heights scripts/ovmf-build.sh builds the packages with.
FONT_STYLE = "0x10000000"
FONT_SIZES = (13, 18, 21, 32, 48)

LIGHT_RED = (0xFF, 0x00, 0x00)
GREEN = (0x00, 0x98, 0x00)
WHITE = (0xFF, 0xFF, 0xFF)
LIGHT_GRAY = (0x98, 0x98, 0x98)


class ScreenError(Exception):
    pass


class _Masks(dict):
    def __init__(self, byte):
        super().__init__()
        self.byte = byte

    def __missing__(self, n):
        self[n] = int.from_bytes(bytes([self.byte]) * n, "big")
        return self[n]


LOW7, MASK = _Masks(0x7F), _Masks(0xFF)


def read_png(path):
    """Width, height and rows of RGB triples of an 8-bit RGB(A) PNG."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise ScreenError(f"{path}: not a PNG")
    pos, idat, width, height, ctype = 8, b"", 0, 0, 0
    while pos < len(data):
        (length,) = struct.unpack(">I", data[pos:pos + 4])
        kind = data[pos + 4:pos + 8]
        body = data[pos + 8:pos + 8 + length]
        pos += 12 + length
        if kind == b"IHDR":
            width, height, depth, ctype = struct.unpack(">IIBB", body[:10])
            if depth != 8 or ctype not in (2, 6):
                raise ScreenError(f"{path}: unexpected PNG format")
        elif kind == b"IDAT":
            idat += body
    bpp = 3 if ctype == 2 else 4
    raw = zlib.decompress(idat)
    stride = width * bpp
    rows, prev = [], bytearray(stride)
    for y in range(height):
        filt = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        if filt == 1:
            for i in range(bpp, stride):
                line[i] = (line[i] + line[i - bpp]) & 0xFF
        elif filt == 2:
            # Bytewise sums without carries, all bytes of the row at once.
            a, b = int.from_bytes(line, "big"), int.from_bytes(prev, "big")
            low = LOW7[stride]
            line = bytearray((((a & low) + (b & low)) ^ ((a ^ b) & ~low & MASK[stride])).to_bytes(stride, "big"))
        elif filt in (3, 4):
            for i in range(stride):
                left = line[i - bpp] if i >= bpp else 0
                up = prev[i]
                if filt == 3:
                    line[i] = (line[i] + ((left + up) >> 1)) & 0xFF
                else:
                    ul = prev[i - bpp] if i >= bpp else 0
                    p = left + up - ul
                    pa, pb, pc = abs(p - left), abs(p - up), abs(p - ul)
                    pred = left if pa <= pb and pa <= pc else (up if pb <= pc else ul)
                    line[i] = (line[i] + pred) & 0xFF
        rows.append(bytes(line) if bpp == 3 else bytes(b for j, b in enumerate(line) if j % 4 != 3))
        prev = line
    return width, height, rows


# --------------------------------------------------------------------------
# The font packages

def font_packages(cache=None):
    """The bytes of the "ttf" HII package list, as scripts/ovmf-build.sh makes
    it: MakeFontPackages built (once per source change) and run over DejaVu Sans."""
    cache = cache or os.path.join(ROOT, "build", "ovmf", "fonts")
    os.makedirs(cache, exist_ok=True)
    source = os.path.join(ROOT, "VkFlashTestPkg", "Tools", "MakeFontPackages.cpp")
    # The cells themselves are drawn by the header the tool includes.
    header = os.path.join(ROOT, "VkFlashTestPkg", "Tools", "FontPackage.h")
    tool = os.path.join(cache, "MakeFontPackages")
    out = os.path.join(cache, "fonts-" + "-".join(str(size) for size in FONT_SIZES) + ".bin")
    # The firmware's packages are made by scripts/ovmf-build.sh; the same
    # style and sizes, or the screens would be read in other fonts.
    with open(os.path.join(ROOT, "scripts", "ovmf-build.sh")) as f:
        made = [l.split()[3:] for l in f if l.startswith('"$gen/MakeFontPackages" ')]
    if made != [[FONT_STYLE] + [str(size) for size in FONT_SIZES]]:
        raise ScreenError(f"scripts/ovmf-build.sh makes the font packages with {made}, the reader with "
                          f"{FONT_STYLE} {FONT_SIZES}")
    if not os.path.exists(FONT_FILE):
        raise ScreenError(f"no {FONT_FILE} (Debian package fonts-dejavu-core)")
    if not os.path.exists(tool) or os.path.getmtime(tool) < max(os.path.getmtime(source), os.path.getmtime(header)):
        flags = subprocess.run(["pkg-config", "--cflags", "--libs", "freetype2"], check=True,
                               stdout=subprocess.PIPE, text=True).stdout.split()
        subprocess.run(["g++", "-std=c++20", "-O2", "-o", tool, source] + flags, check=True)
        if os.path.exists(out):
            os.unlink(out)
    if not os.path.exists(out):
        subprocess.run([tool, out, FONT_FILE, FONT_STYLE] + [str(s) for s in FONT_SIZES], check=True)
    with open(out, "rb") as f:
        return f.read()


class Font:
    """One "ttf" package: per character its advance and its cell's columns,
    each column an int whose bit y is row y of the cell."""

    def __init__(self, size, glyphs):
        self.size, self.glyphs = size, glyphs
        self.max_advance = max(len(cols) for cols in glyphs.values())
        self._by_first = {}

    def candidates(self, cols, x, rows):
        """The glyphs that may start at column x of cols: those whose first
        inked column (in the rows of the mask rows) is what cols holds there,
        and the blank ones."""
        if rows not in self._by_first:
            blank, by_offset = [], {}
            for ch, gcols in self.glyphs.items():
                k = next((i for i, c in enumerate(gcols) if c & rows), None)
                if k is None:
                    blank.append((ch, gcols))
                else:
                    by_offset.setdefault(k, {}).setdefault(gcols[k] & rows, []).append((ch, gcols))
            self._by_first[rows] = (blank, sorted(by_offset.items()))
        blank, by_offset = self._by_first[rows]
        out = list(blank)
        for k, table in by_offset:
            if x + k < len(cols):
                out.extend(table.get(cols[x + k] & rows, ()))
        return out


def parse_font_packages(data):
    """The fonts of an HII package list of simple-glyph "ttf" packages, by cell height."""
    fonts = {}
    pos = 20
    while pos + 4 <= len(data):
        (word,) = struct.unpack_from("<I", data, pos)
        length, kind = word & 0xFFFFFF, word >> 24
        if kind == 0xDF or length < 4:
            break
        if kind == 0x05:
            fonts_at = pos
            hdr, glyph_at = struct.unpack_from("<II", data, pos + 4)
            _, height = struct.unpack_from("<HH", data, pos + 12)
            # Character values start at 1; the first block skips to the space.
            at, char, glyphs = fonts_at + glyph_at, 1, {}
            while data[at] != 0x00:
                block = data[at]
                if block == 0x21:
                    (skip,) = struct.unpack_from("<H", data, at + 1)
                    char += skip
                    at += 3
                elif block == 0x10:
                    w, h, _, _, adv = struct.unpack_from("<HHhhh", data, at + 1)
                    row_bytes = (w + 7) // 8
                    bits = data[at + 11:at + 11 + row_bytes * h]
                    cols = []
                    for x in range(w):
                        col = 0
                        for y in range(h):
                            if bits[y * row_bytes + x // 8] & (0x80 >> (x % 8)):
                                col |= 1 << y
                        cols.append(col)
                    glyphs[chr(char)] = tuple(cols)
                    char += 1
                    at += 11 + row_bytes * h
                else:
                    raise ScreenError(f"font package: glyph block 0x{block:02x} not expected")
            fonts[height] = Font(height, glyphs)
        pos += length
    return fonts


_FONTS = None


def fonts():
    global _FONTS
    if _FONTS is None:
        _FONTS = parse_font_packages(font_packages())
    return _FONTS


# --------------------------------------------------------------------------
# A screenshot

def _has(row, want):
    """Whether a row of RGB triples holds the pixel want."""
    at = row.find(want)
    while at >= 0:
        if at % 3 == 0:
            return True
        at = row.find(want, at + 1)
    return False


class Shot:
    def __init__(self, path):
        self.path = path
        self.width, self.height, self.rows = read_png(path)
        self.memo = {}

    def reading(self, reader):
        """What reader reads on this screenshot, read once."""
        if reader.__name__ not in self.memo:
            self.memo[reader.__name__] = reader(self)
        return self.memo[reader.__name__]

    def pixel(self, x, y):
        row = self.rows[y]
        return tuple(row[3 * x:3 * x + 3])

    def count(self, colour, x0, y0, x1, y1):
        """Pixels of exactly colour (r, g, b) in the box, in pixels."""
        want = bytes(colour)
        n = 0
        for y in range(max(0, y0), min(self.height, y1)):
            row = self.rows[y]
            n += sum(1 for x in range(max(0, x0), min(self.width, x1)) if row[3 * x:3 * x + 3] == want)
        return n

    def lit(self, x0, y0, x1, y1):
        """Pixels that are not black in the box, in pixels."""
        n = 0
        for y in range(max(0, y0), min(self.height, y1)):
            row = self.rows[y][3 * max(0, x0):3 * min(self.width, x1)]
            n += sum(1 for i in range(0, len(row), 3) if row[i:i + 3] != b"\0\0\0")
        return n

    def text(self, size, colour, y0=0, y1=None):
        """Every line of text in the "ttf" font of cell height size drawn in
        colour whose ink lies between rows y0 and y1: a list of (x, y, text),
        x and y the top left of the first glyph's cell. A run of ink of that
        colour that no row of glyph cells matches pixel for pixel comes back
        as text None (a glyph of another font or size, a picture)."""
        if size not in fonts():
            raise ScreenError(f"no \"ttf\" font package of cell height {size}")
        font = fonts()[size]
        want = bytes(colour)
        y0 = max(0, y0)
        y1 = self.height if y1 is None else min(y1, self.height)
        inked = [_has(self.rows[y], want) for y in range(y0, y1)]
        lines, y = [], 0
        while y < len(inked):
            if not inked[y]:
                y += 1
                continue
            top = y
            while y < len(inked) and inked[y]:
                y += 1
            lines.append((y0 + top, y0 + y - 1))
        out = []
        for top, bottom in lines:
            out.extend(self._read_line(font, want, top, bottom))
        return out

    def _read_line(self, font, want, top, bottom):
        size = font.size
        if bottom - top + 1 > size:
            return [(0, top, None)]
        # The band every candidate cell lies in, read once: per column the
        # rows holding the colour and the rows that are neither it nor black.
        band_top = bottom - size + 1
        rows = range(band_top, top + size)
        ink = [0] * self.width
        other = [0] * self.width
        for i, y in enumerate(rows):
            if y < 0 or y >= self.height:
                continue
            row, bit = self.rows[y], 1 << i
            for x in range(self.width):
                px = row[3 * x:3 * x + 3]
                if px == want:
                    ink[x] |= bit
                elif px != b"\0\0\0":
                    other[x] |= bit
        mask = (1 << size) - 1
        xs = [x for x in range(self.width) if ink[x]]
        best = None
        for cell_top in range(bottom - size + 1, top + 1):
            shift = cell_top - band_top
            cols = [(c >> shift) & mask for c in ink]
            foreign = [(c >> shift) & mask for c in other]
            # Runs of inked columns more than a cell height apart are
            # separate texts (the middle row's two versions).
            segments, x = [], xs[0] if xs else self.width
            while x < self.width:
                if not cols[x]:
                    x += 1
                    continue
                start = end = x
                while x < self.width and (cols[x] or x - end <= size):
                    if cols[x]:
                        end = x
                    x += 1
                segments.append((start, end))
            found = []
            for s, e in segments:
                # A line drawn below this one at less than a cell's height
                # (the version block's rows) covers this line's lowest cell
                # rows with its own cells: those rows are left out, at most
                # a third of the cell.
                for rows_kept in range(size, size - size // 3 - 1, -1):
                    got = self._decode(font, cols, foreign, s, e, cell_top, (1 << rows_kept) - 1)
                    if got[2] is not None:
                        break
                found.append(got)
            score = sum(1 for f in found if f[2] is not None)
            if best is None or score > best[0]:
                best = (score, found)
            if score == len(found):
                break
        return best[1]

    @staticmethod
    def _decode(font, cols, foreign, start, end, cell_top, rows):
        """The glyph string whose cells reproduce columns start..end exactly
        (its cells black where not inked), the fewest glyphs: (x, y, text),
        or (start, cell_top, None) when there is none."""
        width = len(cols)
        first = max(0, start - font.max_advance + 1)
        # best[x]: (glyph count, text, x of the first cell) of a parse whose
        # last cell ends just before column x.
        best = {x: (0, "", x) for x in range(first, start + 1)}
        for x in range(first, end + 1):
            if x not in best:
                continue
            n, text, origin = best[x]
            for ch, gcols in font.candidates(cols, x, rows):
                if ch == " " and not text:
                    continue
                adv = len(gcols)
                if x + adv > width:
                    continue
                if any((cols[x + i] ^ gcols[i]) & rows or foreign[x + i] & rows for i in range(adv)):
                    continue
                cand = (n + 1, text + ch, origin)
                if x + adv not in best or cand[0] < best[x + adv][0]:
                    best[x + adv] = cand
        ends = [best[x] for x in range(end + 1, end + font.max_advance + 1)
                if x in best and best[x][1] and best[x][1][-1] != " "]
        if not ends:
            return (start, cell_top, None)
        _, text, origin = min(ends, key=lambda e: e[0])
        return (origin, cell_top, text)

    def strings(self, size, colour, y0=0, y1=None):
        return [t for _, _, t in self.text(size, colour, y0, y1)]


# --------------------------------------------------------------------------
# The progress bar

# The bar piece's top row (tools/pictures), the step marks' colour.
BAR_TOP = (145, 222, 166)
MARK = (135, 147, 163)
BAR_END_MARGIN = 60


def bar_travel(completion, length, ec_image=True):
    """How far the driver moves the bar's end from its start for a
    completion: with an EC image in the update the BIOS part takes the first
    40 % of the bar (Progress.cpp)."""
    return (length * 400 // 1000) * completion // 100 if ec_image else completion * length // 100


def read_bar(shot):
    """The progress bar as the screen shows it: (end, length, marks), the
    pixels from the bar's start to the last of its piece's top row before the
    runner, the bar's whole length and the number of step marks under it; or
    None when the screen shows no bar. The bar starts at the frame's left
    edge at 50 % of the height and runs over the frame's width less 60
    pixels."""
    y = shot.height * 500 // 1000
    above = shot.rows[y - 2]
    lit = [x for x in range(shot.width) if above[3 * x:3 * x + 3] != b"\0\0\0"]
    if not lit:
        return None
    left, right = lit[0], lit[-1]
    length = right - left + 1 - BAR_END_MARGIN
    if length <= 0 or shot.pixel(left, y) != BAR_TOP:
        return None
    end = left
    while end + 1 < shot.width and shot.pixel(end + 1, y) == BAR_TOP:
        end += 1
    # The marks' row: the first row under the bar without the piece colour.
    piece = 0
    while y + piece < shot.height and shot.pixel(left, y + piece) not in (MARK, (0, 0, 0)) and piece < 60:
        piece += 1
    row = shot.rows[y + piece + 2]
    marks, x = 0, left
    while x <= right:
        if row[3 * x:3 * x + 3] == bytes(MARK):
            marks += 1
            while x <= right and row[3 * x:3 * x + 3] == bytes(MARK):
                x += 1
        x += 1
    return end - left, length, marks


FIRST_PIECE_END = 59


def bar_completion(bar, ec_image=True):
    """What the bar's end stands for: the completion the driver puts the end
    at within 2 pixels (the two runner pictures it alternates cover the end
    differently), "start" for the bar's first piece alone (drawn at the first
    report, before the 0.3 s timer first moves the end), or None. The end
    follows the reports at the timer's ticks; the step marks are drawn at each
    report, so they are never fewer than the end's completion asks for."""
    if bar is None:
        return None
    end, length, marks = bar
    if end == FIRST_PIECE_END:
        return "start"
    near = [c for c in range(101) if abs(bar_travel(c, length, ec_image) - end) <= 2
            and marks >= marks_for(c, length, ec_image)]
    return min(near, key=lambda c: abs(bar_travel(c, length, ec_image) - end)) if near else None


def marks_for(completion, length, ec_image=True):
    """The step marks the driver draws for a completion: one every 5 % of the
    bar's length, from its start up to its end."""
    step = length * 50 // 1000
    return bar_travel(completion, length, ec_image) // step + 1 if step > 0 else 0


# --------------------------------------------------------------------------
# The screens, as read

def _read_once(reader):
    def once(shot):
        return shot.reading(reader)
    once.__name__ = reader.__name__
    once.__doc__ = reader.__doc__
    return once


@_read_once
def result_screen(shot):
    """The result screen's headline and the white lines under it (the code
    and the message), or None when no headline reads."""
    h = shot.height
    for colour in (GREEN, LIGHT_RED):
        heads = [t for t in shot.text(48, colour, h * 600 // 1000, h * 850 // 1000) if t[2]]
        if heads:
            x, y, head = heads[0]
            # Down to the version block a progress screen left at the lower right.
            lines = [t for _, _, t in shot.text(32, WHITE, y + 48, h * 880 // 1000)]
            return head, lines
    return None


@_read_once
def progress_screen(shot):
    """What the progress screen shows: the middle row's versions (white,
    21 pixels) and arrow (grey, 32), the message at the bottom (grey, 32),
    the new versions at the lower right (white, 21) and the completion the
    bar's end stands for (an update with an EC image: the BIOS part's 0..100
    over the first 40 % of the bar); None without a bar."""
    raw = read_bar(shot)
    bar = bar_completion(raw)
    if bar is None:
        return None
    h = shot.height
    return {
        "bar": bar,
        "marks": raw[2],
        "length": raw[1],
        "middle": shot.strings(21, WHITE, h * 580 // 1000, h * 660 // 1000),
        "arrow": shot.strings(32, LIGHT_GRAY, h * 580 // 1000, h * 660 // 1000),
        "message": shot.strings(32, LIGHT_GRAY, h * 880 // 1000, h),
        "versions": shot.strings(21, WHITE, h * 860 // 1000, h),
    }


def progress_texts(installed, new):
    """What progress_screen reads, the bar aside, on the test platform's update
    of installed to new (the test flash tool carries an EC image)."""
    return {"middle": [f"BIOS: {installed}", f"BIOS: {new}"], "arrow": ["--->"],
            "message": ["Please keep AC and battery attached while updating"],
            "versions": [f"BIOS: {new}", "EC: VK-EC-RW-2.0.0", "PD1:", "PD2:"]}


def shows_progress(shot, installed, new):
    got = progress_screen(shot)
    return got is not None and {k: got[k] for k in progress_texts(installed, new)} == progress_texts(installed, new)


@_read_once
def power_screen(shot):
    """The light red message at the bottom of the power screen (32 pixels)."""
    return shot.strings(32, LIGHT_RED, shot.height * 880 // 1000, shot.height)


# --------------------------------------------------------------------------
# Self-test on saved screenshots of the OVMF runs, without QEMU

POWER_MESSAGE = ["Please make sure system has adapter"]


def draw_text(shot, x, y, size, colour, text):
    """Draws text into the screenshot as StringToImage does (glyph cells in
    colour on black), to make screens that show something else."""
    font = fonts()[size]
    px = bytes(colour)
    for ch in text:
        cols = font.glyphs[ch]
        for dy in range(size):
            row = bytearray(shot.rows[y + dy])
            for i, col in enumerate(cols):
                row[3 * (x + i):3 * (x + i) + 3] = px if col >> dy & 1 else b"\0\0\0"
            shot.rows[y + dy] = bytes(row)
        x += len(cols)


def self_test(folder):
    """Every reader on every saved screen: each check holds on the screen it
    names and on no other, and fails on copies altered to show something else
    (another code digit, another version, the bar's end moved)."""
    import copy
    shots = {name[:-4]: Shot(os.path.join(folder, name)) for name in sorted(os.listdir(folder)) if name.endswith(".png")}
    old, new = "VK-BIOS-1.0.0", "VK-BIOS-2.0.0"

    def result(head, lines):
        return lambda s: result_screen(s) == (head, lines)

    def held(c):
        def check(s):
            got = progress_screen(s)
            return got is not None and got["bar"] == c and got["marks"] == marks_for(c, got["length"])
        return check

    checks = {
        "code 60": (result("Update Failed!!!", ["EFI ERROR CODE: 60", "ESP partition size not enough!!!"]),
                    ["result-code-60"]),
        "code 21": (result("Update Failed!!!", ["EFI ERROR CODE: 21", "Firmware update failed!!!"]), ["result-code-21"]),
        "code 15": (result("Update Failed!!!", ["EFI ERROR CODE: 15", "Invalid firmware image!!!"]), ["result-code-15"]),
        "complete": (result("Update Complete!!!", []), ["result-complete"]),
        "power": (lambda s: power_screen(s) == POWER_MESSAGE, ["power-refused"]),
        "progress": (lambda s: shows_progress(s, old, new), ["progress-start", "progress-held-37", "progress-87"]),
        "bar held at 37": (held(37), ["progress-held-37"]),
    }
    failures = []
    for what, (check, names) in checks.items():
        for name, shot in shots.items():
            if check(shot) != (name in names):
                failures.append(f"{what} {'does not hold' if name in names else 'holds'} on {name}")

    # Altered copies: each must fail the check its original passes.
    def altered(name, edit):
        shot = copy.copy(shots[name])
        shot.rows, shot.memo = list(shot.rows), {}
        edit(shot)
        return shot

    def digit(shot, text, size, colour, y0, y1, old_text, new_text):
        x, y, _ = next(t for t in shot.text(size, colour, y0, y1) if t[2] == text)
        draw_text(shot, x, y, size, colour, text.replace(old_text, new_text))

    h = 800
    edits = [
        ("code 60", "result-code-60", lambda s: digit(s, "EFI ERROR CODE: 60", 32, WHITE, 600, 700, "60", "50"),
         lambda s: result_screen(s)[1][0] == "EFI ERROR CODE: 50"),
        ("code 21", "result-code-21", lambda s: digit(s, "EFI ERROR CODE: 21", 32, WHITE, 600, 700, "21", "27"),
         lambda s: result_screen(s)[1][0] == "EFI ERROR CODE: 27"),
        ("code 15", "result-code-15", lambda s: digit(s, "EFI ERROR CODE: 15", 32, WHITE, 600, 700, "15", "16"),
         lambda s: result_screen(s)[1][0] == "EFI ERROR CODE: 16"),
        ("progress", "progress-held-37", lambda s: digit(s, f"BIOS: {old}", 21, WHITE, 464, 528, "1.0.0", "1.0.8"),
         lambda s: progress_screen(s)["middle"][0] == "BIOS: VK-BIOS-1.0.8"),
        ("progress", "progress-87", lambda s: digit(s, f"BIOS: {new}", 21, WHITE, 688, h, "2.0.0", "2.0.6"),
         lambda s: progress_screen(s)["versions"][0] == "BIOS: VK-BIOS-2.0.6"),
        ("power", "power-refused", lambda s: digit(s, POWER_MESSAGE[0], 32, LIGHT_RED, 704, h, "adapter", "adaptor"),
         lambda s: power_screen(s) == ["Please make sure system has adaptor"]),
        # The bar's end 15 pixels back (about 4 %): its last pixels painted
        # as the frame's fill above the bar.
        ("bar held at 37", "progress-held-37",
         lambda s: [s.rows.__setitem__(y, s.rows[y][:3 * 278] + s.rows[y - 40][3 * 278:3 * 293] + s.rows[y][3 * 293:])
                    for y in range(400, 420)],
         lambda s: (progress_screen(s) or {}).get("bar") != 37),
    ]
    for what, name, edit, reads in edits:
        shot = altered(name, edit)
        if checks[what][0](shot):
            failures.append(f"{what} still holds on {name} altered")
        if not reads(shot):
            failures.append(f"{name} altered does not read as altered")
    readings = {name: (result_screen(s), power_screen(s), progress_screen(s)) for name, s in shots.items()}
    return failures, readings


if __name__ == "__main__":
    import sys
    if len(sys.argv) >= 3 and sys.argv[1] == "--self-test":
        if len(sys.argv) > 3:
            _FONTS = parse_font_packages(font_packages(sys.argv[3]))
        failed, read = self_test(sys.argv[2])
        for name, got in read.items():
            print(f"{name}: {got}")
        for f in failed:
            print("FAIL: " + f)
        print("ovmf_screen self-test: " + ("PASS" if not failed else f"FAIL ({len(failed)})"))
        sys.exit(1 if failed else 0)
    sys.exit("usage: ovmf_screen.py --self-test SCREENS [FONT_CACHE]")
