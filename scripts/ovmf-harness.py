#!/usr/bin/env python3
"""Real update boots of the secure-flash driver inside OVMF under QEMU (TCG).

The firmware is OVMF's X64 platform with SMM and VkFlashPkg integrated, built
by scripts/ovmf-build.sh (cached). Every scenario is one machine: one variable
store, one ESP disk and the flash part's own disk carried from boot to boot
(the scenario "linux" boots Debian's Linux of scripts/linux-image.sh from the
ESP under Secure Boot), each boot a QEMU process under a
timeout with the serial console and the debug port in files and QMP on a local
socket, through which the harness takes a screenshot (PNG) every second and
hears how the boot ended (guest shutdown, reset, or the boot program's exit).
Each run is checked from the boot program's or Linux's report on the serial
console, the debug log, the disks and the screenshots (their text read against the
firmware's own font packages, the progress bar's end; scripts/ovmf_screen.py).

Usage: scripts/ovmf-harness.py [--target DEBUG|RELEASE]... [--out DIR] [--image FILE] [SCENARIO...]
Scenarios: idle, no-image, full, cut, power, tool-fails, secure-untrusted,
secure-trusted, secure-tagged-late, linux (all by default; linux with the DEBUG
driver only, unless RELEASE alone is asked for); with --image, "own" runs FILE
as the update.
Each run's logs and screenshots stay in DIR/<target>/<scenario>/
(default build/ovmf).
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

IMAGE_FILE_MISSING = 0x800000000000003C
EFI_ABORTED = 0x8000000000000015
EFI_ACCESS_DENIED = 0x800000000000000F
SFL = 0x4C465324
# EDK II's image loader stops, at SMM ready-to-lock, a boot that loaded an
# image from outside the firmware volumes between End of DXE and that point
# (ASSERT, then a dead loop also without DEBUG). The driver resets the machine
# instead when an update run returns after loading the flash tool
# (PcdResetAfterReturnedToolRun); the test platform only logs the reset
# request it is notified of. See docs/ovmf.md.
RESET_IN_RUN = "VkFlashTestPlatform: reset type 0 requested during the update checkpoint"
DRIVER_RESET = "SecureFlashDxe: update run returned after the flash tool was loaded, SMM not locked: cold reset"
UPDATE_CHECKPOINT_DONE = "VkFlashTestPlatform: checkpoint 6ADC6C22-72E1-410B-A9F2-9AC6EDE9FE5E triggered"
SNAKEOIL_VARS = "/usr/share/OVMF/OVMF_VARS_4M.snakeoil.fd"
SNAKEOIL_KEY = "/usr/share/ovmf/PkKek-1-snakeoil.key"
SNAKEOIL_CERT = "/usr/share/ovmf/PkKek-1-snakeoil.pem"
SEC = 0x43455324


# --------------------------------------------------------------------------
# Screenshots: read by scripts/ovmf_screen.py (the screens' text matched
# against the firmware's own font packages, the progress bar's end)

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import ovmf_screen  # noqa: E402
from ovmf_screen import ScreenError, result_screen, progress_screen, power_screen  # noqa: E402


# --------------------------------------------------------------------------
# One machine: a variable store and a disk; boots of it (scripts/ovmf_machine.py,
# which the scenario runner scripts/ovmf-world.py shares)

from ovmf_machine import (Failure, Machine, SHIPPED_BIOS, NEW_BIOS,  # noqa: E402
                          stored_variable)

# --------------------------------------------------------------------------
# Checks

class Run:
    def __init__(self, name, target):
        self.name, self.target = name, target
        self.failures = []
        self.notes = []

    def check(self, ok, what):
        (self.notes if ok else self.failures).append(("PASS: " if ok else "FAIL: ") + what)
        return ok

    def no_assert(self, boot, allowed=None):
        bad = [l for l in boot.log.splitlines() if "ASSERT" in l and not (allowed and allowed in l)]
        self.check(not bad, f"boot {boot.tag}: no ASSERT in the debug log" + (f" ({bad[0].strip()})" if bad else ""))

    def ended(self, boot, how):
        self.check(boot.end == how, f"boot {boot.tag} ended by {how} (saw {boot.end}, {boot.seconds:.1f} s)")


def dispatched(run, boot):
    run.check("SecureFlashDxe.efi" in boot.log and "Loading driver" in boot.log,
              f"boot {boot.tag}: the DXE core loaded SecureFlashDxe from the firmware volume")


ROUTED_WRITE = "VkFlashTestSecureVariableSmm: routed SetVariable "


def routed_writes(boot, name):
    """What the test platform's SMM handler wrote for NAME: (attributes, size, status)."""
    out = []
    for line in boot.log.splitlines():
        if ROUTED_WRITE + name + " " in line:
            words = line.split(ROUTED_WRITE + name + " ", 1)[1].split()
            out.append((int(words[1], 16), int(words[3]), " ".join(words[5:])))
    return out


def console_given_back(run, b):
    """A run that returned and let the boot go on gave the console back: the
    boot manager's lines reach the serial console before the boot program
    starts. (Its clear screen takes the result screen away too, but the boot
    program may end the boot before the next screenshot shows that.)"""
    before = b.serial[:max(b.serial.find("vkflash-boot: start"), 0)]
    run.check("BdsDxe: loading Boot" in before, "the boot manager's text reached the console after the run")


def scenario_idle(fw, folder, run, images):
    """Nothing pending: the all-zero record and the TELSI calls."""
    m = Machine(fw, folder)
    b = m.boot("idle")
    run.ended(b, "boot-program-exit")
    run.no_assert(b)
    dispatched(run, b)
    info = b.variable("SecureFlashInfo")
    run.check(info == (7, bytes(14)), f"SecureFlashInfo is 14 zero bytes with attributes 7 (saw {info})")
    # The driver's write of the record went through the write gate, the SMM
    # message and the test platform's SMM handler into the store.
    writes = routed_writes(b, "SecureFlashInfo")
    run.check(writes == [(7, 14, "Success")],
              f"the record was written through the routed SMM message, 14 bytes, attributes 7 (saw {writes})")
    stored = stored_variable(m.vars, "SecureFlashInfo")
    run.check(stored == (7, bytes(14)), f"the variable store file holds the record as written (saw {stored})")
    part_loaded(run, b, SHIPPED_BIOS)
    bios_version_published(run, b, SHIPPED_BIOS)
    flash_checks(run, b)
    run.check(not b.results(), "no update result protocol")
    slots = b.telsi()
    # The SMM handler answered with status 0 in AL.
    run.check(slots.get(1) == 0x4800 and slots.get(2) == 0x24515658 and slots.get(4) == 0xB0,
              f"the TELSI block holds RAX 0x4800 (0x48EF answered), RBX $QVX, RDX 0xB0 (saw {slots})")
    run.check(slots.get(3) == SFL, "the last TELSI call was $SFL, at the third checkpoint")
    calls = [l.split("TELSI call ", 1)[1].split()[0] for l in b.log.splitlines() if "VkFlashTestTelsiSmm: TELSI call " in l]
    run.check(calls == ["$SEC", "$SFL"],
              f"the test platform's SMM handler answered $SEC at ready-to-lock and then $SFL (saw {calls})")
    fonts = [l for l in b.log.splitlines() if "by name and size Success" in l]
    run.check(len(fonts) == 5, "the HII database draws the \"ttf\" fonts at all five sizes")
    return [b]


def request(m, image_path, run):
    """The requester boot: image on the ESP, "SecureFlashInfo", reset."""
    m.put(image_path, "vkflash/request.bin")
    b = m.boot("request")
    run.ended(b, "guest-reset")
    run.no_assert(b)
    run.check(any(l.startswith("request-variable Success") for l in b.lines), "the requester wrote SecureFlashInfo")
    run.check(m.exists("EFI/Velkor/vkflash.bin"), "the requester left EFI\\Velkor\\vkflash.bin")
    m.delete("vkflash/request.bin")
    return b


def scenario_no_image(fw, folder, run, images):
    """A request whose image is gone by the update boot: code 60 with the ESP picture."""
    m = Machine(fw, folder)
    filler = os.path.join(folder, "filler.bin")
    with open(filler, "wb") as f:
        f.write(b"not an update image")
    r = request(m, filler, run)
    m.delete("EFI/Velkor/vkflash.bin")
    b = m.boot("update")
    run.ended(b, "boot-program-exit")
    run.no_assert(b)
    dispatched(run, b)
    run.check(b.results() == [IMAGE_FILE_MISSING], f"update result 0x800000000000003C (saw {[hex(x) for x in b.results()]})")
    run.check(b.variable("SecureFlashInfo") is None, "the run deleted SecureFlashInfo")
    deletes = [w for w in routed_writes(b, "SecureFlashInfo") if w[1] == 0]
    # The run deletes the record at once and again at its end (Not Found then).
    run.check(deletes[:1] == [(7, 0, "Success")] and all(w[2] in ("Success", "Not Found") for w in deletes),
              f"the deletes of the record went through the routed SMM message (saw {deletes})")
    run.check(stored_variable(m.vars, "SecureFlashInfo") is None, "the variable store file holds no live record")
    console_given_back(run, b)
    shot = result_shown(run, b, folder, "Update Failed!!!", ["EFI ERROR CODE: 60", "ESP partition size not enough!!!"],
                        "result-code-60.png")
    if shot:
        h, w = shot.height, shot.width
        run.check(shot.lit(w * 300 // 1000, h * 850 // 1000, w * 700 // 1000, h) > 500,
                  "the ESP picture: lit pixels below the message line")
    n = next_boot_clean(run, m)
    return [r, b, n]


class Images:
    """The flash tool signed with a key of the harness's own, packed."""

    def __init__(self, fw, folder):
        os.makedirs(folder, exist_ok=True)
        tool = os.path.join(fw, "VkFlashTestTool.efi")
        self.key = os.path.join(folder, "tool.key")
        self.cert = os.path.join(folder, "tool.crt")
        if not os.path.exists(self.cert):
            subprocess.run(["openssl", "req", "-new", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "3650",
                            "-subj", "/CN=vkflash harness flash tool/", "-keyout", self.key, "-out", self.cert],
                           check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.update = self.pack(tool, self.key, self.cert, os.path.join(folder, "vkflash.bin"))
        # Signed with the test key whose certificate Debian's snakeoil
        # variable store enrols in PK, KEK and db; Debian ships the key with
        # its (published) pass phrase "snakeoil".
        self.db_key = os.path.join(folder, "snakeoil.key")
        subprocess.run(["openssl", "pkey", "-in", SNAKEOIL_KEY, "-passin", "pass:snakeoil", "-out", self.db_key],
                       check=True)
        self.trusted = self.pack(tool, self.db_key, SNAKEOIL_CERT, os.path.join(folder, "vkflash-db.bin"))
        # Tagged after signing, the order that does not work: the db-signed
        # tool with a BIOS version tag behind its certificate table, the bytes
        # pack writes after the unsigned tool for --bios-version.
        self.tagged_late = os.path.join(folder, "vkflash-tagged-late.bin")
        tags_after = os.path.join(folder, "tool-tagged.efi")
        subprocess.run([image_tool(), "pack", "--allow-refused", tool, "--bios-version", "VK-BIOS-2.0.1", "-o", tags_after],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        with open(tool, "rb") as f:
            plain = f.read()
        with open(tags_after, "rb") as f:
            tagged = f.read()
        if tagged[:len(plain)] != plain:
            raise Failure("pack changed the tool's own bytes when it tagged it")
        with open(self.trusted, "rb") as f, open(self.tagged_late, "wb") as out:
            out.write(f.read() + tagged[len(plain):])

    @staticmethod
    def pack(tool, key, cert, out):
        """The image tool's own pipeline: sign with Authenticode, verify, write. The
        test tool carries its version tags in its own data."""
        subprocess.run([image_tool(), "pack", tool, "--key", key, "--cert", cert, "-o", out],
                       check=True, stdout=subprocess.DEVNULL)
        return out


def image_tool():
    path = os.environ.get("VKFLASH_IMAGE", os.path.join(ROOT, "build", "host", "tools", "image", "vkflash-image"))
    if not os.path.exists(path):
        raise Failure(f"no vkflash-image at {path} (build the host tools first)")
    return path


CAPSULE_NAME = "EFI\\Velkor\\vkflash.bin"
FITTED_PART = "VkFlashTestFlash: part 0x001840EF (VK-SPI-256K) recognised"
LAST_CHOSEN_PART = "VkFlashTestFlash: part 0x001740C8 (VK-SPI-8M) not fitted"


def line_index(lines, text, start=0):
    """The first line at or after start that holds text, or None."""
    return next((i for i in range(start, len(lines)) if text in lines[i]), None)


def part_loaded(run, b, version):
    """The PEI phase filled the part from its disk and built the map HOB."""
    run.check('VkFlashTestFlashPei: flash part at' in b.log and
              f'read from its disk, BVDT version "{version}", map HOB' in b.log,
              f"boot {b.tag}: the PEI phase read the flash part from its disk (BVDT {version}) and built its map HOB")
    run.check("VkFlashTestFlash: part at" in b.log and "kept on its disk" in b.log,
              f"boot {b.tag}: the flash protocols carry every change through to the part's disk")


def bios_version_published(run, b, version):
    """SMBIOS type 0 in the table the OS reads says what the BVDT region does."""
    seen = b.report.get("smbios-bios-version")
    run.check(seen == [version], f"boot {b.tag}: the SMBIOS table's type 0 BIOS version, as the boot program read it, "
              f"is {version} (saw {seen})")


def version_written(run, b, m):
    """The flash tool wrote the new BIOS version into the BVDT region, and the
    part's disk holds it after the boot."""
    run.check(f'VkFlashTestTool: version region "{NEW_BIOS}" written: Success' in b.log
              and "VkFlashTestFlash: BVDT region erased of 4096 bytes at +0x0" in b.log
              and "VkFlashTestFlash: BVDT region written of 32 bytes at +0x0" in b.log,
              "the flash tool erased the BVDT region and wrote its version through the erase-and-write protocol")
    seen = m.part_version()
    run.check(seen == NEW_BIOS, f"the part's disk holds BVDT version {NEW_BIOS} (saw {seen})")


def flash_checks(run, b):
    """The flash part chosen from the PCD database and recognised inside the
    PSP handshake with SMI generation off, each bracket in order."""
    lines = b.log.splitlines()
    last = line_index(lines, LAST_CHOSEN_PART)
    fitted = line_index(lines, FITTED_PART)
    run.check(last is not None and fitted is not None and last < fitted,
              f"boot {b.tag}: the part chosen last was tried first and refused, the walk of the PCD database's parts "
              "found the fitted one")
    brackets = [l for l in b.log.splitlines() if "VkFlashTestChip: flash access" in l]
    run.check(bool(brackets) and all("busy reads" in l and "restored, in order" in l for l in brackets),
              f"boot {b.tag}: every flash access took the PSP handshake (the wait included), turned SMI generation off "
              f"and restored it in order ({len(brackets)} accesses)")


def record_area_changed(b):
    """Whether the flash protocols erased or wrote the record area in this boot."""
    return "VkFlashTestFlash: record area erased" in b.log or "VkFlashTestFlash: record area written" in b.log


def record_checks(run, b):
    """The capsule-file record: written (marker, then 0 and the name) before
    the flash tool started, seen by the running tool, erased once it returned."""
    lines = b.log.splitlines()
    marker = line_index(lines, "VkFlashTestFlash: record area written of 16 bytes at +0x0")
    name = line_index(lines, f"VkFlashTestFlash: record area written of {len(CAPSULE_NAME) + 1} bytes at +0x10",
                      marker or 0)
    started = line_index(lines, "VkFlashTestTool: started")
    seen = line_index(lines, f'VkFlashTestTool: capsule-file record: marker, byte 16 0x00, name "{CAPSULE_NAME}"')
    returned = line_index(lines, "VkFlashTestTool: returning")
    erased = line_index(lines, "VkFlashTestFlash: record area erased", returned or 0) if returned is not None else None
    run.check(marker is not None and name is not None and started is not None and marker < name < started,
              "the capsule-file record (marker, then 0 and \"CapsuleFileName\") was written before the tool started")
    run.check(seen is not None, "the running tool found the record in flash, with the capsule's name")
    run.check(erased is not None, "the record area was erased after the tool returned")
    run.check("written over unerased bytes" not in b.log, "every flash write landed on erased bytes")


KEEP_ATTACHED = "Please keep AC and battery attached while updating"
SHIPPED_EC = "VK-EC-RO-1.0.0"
NEW_EC = "VK-EC-RW-2.0.0"
NEW_VERSIONS = [f"BIOS: {NEW_BIOS}", f"EC: {NEW_EC}", "PD1:", "PD2:"]


def result_shown(run, b, folder, headline, lines, name):
    """A screenshot of the boot reads the result screen's headline and,
    under it, exactly the white lines given (the code and the message)."""
    shot, seen = b.find_shot(result_screen, (headline, lines))
    run.check(shot is not None, f"boot {b.tag}: a screenshot reads \"{headline}\" with the lines {lines} "
              f"(other readings: {seen})")
    if shot:
        keep(shot, folder, name)
    return shot


def progress_checks(run, b, folder, held=None):
    """Every screenshot with a progress bar reads the installed and the new
    BIOS version in the middle row with the arrow between them (once the bar
    is full, the EC's: the image carries an EC part, which the screen shows
    next), the message and the new versions at the lower right; the bar's end
    only moves on, and (held) sits at the completion the tool held its
    reports at."""
    readings = [(shot, got) for shot, got in b.read(progress_screen) if got is not None]
    run.check(bool(readings), f"boot {b.tag}: screenshots show the progress bar ({len(readings)})")
    want = {"middle": [f"BIOS: {SHIPPED_BIOS}", f"BIOS: {NEW_BIOS}"], "arrow": ["--->"],
            "message": [KEEP_ATTACHED], "versions": NEW_VERSIONS}
    full = dict(want, middle=[f"EC: {SHIPPED_EC}", f"EC: {NEW_EC}"])
    bad = [got for _, got in readings
           if {k: got[k] for k in want} != want and not (got["bar"] == 100 and {k: got[k] for k in full} == full)]
    run.check(not bad, f"every progress screenshot reads \"BIOS: {SHIPPED_BIOS}\" ---> \"BIOS: {NEW_BIOS}\" "
              f"(at 100 %, or \"EC: {SHIPPED_EC}\" ---> \"EC: {NEW_EC}\"), "
              f"\"{KEEP_ATTACHED}\" and {NEW_VERSIONS} at the lower right" + (f" (read: {bad[0]})" if bad else ""))
    bars = [got["bar"] for _, got in readings if got["bar"] != "start"]
    run.check(bars == sorted(bars), f"the bar's end only moves on (read at {bars} %)")
    if held is not None:
        # Held, the timer has moved the end to the last report and the marks
        # stand for it too.
        at = [shot for shot, got in readings
              if got["bar"] == held and got["marks"] == ovmf_screen.marks_for(held, got["length"])]
        run.check(bool(at), f"the bar's end and its step marks sit at {held} %, the completion the tool reported "
                  f"last while it held (read at {bars} %)")
        if at:
            keep(at[0], folder, "update-progress.png")
    elif readings:
        keep(readings[len(readings) // 2][0], folder, "update-progress.png")


def next_boot_clean(run, m):
    """The boot after a run that returned: nothing pending, no run, and the
    boot goes on through the update checkpoint to the boot program."""
    n = m.boot("next")
    run.ended(n, "boot-program-exit")
    run.no_assert(n)
    info = n.variable("SecureFlashInfo")
    run.check(info == (7, bytes(14)), f"next boot: nothing pending, SecureFlashInfo is the all-zero record (saw {info})")
    run.check(not n.results() and not n.platform_results() and "VkFlashTestTool: started" not in n.log,
              "next boot: no update run")
    run.check(UPDATE_CHECKPOINT_DONE in n.log and "VkFlashTestTelsiSmm: TELSI call $SFL" in n.log,
              "next boot: the update checkpoint returned and the boot went on to the third checkpoint and the boot program")
    return n


def scenario_full(fw, folder, run, images):
    """The whole update: requester boot, update boot, next boot clean."""
    m = Machine(fw, folder)
    r = request(m, images.update, run)
    b = m.boot("update", tool="pace=40 second100=1 reset=1 holdat=37 hold=2500")
    run.ended(b, "guest-shutdown")
    run.no_assert(b)
    run.check("VkFlashTestTool: progress 0..100 reported" in b.log, "the flash tool ran and reported 0..100")
    run.check("VkFlashTestTool: ResetSystem returned" in b.log, "the tool's ResetSystem call came back")
    flash_checks(run, b)
    record_checks(run, b)
    # The installed version in the middle row is read through the flash
    # device map's BVDT region.
    progress_checks(run, b, folder, held=37)
    result_shown(run, b, folder, "Update Complete!!!", [], "update-result.png")
    run.check(not m.exists("EFI/Velkor/vkflash.bin"), "the image file is gone from the ESP")
    version_written(run, b, m)
    n = m.boot("next")
    run.ended(n, "boot-program-exit")
    run.no_assert(n)
    part_loaded(run, n, NEW_BIOS)
    bios_version_published(run, n, NEW_BIOS)
    run.check("VkFlashTestFlash: record area at start: erased" in n.log, "next boot: the record area is erased")
    run.check(n.variable("SecureFlashInfo") == (7, bytes(14)), "next boot: SecureFlashInfo is the all-zero record")
    run.check(not n.results(), "next boot: no update run")
    run.check(n.variable("SecureFlashSetupMode") is None, "next boot: no SecureFlashSetupMode")
    return [r, b, n]


def scenario_cut(fw, folder, run, images):
    """The power cut while the flash tool runs, after it wrote the version
    region: the record and the new version are on the part at the next boot."""
    m = Machine(fw, folder)
    r = request(m, images.update, run)
    b = m.boot("update", tool="pace=100", cut_at="VkFlashTestTool: version region")
    run.ended(b, "power-cut")
    run.no_assert(b)
    run.check("VkFlashTestTool: capsule-file record: marker" in b.log, "the running tool found the record in flash")
    run.check("VkFlashTestTool: returning" not in b.log, "the tool never returned")
    seen = m.part_version()
    run.check(seen == NEW_BIOS, f"the part's disk holds BVDT version {NEW_BIOS} (saw {seen})")
    n = m.boot("next", cut_at="VkFlashTestFlash: record area at start")
    part_loaded(run, n, NEW_BIOS)
    run.check(f'VkFlashTestFlash: record area at start: a record, byte 16 0x00, name "{CAPSULE_NAME}"' in n.log,
              "next boot: the record the cut run left is in the part, with the capsule's name")
    return [r, b, n]


def scenario_power(fw, folder, run, images):
    """No AC adapter: the power screen, and no flash tool."""
    m = Machine(fw, folder)
    r = request(m, images.update, run)
    b = m.boot("update", ec="ac=0 battery=1 percent=80")
    run.ended(b, "boot-program-exit")
    run.no_assert(b)
    run.check("VkFlashTestTool: started" not in b.log, "the flash tool was not started")
    run.check(not record_area_changed(b), "the capsule-file record area was not touched")
    run.check(b.results() == [EFI_ABORTED], f"update result EFI_ABORTED (saw {[hex(x) for x in b.results()]})")
    console_given_back(run, b)
    message = ["Please make sure system has adapter"]
    shot, seen = b.find_shot(power_screen, message)
    run.check(shot is not None, f"a screenshot reads the power message {message} in light red (other readings: {seen})")
    if shot:
        keep(shot, folder, "power-refused.png")
        run.check(progress_screen(shot) is None and result_screen(shot) is None, "with no progress bar and no result")
    n = next_boot_clean(run, m)
    return [r, b, n]


def returned_after_tool(run, b):
    """A run that loaded the flash tool and returned: the driver itself
    resets the machine (cold) before the boot reaches ready-to-lock, from
    inside the update checkpoint; the test platform has no reset of its own."""
    run.ended(b, "guest-reset")
    run.no_assert(b)
    at = b.log.find(RESET_IN_RUN)
    run.check(at >= 0, "a cold reset was requested while the update checkpoint ran")
    run.check(UPDATE_CHECKPOINT_DONE not in b.log, "the update checkpoint never returned to the test platform")
    run.check("3rd party images must be dispatched" not in b.log,
              "the boot did not reach the image loader's stop at ready-to-lock")
    if run.target == "DEBUG":
        run.check(DRIVER_RESET in b.log[:max(at, 0)], "the driver logged its reset before the request")


def scenario_tool_fails(fw, folder, run, images):
    """A tool that returns an error: code 21, then the driver's reset."""
    m = Machine(fw, folder)
    r = request(m, images.update, run)
    b = m.boot("update", tool="pace=5 status=8000000000000007")
    returned_after_tool(run, b)
    run.check("VkFlashTestTool: returning Device Error" in b.log, "the tool ran and failed")
    record_checks(run, b)
    run.check(b.platform_results() == [EFI_ABORTED],
              f"update result EFI_ABORTED (saw {[hex(x) for x in b.platform_results()]})")
    result_shown(run, b, folder, "Update Failed!!!", ["EFI ERROR CODE: 21", "Firmware update failed!!!"],
                 "result-code-21.png")
    run.check(not m.exists("EFI/Velkor/vkflash.bin"), "the image file is gone from the ESP")
    n = next_boot_clean(run, m)
    return [r, b, n]


def secure_machine(fw, folder, images):
    m = Machine(fw, folder, vars_file=SNAKEOIL_VARS)
    signed = os.path.join(folder, "boot-signed.efi")
    subprocess.run(["sbsign", "--key", images.db_key, "--cert", SNAKEOIL_CERT, "--output", signed,
                    os.path.join(fw, "VkFlashTestBoot.efi")], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    m.put(signed, "EFI/BOOT/BOOTX64.EFI")
    return m


CODE_15_LINES = ["EFI ERROR CODE: 15", "Invalid firmware image!!!"]


def scenario_secure_untrusted(fw, folder, run, images):
    """Secure Boot on, the tool signed with a key the db does not hold: code 15."""
    m = secure_machine(fw, folder, images)
    r = request(m, images.update, run)
    run.check(r.variable("SecureBoot") == (6, b"\x01"), "Secure Boot is on")
    b = m.boot("update")
    returned_after_tool(run, b)
    run.check("VkFlashTestTool: started" not in b.log, "the untrusted tool did not run")
    run.check(not record_area_changed(b), "the capsule-file record area was not touched")
    run.check(b.platform_results() == [EFI_ACCESS_DENIED],
              f"update result EFI_ACCESS_DENIED (saw {[hex(x) for x in b.platform_results()]})")
    result_shown(run, b, folder, "Update Failed!!!", CODE_15_LINES, "secure-boot-refused.png")
    n = next_boot_clean(run, m)
    return [r, b, n]


def scenario_secure_trusted(fw, folder, run, images):
    """Secure Boot on, the tool signed with a key of db: it runs, the machine shuts down."""
    m = secure_machine(fw, folder, images)
    r = request(m, images.trusted, run)
    run.check(r.variable("SecureBoot") == (6, b"\x01"), "Secure Boot is on")
    b = m.boot("update", tool="pace=5 holdat=50 hold=2500")
    run.ended(b, "guest-shutdown")
    run.no_assert(b)
    run.check("VkFlashTestTool: progress 0..100 reported" in b.log, "the trusted tool ran")
    record_checks(run, b)
    progress_checks(run, b, folder, held=50)
    result_shown(run, b, folder, "Update Complete!!!", [], "update-result.png")
    return [r, b]


def scenario_secure_tagged_late(fw, folder, run, images):
    """Secure Boot on, the db-signed tool tagged after signing: the real
    firmware refuses it (code 15), and so does vkflash-image inspect --db
    with the db certificate."""
    out = subprocess.run([image_tool(), "inspect", "--json", images.tagged_late, "--db", SNAKEOIL_CERT],
                         stdout=subprocess.PIPE, text=True)
    verdict = json.loads(out.stdout)
    stage = next((s for s in verdict["stages"] if s["stage"] == "secure boot"), {})
    run.check(out.returncode == 1 and verdict["status"] == "EFI_ACCESS_DENIED"
              and verdict["code_line"] == "EFI ERROR CODE: 15" and stage.get("reason") == "hash mismatch",
              f"inspect --db refuses the tool with code 15 for a hash mismatch (saw {verdict['status']}, "
              f"{stage.get('reason')})")
    m = secure_machine(fw, folder, images)
    r = request(m, images.tagged_late, run)
    b = m.boot("update")
    returned_after_tool(run, b)
    run.check("VkFlashTestTool: started" not in b.log, "the tool tagged after signing did not run")
    seen = b.platform_results()
    run.check(seen == [EFI_ACCESS_DENIED], f"update result EFI_ACCESS_DENIED (saw {[hex(x) for x in seen]})")
    run.check(verdict["verdict"] == "refused" and [EFI_ACCESS_DENIED] == seen,
              "the same verdict: refused with EFI_ACCESS_DENIED by the firmware and by inspect")
    result_shown(run, b, folder, "Update Failed!!!", CODE_15_LINES, "secure-boot-refused.png")
    n = next_boot_clean(run, m)
    return [r, b, n]


# --------------------------------------------------------------------------
# Debian's Linux on the Secure Boot machine, asking for updates

class LinuxReport:
    """What the Linux of scripts/linux-image.sh printed on the serial line:
    its values (bios_version, secure_boot, end) and each step it ran, with the
    step's output and exit status (and the JSON object a --json step printed)."""

    def __init__(self, boot):
        self.values, self.steps = {}, []
        for raw in boot.serial.splitlines():
            i = raw.find("vkflash-linux: ")
            if i < 0:
                continue
            rest = raw[i + 15:].rstrip("\r")
            if rest.startswith("run "):
                self.steps.append({"step": rest[4:], "out": [], "exit": None})
            elif rest.startswith("| ") or rest == "|":
                if self.steps:
                    self.steps[-1]["out"].append(rest[2:])
            elif rest.startswith("exit ") and self.steps:
                self.steps[-1]["exit"] = int(rest[5:])
            else:
                key, _, value = rest.partition(" ")
                self.values[key] = value
        for step in self.steps:
            text = "\n".join(step["out"])
            try:
                step["json"] = json.loads(text[text.index("{"):]) if "--json" in step["step"] else None
            except ValueError:
                step["json"] = None

    def step(self, i):
        return self.steps[i] if i < len(self.steps) else {"step": None, "out": [], "exit": None, "json": None}


def linux_image(images):
    """The Linux EFI image signed with the db key, built (cached) on first use."""
    if getattr(images, "linux", None) is None:
        out = subprocess.run([os.path.join(ROOT, "scripts", "linux-image.sh")], check=True,
                             stdout=subprocess.PIPE, text=True).stdout
        images.linux = os.path.join(os.path.dirname(images.db_key), "vkflash-linux-signed.efi")
        subprocess.run(["sbsign", "--key", images.db_key, "--cert", SNAKEOIL_CERT, "--output", images.linux,
                        out.strip().splitlines()[-1]], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return images.linux


def linux_boot(m, run, name, steps, end):
    """A boot of Linux that runs steps (vkflash-request command lines, then
    reboot or poweroff) and ends by end; returns the boot and its report."""
    path = os.path.join(m.dir, "linux-steps")
    with open(path, "w") as f:
        f.write("\n".join(steps) + "\n")
    m.put(path, "vkflash/linux-steps")
    b = m.boot(name)
    rep = LinuxReport(b)
    run.ended(b, end)
    run.no_assert(b)
    run.check(rep.values.get("start") is not None and len(rep.steps) == sum(1 for s in steps if s.startswith("vkflash-request")),
              f"boot {b.tag}: Linux started from the ESP and ran its {len(rep.steps)} steps")
    run.check(rep.values.get("secure_boot") == "1", f"boot {b.tag}: Linux read SecureBoot 1 from efivarfs")
    return b, rep


def consumed(run, rep, i, what):
    """A status step that says nothing is pending and nothing is staged."""
    st = rep.step(i)
    j = st["json"] or {}
    run.check(st["exit"] == 1 and j.get("state") == "none" and j.get("request", {}).get("pending") is False
              and j.get("staged", {}).get("present") is False,
              f"{what}: `{st['step']}` says nothing pending and no staged image (exit {st['exit']}, "
              f"state {j.get('state')})")
    return j


def scenario_linux(fw, folder, run, images):
    """Debian's Linux, booted under Secure Boot from the ESP, asks for an
    update with vkflash-request; the firmware runs it; Linux reads the
    outcome and the new BIOS version. Then an image Secure Boot refuses, and a
    request staged and cancelled."""
    m = Machine(fw, folder, vars_file=SNAKEOIL_VARS, disk_mb=40)
    m.put(linux_image(images), "EFI/BOOT/BOOTX64.EFI")
    m.put(images.trusted, "vkflash/trusted.bin")
    m.put(images.update, "vkflash/untrusted.bin")
    esp = "/boot/efi/vkflash"
    boots = []

    b, rep = linux_boot(m, run, "linux-stage", ["vkflash-request status --json",
                                                f"vkflash-request stage {esp}/trusted.bin --json", "reboot"], "guest-reset")
    boots.append(b)
    run.check(rep.values.get("bios_version") == SHIPPED_BIOS,
              f"Linux's /sys/class/dmi/id/bios_version is {SHIPPED_BIOS} (saw {rep.values.get('bios_version')})")
    consumed(run, rep, 0, "before the request")
    st = rep.step(1)
    run.check(st["exit"] == 0 and (st["json"] or {}).get("request", {}).get("pending") is True,
              f"`{st['step']}` staged the image and wrote the pending request (exit {st['exit']})")
    run.check(m.exists("EFI/Velkor/vkflash.bin"), "the ESP holds EFI\\Velkor\\vkflash.bin")

    # A pace at which the progress screen stays long enough for a screenshot.
    b = m.boot("update", tool="pace=30")
    boots.append(b)
    run.ended(b, "guest-shutdown")
    run.no_assert(b)
    run.check("VkFlashTestTool: progress 0..100 reported" in b.log, "the flash tool (signed with the db key) ran")
    progress_checks(run, b, folder)
    result_shown(run, b, folder, "Update Complete!!!", [], "update-result.png")
    version_written(run, b, m)

    b, rep = linux_boot(m, run, "linux-status", ["vkflash-request status --json",
                                                 f"vkflash-request stage {esp}/untrusted.bin --json", "reboot"], "guest-reset")
    boots.append(b)
    j = consumed(run, rep, 0, "after the update")
    res = j.get("result") or {}
    run.check(res.get("decoded") is True and res.get("outcome") == "complete" and res.get("image_source") == "file"
              and (res.get("flash_tool") or {}).get("state") == "started"
              and res.get("bios_version") == {"before": SHIPPED_BIOS, "after": NEW_BIOS},
              f"status read the run's record: complete, from the file, the tool run, BIOS {SHIPPED_BIOS} -> {NEW_BIOS} "
              f"(saw {json.dumps(res)})")
    run.check(rep.values.get("bios_version") == NEW_BIOS,
              f"Linux's /sys/class/dmi/id/bios_version is {NEW_BIOS}, read from the part at this boot "
              f"(saw {rep.values.get('bios_version')})")
    run.check(rep.step(1)["exit"] == 0, f"`{rep.step(1)['step']}` staged the untrusted image (exit {rep.step(1)['exit']})")

    b = m.boot("update-refused")
    boots.append(b)
    returned_after_tool(run, b)
    run.check("VkFlashTestTool: started" not in b.log, "the untrusted tool did not run")
    run.check(b.platform_results() == [EFI_ACCESS_DENIED],
              f"update result EFI_ACCESS_DENIED (saw {[hex(x) for x in b.platform_results()]})")
    result_shown(run, b, folder, "Update Failed!!!", CODE_15_LINES, "secure-boot-refused.png")

    # The driver deletes the image only once a tool ran: the refused one
    # stays, without a request, and status says so; cancel clears it.
    b, rep = linux_boot(m, run, "linux-cancel", ["vkflash-request status --json", "vkflash-request cancel --json",
                                                 f"vkflash-request stage {esp}/trusted.bin --json",
                                                 "vkflash-request cancel --json", "vkflash-request status --json",
                                                 "poweroff"], "guest-shutdown")
    boots.append(b)
    st = rep.step(0)
    j = st["json"] or {}
    run.check(st["exit"] == 3 and j.get("request", {}).get("pending") is False
              and j.get("request", {}).get("update_pending") == 0 and j.get("staged", {}).get("present") is True,
              f"after the refused update: `{st['step']}` says the request was consumed (UpdatePending 0) and the "
              f"refused image is still staged, a half-finished state (exit {st['exit']}, state {j.get('state')})")
    res = j.get("result") or {}
    run.check(res.get("decoded") is True and res.get("outcome") == "failed" and res.get("code") == 15
              and (res.get("flash_tool") or {}).get("state") == "refused",
              f"status read the refused run's record: failed with code 15, the tool refused by the loader "
              f"(saw {json.dumps(res)})")
    run.check(rep.step(1)["exit"] == 0 and (rep.step(1)["json"] or {}).get("removed") == ["/boot/efi/EFI/Velkor/vkflash.bin"],
              f"`{rep.step(1)['step']}` removed the refused image (exit {rep.step(1)['exit']})")
    run.check(rep.values.get("bios_version") == NEW_BIOS, f"Linux still reads {NEW_BIOS}")
    cancel = rep.step(3)["json"] or {}
    run.check(rep.step(2)["exit"] == 0 and rep.step(3)["exit"] == 0 and cancel.get("state") == "cancelled"
              and cancel.get("variable_deleted") is True,
              f"stage, then cancel: both exit 0, the pending request deleted (cancel state {cancel.get('state')})")
    consumed(run, rep, 4, "after cancel")
    run.check(not m.exists("EFI/Velkor/vkflash.bin"), "no staged image left on the ESP")

    # The firmware part of the next boot is all this needs: cut at the last
    # checkpoint, once the update checkpoint has passed.
    b = m.boot("after-cancel", cut_at="VkFlashTestTelsiSmm: TELSI call $SFL")
    boots.append(b)
    run.ended(b, "power-cut")
    run.no_assert(b)
    run.check("VkFlashTestPlatform: checkpoint" in b.log and not b.platform_results()
              and "VkFlashTestTool: started" not in b.log,
              "the boot after cancel passed the update checkpoint without an update run")
    return boots


def keep(shot, folder, name):
    shutil.copy(shot.path, os.path.join(folder, name))


def scenario_own(fw, folder, run, images):
    """A requester boot and an update boot with an update image of your own."""
    m = Machine(fw, folder)
    r = request(m, images.own, run)
    b = m.boot("update")
    run.no_assert(b)
    run.notes.append(f"NOTE: the update boot ended by {b.end}; update result "
                     f"{[hex(x) for x in b.platform_results()]}; screenshots in {folder}")
    return [r, b]


SCENARIOS = {
    "idle": scenario_idle,
    "no-image": scenario_no_image,
    "full": scenario_full,
    "cut": scenario_cut,
    "power": scenario_power,
    "tool-fails": scenario_tool_fails,
    "secure-untrusted": scenario_secure_untrusted,
    "secure-trusted": scenario_secure_trusted,
    "secure-tagged-late": scenario_secure_tagged_late,
    "linux": scenario_linux,
}

# Runs that do not depend on the driver's target run with one: they are slow
# (a real Linux under TCG) and the driver's code is the same in both.
ONE_TARGET = {"linux": "DEBUG"}


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--target", action="append", choices=["DEBUG", "RELEASE"])
    ap.add_argument("--out", default=os.path.join(ROOT, "build", "ovmf"))
    ap.add_argument("--image", help="an update image of your own, for the scenario \"own\"")
    ap.add_argument("scenarios", nargs="*")
    args = ap.parse_args()
    if args.image:
        SCENARIOS["own"] = scenario_own
        if not args.scenarios:
            args.scenarios = ["own"]
    targets = args.target or ["DEBUG", "RELEASE"]
    names = args.scenarios or list(SCENARIOS)
    for n in names:
        if n not in SCENARIOS:
            sys.exit(f"ovmf-harness: unknown scenario {n} (known: {', '.join(SCENARIOS)})")
    failed = 0
    for target in targets:
        t0 = time.time()
        out = subprocess.run([os.path.join(ROOT, "scripts", "ovmf-build.sh"), target],
                             check=True, stdout=subprocess.PIPE, text=True).stdout
        fw = out.strip().splitlines()[-1]
        print(f"== firmware with the {target} driver: {fw} ({time.time() - t0:.0f} s)", flush=True)
        images = Images(fw, os.path.join(args.out, target, "images"))
        images.own = os.path.abspath(args.image) if args.image else None
        for n in names:
            if ONE_TARGET.get(n, target) != target and (args.target is None or ONE_TARGET[n] in targets):
                print(f"== {target} {n}: runs with the {ONE_TARGET[n]} driver only", flush=True)
                continue
            run = Run(n, target)
            folder = os.path.join(args.out, target, n)
            t1 = time.time()
            try:
                boots = SCENARIOS[n](fw, folder, run, images)
            except (Failure, ScreenError) as e:
                run.check(False, str(e))
                boots = []
            verdict = "PASS" if not run.failures else "FAIL"
            times = ", ".join(f"{b.tag} {b.seconds:.0f} s" for b in boots)
            print(f"== {target} {n}: {verdict} ({time.time() - t1:.0f} s: {times})", flush=True)
            for line in run.notes + run.failures:
                print("   " + line)
            if run.failures:
                failed += 1
                print(f"   logs and screenshots: {folder}")
    print("ovmf-harness: " + ("PASS" if failed == 0 else f"FAIL ({failed} runs)"))
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
