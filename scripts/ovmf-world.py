#!/usr/bin/env python3
"""Runs a vkflash-sim scenario in the OVMF build: the same machine and boots,
in real firmware under QEMU (TCG), with the report in the simulator's format.

Usage: scripts/ovmf-world.py SCENARIO.json [-o OUT] [--target DEBUG|RELEASE]
                             [--expect LIST] [-q] [--check]
(scripts/sim.sh --world ovmf ... runs it.)

Only the keys the OVMF test platform stands in for are taken (docs/ovmf.md,
"Your own scenario in real firmware"); any other is refused by its path with
exit status 2 before anything is built or written. --check stops there (exit
0 when the scenario is taken). OUT receives report.json, summary.txt and
screens/ (a QMP screenshot of each flash-tool report, taken while the tool
holds the screen its report left, and the other screens of the screenshots
a second, each distinct picture once), and the boots' logs, variable stores,
disks and every screenshot under ovmf/.

Exit status: 0 the boots ran (and ended as --expect says), 1 a boot ended
otherwise than --expect says, 2 the command line or the scenario is refused,
3 the firmware could not be built or a boot could not be run.
"""
import argparse
import hashlib
import json
import os
import shutil
import subprocess
import sys
import time
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

SECURE_FLASH_GUID = "382AF2BB-FFFF-ABCD-AAEE-CCE099338877"
SECURE_FLASH_RESULT_GUID = "F7EEDD61-48C4-4D00-8A6F-355CEE1C0C11"
CHECKPOINTS = {
    "update1": 1, "DE22BC1A-3499-4207-A0DE-3D706ABE5FF1": 1,
    "update2": 2, "6ADC6C22-72E1-410B-A9F2-9AC6EDE9FE5E": 2,
    "update3": 3, "0B96A8BE-B79B-419E-8B13-704537AC3CDB": 3,
}
OVMF_VARS_SNAKEOIL = "/usr/share/OVMF/OVMF_VARS_4M.snakeoil.fd"
SNAKEOIL_KEY = "/usr/share/ovmf/PkKek-1-snakeoil.key"
SNAKEOIL_CERT = "/usr/share/ovmf/PkKek-1-snakeoil.pem"

# The simulator's default machine (platform/ and tools/sim defaults), which a
# scenario means wherever it says nothing.
SIM_BIOS_VERSION = "VK.01.00.0001"
SIM_DISPLAY_MODES = [[800, 600], [1024, 768], [1920, 1080]]
SIM_TOOL_PROGRESS = [0, 25, 50, 75, 100, 100]
SIM_TOOL_STEP_MS = 200
# How long the flash tool holds the screen still after each report for the
# screenshot it cues (VkFlashTestTool.c, freeze=): at least what the log's
# poll and the screendump take (about 90 ms under TCG), with room to spare,
# and shorter than the step, out of which the tool takes it: its reports
# then keep the simulator's pace, and the bar's 0.3 s tick falls between
# the same two reports in both worlds.
TOOL_HOLD_MIN_MS = 100
TOOL_HOLD_MAX_MS = 300
TOOL_HOLD_SPARE_MS = 30
REPORT_CUE = "VkFlashTestTool: reported "
HELD_CUE = "VkFlashTestTool: screen held "
RUN_OVER_CUE = b"VkFlashTestPlatform: update result "
SIM_SAMPLE = {"bios_version": "VK.01.00.0002", "ec_version": "VK-EC 1.4.2",
              "pds": [{"version": 0x21, "patch": 3}, {"version": 0x12, "patch": 7}], "header": True}

# The modes OVMF's QemuVideoDxe offers on QEMU's standard VGA (its Bochs
# table, as far as 16 MiB of video memory hold them at 32 bits a pixel).
QEMU_VIDEO_MODES = [(w, h) for w, h in [
    (640, 480), (800, 480), (800, 600), (832, 624), (960, 640), (1024, 600), (1024, 768), (1152, 864),
    (1152, 870), (1280, 720), (1280, 760), (1280, 768), (1280, 800), (1280, 960), (1280, 1024), (1360, 768),
    (1366, 768), (1400, 1050), (1440, 900), (1600, 900), (1600, 1200), (1680, 1050), (1920, 1080),
    (1920, 1200), (1920, 1440), (2000, 2000), (2048, 1536), (2048, 2048), (2560, 1440)] if w * h * 4 <= 16 << 20]

EFI_STATUS_NAMES = ["EFI_SUCCESS", "EFI_LOAD_ERROR", "EFI_INVALID_PARAMETER", "EFI_UNSUPPORTED",
                    "EFI_BAD_BUFFER_SIZE", "EFI_BUFFER_TOO_SMALL", "EFI_NOT_READY", "EFI_DEVICE_ERROR",
                    "EFI_WRITE_PROTECTED", "EFI_OUT_OF_RESOURCES", "EFI_VOLUME_CORRUPTED", "EFI_VOLUME_FULL",
                    "EFI_NO_MEDIA", "EFI_MEDIA_CHANGED", "EFI_NOT_FOUND", "EFI_ACCESS_DENIED", "EFI_NO_RESPONSE",
                    "EFI_NO_MAPPING", "EFI_TIMEOUT", "EFI_NOT_STARTED", "EFI_ALREADY_STARTED", "EFI_ABORTED",
                    "EFI_ICMP_ERROR", "EFI_TFTP_ERROR", "EFI_PROTOCOL_ERROR", "EFI_INCOMPATIBLE_VERSION",
                    "EFI_SECURITY_VIOLATION", "EFI_CRC_ERROR", "EFI_END_OF_MEDIA", None, None, "EFI_END_OF_FILE",
                    "EFI_INVALID_LANGUAGE", "EFI_COMPROMISED_DATA"]
ERROR_BIT = 1 << 63
MARKER = ".ovmf-world"


class Refused(Exception):
    """A scenario key the OVMF world cannot stand in for: its path and why."""

    def __init__(self, path, why):
        super().__init__(f"ovmf world: {path}: {why}")


NOT_AVAILABLE = "not available in the OVMF world"


# --------------------------------------------------------------------------
# Reading the scenario: the subset, refused by path outside it

def no_duplicates(pairs):
    seen = {}
    for k, v in pairs:
        if k in seen:
            raise ValueError(f"{k}: is given twice in its object (a duplicate key)")
        seen[k] = v
    return seen


def number(value, path):
    if isinstance(value, bool):
        raise Refused(path, "is not a number")
    if isinstance(value, int) and value >= 0:
        return value
    if isinstance(value, str):
        if value.startswith("0x") and len(value) > 2:
            try:
                return int(value[2:], 16)
            except ValueError:
                pass
        elif value.isdigit() and (value == "0" or not value.startswith("0")):
            return int(value)
    raise Refused(path, "is not a number")


def only(obj, path, allowed):
    if not isinstance(obj, dict):
        raise Refused(path, "is not an object")
    for key in obj:
        if key not in allowed:
            raise Refused(f"{path}.{key}" if path else key, NOT_AVAILABLE)


def text(value, path, limit=None):
    if not isinstance(value, str):
        raise Refused(path, "is not a string")
    if any(c.isspace() for c in value) or "," in value:
        raise Refused(path, "holds a blank or a comma, which the test platform's fw_cfg words cannot carry")
    if limit is not None and len(value) > limit:
        raise Refused(path, f"is longer than {limit} characters")
    return value


def status_value(value, path):
    if isinstance(value, str) and value.startswith("EFI_"):
        if value in EFI_STATUS_NAMES:
            code = EFI_STATUS_NAMES.index(value)
            return code | ERROR_BIT if code else 0
        raise Refused(path, f"{value} is no EFI status name")
    return number(value, path)


def status_name(value):
    if value is None:
        return None
    code = value & ~ERROR_BIT
    if value == 0:
        return "EFI_SUCCESS"
    if value & ERROR_BIT and code < len(EFI_STATUS_NAMES) and EFI_STATUS_NAMES[code]:
        return EFI_STATUS_NAMES[code]
    return f"0x{value:016X}"


def contents(item, path, folder):
    """The bytes of a file, or ("sample", options) for a sample image."""
    kinds = [k for k in ("data", "file", "size", "sample_image") if k in item]
    if len(kinds) > 1:
        raise Refused(path, f"gives both {kinds[0]} and {kinds[1]}")
    if not kinds:
        return b""
    kind = kinds[0]
    if kind == "data":
        try:
            return bytes.fromhex(item["data"])
        except (TypeError, ValueError):
            raise Refused(f"{path}.data", "is not hex")
    if kind == "file":
        name = os.path.join(folder, item["file"])
        if not os.path.isfile(name):
            raise Refused(f"{path}.file", f"{name} does not exist" if not os.path.exists(name) else f"{name} is not a regular file")
        with open(name, "rb") as f:
            return f.read()
    if kind == "size":
        size = number(item["size"], f"{path}.size")
        if "fill" not in item:
            raise Refused(f"{path}.size", "without fill the simulator's pseudo-random pattern, which this world does not make; give fill")
        return bytes([number(item["fill"], f"{path}.fill") & 0xFF]) * size
    sample = item["sample_image"]
    only(sample, f"{path}.sample_image", ("bios_version", "ec_version", "pds", "header"))
    opts = dict(SIM_SAMPLE)
    opts.update(sample)
    for i, pd in enumerate(opts["pds"]):
        only(pd, f"{path}.sample_image.pds[{i}]", ("version", "patch"))
    opts["pds"] = [(number(pd.get("version", 0x21), f"{path}.sample_image.pds[{i}].version"),
                    number(pd.get("patch", 3), f"{path}.sample_image.pds[{i}].patch")) for i, pd in enumerate(opts["pds"])]
    return ("sample", opts)


class Plan:
    """What the OVMF machine is and does: the scenario's subset, checked."""

    def __init__(self, scenario, folder):
        only(scenario, "", ("name", "description", "machine", "boots"))
        self.name = scenario.get("name", "scenario")
        machine = scenario.get("machine", {})
        boots = scenario.get("boots")
        for i, b in enumerate(boots if isinstance(boots, list) else []):
            only(b, f"boots[{i}]", ("steps",))
        only(machine, "machine", ("secure_flash_info", "file_systems", "ec", "pd", "flash", "flash_tool",
                                  "secure_boot", "display", "smm"))
        smm = machine.get("smm", {})
        only(smm, "machine.smm", ("variable_protocol", "write_gate"))
        if smm.get("variable_protocol", False) != smm.get("write_gate", False):
            raise Refused("machine.smm", "the OVMF test platform has the SMM variable protocol and the write gate "
                          "together: both true (or both false, the simulator's direct writes, which keep the same "
                          "variables)")
        self.info = self.read_info(machine.get("secure_flash_info"))
        self.files = self.read_files(machine.get("file_systems"), folder)
        self.ec = self.read_ec(machine.get("ec", {}), machine.get("pd"))
        flash = machine.get("flash", {})
        only(flash, "machine.flash", ("bios_version",))
        self.bios_version = flash.get("bios_version", SIM_BIOS_VERSION)
        if not isinstance(self.bios_version, str) or len(self.bios_version.encode()) > 31:
            raise Refused("machine.flash.bios_version", "is not a text of at most 31 bytes")
        self.tool, self.cut, self.hold_ms = self.read_tool(machine.get("flash_tool", {}))
        self.secure_boot = self.read_secure_boot(machine.get("secure_boot"), folder)
        self.display, self.screens = self.read_display(machine.get("display", {}))
        if not isinstance(boots, list) or not boots:
            raise Refused("boots", "is required (a list of boots)")
        self.boots = [self.read_boot(b, f"boots[{i}]") for i, b in enumerate(boots)]

    @staticmethod
    def read_info(info):
        if info is None:
            return None
        p = "machine.secure_flash_info"
        only(info, p, ("update_pending", "image_compressed", "image_size", "image_address", "attributes"))
        record = (number(info.get("image_size", 0), f"{p}.image_size").to_bytes(4, "little")
                  + number(info.get("image_address", 0), f"{p}.image_address").to_bytes(8, "little")
                  + bytes([number(info.get("update_pending", 1), f"{p}.update_pending") & 0xFF,
                           number(info.get("image_compressed", 0), f"{p}.image_compressed") & 0xFF]))
        return number(info.get("attributes", 7), f"{p}.attributes"), record

    @staticmethod
    def read_files(volumes, folder):
        if volumes is None:
            return []
        if not isinstance(volumes, list):
            raise Refused("machine.file_systems", "is not a list")
        if len(volumes) > 1:
            raise Refused("machine.file_systems[1]", "the OVMF world has one file system, the ESP disk")
        files = []
        for vi, volume in enumerate(volumes):
            only(volume, f"machine.file_systems[{vi}]", ("files",))
            for fi, f in enumerate(volume.get("files", [])):
                p = f"machine.file_systems[{vi}].files[{fi}]"
                only(f, p, ("path", "data", "file", "size", "fill", "sample_image"))
                if not isinstance(f.get("path"), str) or not f["path"].strip("\\/"):
                    raise Refused(f"{p}.path", "is required")
                path = f["path"].replace("\\", "/").strip("/")
                if path.lower() == "efi/boot/bootx64.efi":
                    raise Refused(f"{p}.path", "is where the OVMF world's boot program lies")
                if any(c in path for c in "*?:\"<>|"):
                    raise Refused(f"{p}.path", "holds a character FAT names cannot")
                files.append((path, contents(f, p, folder)))
        return files

    @staticmethod
    def read_ec(ec, pds):
        only(ec, "machine.ec", ("power_flags", "battery_percent", "version_ro", "version_rw", "answer_3e11"))
        words = [f"flags={number(ec.get('power_flags', 3), 'machine.ec.power_flags') & 0xFF}",
                 f"percent={min(number(ec.get('battery_percent', 80), 'machine.ec.battery_percent'), 255)}",
                 f"ro={text(ec.get('version_ro', 'VK-EC-RO-1.0.0'), 'machine.ec.version_ro', 31)}",
                 f"rw={text(ec.get('version_rw', 'VK-EC-RW-1.0.0'), 'machine.ec.version_rw', 31)}"]
        if "answer_3e11" in ec:
            try:
                answer = bytes.fromhex(ec["answer_3e11"])
            except (TypeError, ValueError):
                raise Refused("machine.ec.answer_3e11", "is not hex")
            words.append("a3e11=" + answer[:24].ljust(24, bytes(1)).hex())
        if pds is not None:
            if not isinstance(pds, list) or len(pds) > 4:
                raise Refused("machine.pd", "is not a list of at most four controllers")
            rows = []
            for i, pd in enumerate(pds):
                p = f"machine.pd[{i}]"
                only(pd, p, ("port", "address", "mode", "data"))
                regs = b""
                if "data" in pd:
                    try:
                        regs = bytes.fromhex(pd["data"])
                    except (TypeError, ValueError):
                        raise Refused(f"{p}.data", "is not hex")
                    if len(regs) > 64:
                        raise Refused(f"{p}.data", "holds more than the model's 64 registers")
                row = f"{number(pd.get('port', 1), p + '.port'):x}.{number(pd.get('address', 0x42), p + '.address'):x}." \
                      f"{number(pd.get('mode', 0x12), p + '.mode'):x}"
                rows.append(row + (f".{regs.hex()}" if regs else ""))
            words.append("pds=" + "/".join(rows))
        return " ".join(words)

    @staticmethod
    def read_tool(tool):
        p = "machine.flash_tool"
        only(tool, p, ("progress", "step_ms", "status", "action_byte", "power_cut_after", "bios_version", "reset_calls"))
        if number(tool.get("reset_calls", 0), p + ".reset_calls") != 0:
            raise Refused(p + ".reset_calls", "the scenario's test tool makes no ResetSystem calls in the OVMF world")
        progress = tool.get("progress", SIM_TOOL_PROGRESS)
        if not isinstance(progress, list) or len(progress) > 60:
            raise Refused(f"{p}.progress", "is not a list of at most 60 values")
        values = [number(v, f"{p}.progress[{i}]") for i, v in enumerate(progress)]
        step = number(tool.get('step_ms', SIM_TOOL_STEP_MS), p + '.step_ms')
        words = ["steps=" + ",".join(str(v) for v in values) if values else "steps=",
                 f"step={step}",
                 f"status={status_value(tool.get('status', 0), p + '.status'):x}"]
        if not values:
            # An empty list is still a list of steps for the tool.
            words[0] = "steps=none"
        if "action_byte" in tool:
            words.append(f"action={number(tool['action_byte'], p + '.action_byte') & 0xFF}")
        if "bios_version" in tool:
            words.append(f"bios={text(tool['bios_version'], p + '.bios_version', 31)}")
        cut = None
        if "power_cut_after" in tool:
            cut = number(tool["power_cut_after"], p + ".power_cut_after")
            words.append(f"cut={cut}")
        return " ".join(words), cut, max(TOOL_HOLD_MIN_MS, min(TOOL_HOLD_MAX_MS, step - TOOL_HOLD_SPARE_MS))

    @staticmethod
    def read_secure_boot(sb, folder):
        if sb is None:
            return False
        p = "machine.secure_boot"
        only(sb, p, ("db", "dbx"))
        if sb.get("dbx"):
            raise Refused(f"{p}.dbx", "the OVMF world's variable store (Debian's snakeoil one) has an empty dbx")
        db = sb.get("db", [])
        if not isinstance(db, list) or not db:
            raise Refused(f"{p}.db", "must name Debian's snakeoil certificate, the db of the OVMF world's store")
        snakeoil = der_of(SNAKEOIL_CERT)
        for i, entry in enumerate(db):
            name = os.path.join(folder, entry) if isinstance(entry, str) else None
            if name is None or not os.path.isfile(name) or der_of(name) != snakeoil:
                raise Refused(f"{p}.db[{i}]", f"only {SNAKEOIL_CERT}, which Debian's OVMF_VARS_4M.snakeoil.fd "
                              "enrols, is in the OVMF world's db")
        return True

    @staticmethod
    def read_display(display):
        p = "machine.display"
        only(display, p, ("modes", "mode", "screens"))
        modes = display.get("modes", SIM_DISPLAY_MODES)
        if not isinstance(modes, list) or not modes:
            raise Refused(f"{p}.modes", "is not a list of modes")
        taken = []
        for i, m in enumerate(modes):
            if not (isinstance(m, list) and len(m) == 2):
                raise Refused(f"{p}.modes[{i}]", "is not [width, height]")
            wh = (number(m[0], f"{p}.modes[{i}][0]"), number(m[1], f"{p}.modes[{i}][1]"))
            if wh not in QEMU_VIDEO_MODES:
                raise Refused(f"{p}.modes[{i}]", f"{wh[0]} x {wh[1]} is not a mode OVMF's QemuVideoDxe offers")
            taken.append(wh)
        mode = number(display.get("mode", 0), f"{p}.mode")
        if mode >= len(taken):
            raise Refused(f"{p}.mode", "names no mode of modes")
        w, h = taken[mode]
        # The driver keeps a screen larger than 1024 x 768 and otherwise asks
        # for 1920 x 1080, which OVMF always offers, then 1024 x 768.
        if w <= 1024 and h <= 768 and (1920, 1080) not in taken:
            raise Refused(f"{p}.modes", "the driver would switch to 1920 x 1080, which OVMF's QemuVideoDxe offers "
                          "and these modes do not")
        return (w, h), display.get("screens", True) is not False

    def read_boot(self, boot, path):
        only(boot, path, ("steps",))
        steps = boot.get("steps", [])
        if not isinstance(steps, list):
            raise Refused(f"{path}.steps", "is not a list")
        early, late, ready, ended = [], [], False, None
        for i, step in enumerate(steps):
            sp = f"{path}.steps[{i}]"
            if not isinstance(step, dict) or len(step) != 1:
                raise Refused(sp, "is not one step")
            (kind, value), = step.items()
            if kind == "trigger":
                if value not in CHECKPOINTS:
                    raise Refused(f"{sp}.trigger", "the OVMF test platform triggers only the three update checkpoints")
                if ended:
                    raise Refused(sp, f"a checkpoint after {ended}: real firmware triggers its checkpoints before "
                                  "the boot manager boots an option")
                (late if ready else early).append(CHECKPOINTS[value])
            elif kind == "ready_to_lock":
                if value is not True:
                    raise Refused(f"{sp}.ready_to_lock", "is not true")
                if ready:
                    raise Refused(sp, "SMM is locked once in a boot")
                if ended:
                    raise Refused(sp, f"ready-to-lock after {ended}: real firmware locks SMM before the boot manager "
                                  "boots an option")
                ready = True
            elif kind in ("exit_boot_services", "boot_options"):
                if value is not True:
                    raise Refused(f"{sp}.{kind}", "is not true")
                if kind == "exit_boot_services" and ended == "exit_boot_services":
                    raise Refused(sp, "boot services end once")
                ended = kind
            elif kind == "advance_ms":
                raise Refused(f"{sp}.advance_ms", NOT_AVAILABLE + " (no virtual clock in real firmware)")
            else:
                raise Refused(f"{sp}.{kind}", NOT_AVAILABLE)
        return {"early": early, "late": late, "ready_to_lock": ready}


def der_of(path):
    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError:
        return None
    if b"-----BEGIN" in data:
        out = subprocess.run(["openssl", "x509", "-in", path, "-outform", "DER"], stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL)
        return out.stdout if out.returncode == 0 else None
    return data


# --------------------------------------------------------------------------
# The machine's files: the variable store with the request planted, the
# flash part with its BVDT region, the update images packed from the test tool

VAR_STORE_AT = 0x48
VAR_HEADER = 60
VAR_ADDED = 0x3F


def walk_variables(store, name, guid):
    """Marks every live copy of the variable in the store (a bytearray)
    deleted; the offset where the used part ends and its limit."""
    size = int.from_bytes(store[VAR_STORE_AT + 16:VAR_STORE_AT + 20], "little")
    at, end = VAR_STORE_AT + 28, VAR_STORE_AT + size
    vendor, wanted = uuid.UUID(guid).bytes_le, (name + "\0").encode("utf-16-le")
    while at + VAR_HEADER <= end and store[at:at + 2] == b"\xaa\x55":
        name_size = int.from_bytes(store[at + 36:at + 40], "little")
        data_size = int.from_bytes(store[at + 40:at + 44], "little")
        if store[at + 2] == VAR_ADDED and store[at + 44:at + 60] == vendor and store[at + 60:at + 60 + name_size] == wanted:
            store[at + 2] &= 0xFD  # VAR_DELETED
        at = (at + VAR_HEADER + name_size + data_size + 3) & ~3
    return at, end


def plant_variable(store, name, guid, attributes, data):
    """The variable written into an EDK II authenticated variable store (as a
    firmware volume file), at the end of the used part, as VAR_ADDED; an
    earlier copy is marked deleted."""
    store = bytearray(store)
    at, end = walk_variables(store, name, guid)
    vendor, wanted = uuid.UUID(guid).bytes_le, (name + "\0").encode("utf-16-le")
    record = (b"\xaa\x55" + bytes([VAR_ADDED, 0]) + attributes.to_bytes(4, "little") + bytes(8) + bytes(16)
              + bytes(4) + len(wanted).to_bytes(4, "little") + len(data).to_bytes(4, "little") + vendor + wanted + data)
    if at + len(record) > end:
        raise RuntimeError("no room in the variable store")
    store[at:at + len(record)] = record
    return bytes(store)


def delete_variable(store, name, guid):
    """The store with every live copy of the variable marked deleted."""
    store = bytearray(store)
    walk_variables(store, name, guid)
    return bytes(store)


def prepared_store(fw, base, secure, keys):
    """The variable store of a machine that has booted before, as a laptop
    has: the boot manager's console variables ("ConOut" and the others,
    which the driver connects its screens through) and boot options are in
    it. Made once per firmware and store by a boot with nothing pending,
    kept beside the firmware; the all-zero record that boot's driver wrote
    is taken out again, so the scenario's machine starts without one."""
    from ovmf_machine import Machine
    kept = os.path.join(fw, f"world-{'snakeoil' if secure else 'plain'}-vars.fd")
    if os.path.exists(kept):
        return kept
    folder = os.path.join(fw, "world-prepare")
    m = Machine(fw, folder, vars_file=base)
    if secure:
        sign_boot_program(fw, m, keys)
    b = m.boot("prepare")
    if b.end != "boot-program-exit":
        raise RuntimeError(f"the boot that prepares the variable store ended by {b.end} (logs in {folder})")
    with open(m.vars, "rb") as f:
        store = delete_variable(f.read(), "SecureFlashInfo", SECURE_FLASH_GUID)
    with open(kept + ".tmp", "wb") as f:
        f.write(store)
    os.replace(kept + ".tmp", kept)
    shutil.rmtree(folder, ignore_errors=True)
    return kept


def sign_boot_program(fw, m, keys):
    signed = os.path.join(m.dir, "boot-signed.efi")
    subprocess.run(["sbsign", "--key", keys.db_key, "--cert", SNAKEOIL_CERT, "--output", signed,
                    os.path.join(fw, "VkFlashTestBoot.efi")], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    m.put(signed, "EFI/BOOT/BOOTX64.EFI")


def store_variables(path):
    """Every live variable of the store file: (name, GUID, attributes, data)."""
    with open(path, "rb") as f:
        store = f.read()
    size = int.from_bytes(store[VAR_STORE_AT + 16:VAR_STORE_AT + 20], "little")
    at, end, out = VAR_STORE_AT + 28, VAR_STORE_AT + size, []
    while at + VAR_HEADER <= end and store[at:at + 2] == b"\xaa\x55":
        name_size = int.from_bytes(store[at + 36:at + 40], "little")
        data_size = int.from_bytes(store[at + 40:at + 44], "little")
        if store[at + 2] == VAR_ADDED:
            name = store[at + 60:at + 60 + name_size].decode("utf-16-le", errors="replace").rstrip("\0")
            start = at + 60 + name_size
            out.append((name, str(uuid.UUID(bytes_le=store[at + 44:at + 60])).upper(),
                        int.from_bytes(store[at + 4:at + 8], "little"), store[start:start + data_size]))
        at = (at + VAR_HEADER + name_size + data_size + 3) & ~3
    return out


def part_bytes(version):
    """The flash part as the scenario's machine has it: erased, with the BVDT
    region holding "$BVDT" and the installed BIOS version at offset 14."""
    from ovmf_machine import PART_SIZE, BVDT_VERSION_AT
    part = bytearray(b"\xff" * PART_SIZE)
    part[0:BVDT_VERSION_AT + 32] = b"$BVDT".ljust(BVDT_VERSION_AT + 32, b"\0")
    part[BVDT_VERSION_AT:BVDT_VERSION_AT + len(version)] = version.encode()
    return bytes(part)


def image_tool():
    path = os.environ.get("VKFLASH_IMAGE", os.path.join(ROOT, "build", "host", "tools", "image", "vkflash-image"))
    if not os.path.exists(path):
        subprocess.run(["cmake", "--build", os.path.join(ROOT, "build", "host"), "--target", "vkflash-image"],
                       check=True, stdout=subprocess.DEVNULL)
    return path


class Keys:
    """The signing keys: one of the runner's own (the simulator's sample
    images are signed with a key no db holds) and Debian's snakeoil db key."""

    def __init__(self, folder):
        os.makedirs(folder, exist_ok=True)
        self.key, self.cert = os.path.join(folder, "tool.key"), os.path.join(folder, "tool.crt")
        if not os.path.exists(self.cert):
            subprocess.run(["openssl", "req", "-new", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "3650",
                            "-subj", "/CN=vkflash ovmf world flash tool/", "-keyout", self.key, "-out", self.cert],
                           check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.db_key = os.path.join(folder, "snakeoil.key")
        if not os.path.exists(self.db_key):
            subprocess.run(["openssl", "pkey", "-in", SNAKEOIL_KEY, "-passin", "pass:snakeoil", "-out", self.db_key],
                           check=True)


def sample_image(fw, keys, opts, folder, index):
    """A sample image in real code: the test platform's flash tool with its
    own version tags made unreadable (so the driver reads only the ones pack
    writes), packed with the sample's tags and signed."""
    with open(os.path.join(fw, "VkFlashTestTool.efi"), "rb") as f:
        tool = bytearray(f.read())
    for tag in (b"$BVDT", b"$_VFLASH_EC"):
        at = tool.find(tag)
        while at >= 0:
            tool[at] = ord("#")
            at = tool.find(tag, at + 1)
    plain = os.path.join(folder, f"sample-{index}-tool.efi")
    with open(plain, "wb") as f:
        f.write(tool)
    out = os.path.join(folder, f"sample-{index}.bin")
    cmd = [image_tool(), "pack", plain, "-o", out, "--key", keys.key, "--cert", keys.cert,
           "--bios-version", opts["bios_version"]]
    if opts["ec_version"]:
        cmd += ["--ec-version", opts["ec_version"]]
    for version, patch in opts["pds"]:
        cmd += ["--pd", f"{version >> 4:X}.{version & 15:X}.{patch:X}"]
    if opts["header"]:
        cmd.append("--header")
    run = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if run.returncode != 0:
        raise RuntimeError(f"vkflash-image pack of the sample image failed: {run.stdout.strip()}")
    with open(out, "rb") as f:
        return f.read()


# --------------------------------------------------------------------------
# One boot's report, from what real firmware lets us see

RECORD_OFFSET, RECORD_SIZE = 0x10000, 0x2000
BVDT_OFFSET = 0


def boot_report(index, b, m, plan, before):
    log = b.log.splitlines()
    report = {"index": index}
    ended, reason = "hang", f"no end seen ({b.end})"
    resets = [l.split("reset type ", 1)[1].split()[0] for l in log if "VkFlashTestPlatform: reset type " in l]
    if b.end == "power-cut":
        ended, reason = "power-cut", "power lost while the flash tool ran"
    elif any("VkFlashTestEc: cold reboot" in l for l in log):
        ended, reason = "cold-reboot", "EC cold reboot"
    elif b.end == "guest-shutdown":
        ended, reason = "shutdown", "ResetSystem(2)"
    elif b.end == "guest-reset":
        ended, reason = "reset", f"ResetSystem({resets[-1] if resets else 0})"
    elif b.end == "boot-program-exit":
        ended, reason = "returned", None
    report["ended_by"] = ended
    if reason:
        report["end_reason"] = reason
    results = [int(l.split("VkFlashTestPlatform: update result ", 1)[1].split()[0], 16) for l in log
               if "VkFlashTestPlatform: update result " in l]
    results += [int(v, 16) for v in b.report.get("update-result", []) if v != "none"]
    stored = store_variables(m.vars)
    if not results:
        # A run that ended the boot itself (a shutdown, an EC reboot) published
        # no result for the platform to read; its record in
        # "SecureFlashResult", written in this boot, holds the run's status.
        record = next((d for n, g, a, d in stored if n == "SecureFlashResult" and g == SECURE_FLASH_RESULT_GUID), None)
        earlier = next((d for n, g, a, d in before if n == "SecureFlashResult" and g == SECURE_FLASH_RESULT_GUID), None)
        if record is not None and record != earlier and len(record) >= 16:
            results.append(int.from_bytes(record[8:16], "little"))
    report["update_status"] = f"0x{results[-1]:016X}" if results else None
    variables = [{"name": n, "guid": g, "attributes": a, "data": d.hex()} for n, g, a, d in stored]
    # What the store file cannot hold: the volatile variables the boot program
    # read, when the boot reached it.
    for v in b.report.get("variable", []):
        name, _, rest = v.partition(" ")
        if name == "SecureFlashSetupMode" and not rest.startswith("absent"):
            fields = dict(kv.split("=", 1) for kv in rest.split())
            if not int(fields["attributes"]) & 1:
                variables.append({"name": name, "guid": SECURE_FLASH_GUID, "attributes": int(fields["attributes"]),
                                  "data": fields["data"]})
    report["variables"] = variables
    with open(m.part, "rb") as f:
        part = f.read()
    report["record_area"] = part[RECORD_OFFSET:RECORD_OFFSET + 256].hex()
    base = next((int(l.split("VkFlashTestFlash: part at ", 1)[1].split(",")[0], 16) for l in log
                 if "VkFlashTestFlash: part at " in l), 0)
    ops = []
    for l in log:
        for region, offset in (("record area", RECORD_OFFSET), ("BVDT region", BVDT_OFFSET)):
            tag = f"VkFlashTestFlash: {region} "
            if tag in l and (" erased of " in l or " written of " in l):
                words = l.split(tag, 1)[1].split()
                ops.append({"op": "erase" if words[0] == "erased" else "write",
                            "address": base + offset + int(words[5], 16), "size": int(words[2]),
                            "status": "EFI_SUCCESS", "region": "record_area" if offset else "bvdt",
                            "region_offset": int(words[5], 16)})
    report["flash_ops"] = ops
    calls = []
    for l in log:
        if "VkFlashTestTelsiSmm: TELSI slots " in l:
            slots = [int(w, 16) for w in l.split("TELSI slots ", 1)[1].split()[:9]]
            calls.append({"function": (slots[3] & 0xFFFFFFFF).to_bytes(4, "little").decode("latin-1"),
                          "signature_ok": True, "slots": slots})
        elif "VkFlashTestTelsiSmm: TELSI call without the signature" in l:
            calls.append({"function": None, "signature_ok": False, "slots": None})
    report["telsi_calls"] = calls
    exchanges, transfers = [], []
    for l in log:
        if "VkFlashTestEc: exchange request " not in l:
            continue
        words = l.split("VkFlashTestEc: exchange request ", 1)[1].split()
        request, response, result = bytes.fromhex(words[0]), bytes.fromhex(words[2]), int(words[4], 16)
        command = int.from_bytes(request[2:4], "little")
        exchanges.append({"command": command, "version": request[4], "request": request.hex(),
                          "response": response.hex(), "status": result})
        if command == 0x9E and len(request) >= 18:
            transfers.append(i2c_transfer(request[8:], response[8:], result))
    report["ec_exchanges"] = exchanges
    report["i2c_transfers"] = transfers
    report["log"] = [l.strip("\r") for l in log if l.startswith(("SecureFlashDxe: ", "FlashDeviceLib: "))]
    report["tool_events"] = [l.split("VkFlashTestTool: ", 1)[1].strip() for l in log if "VkFlashTestTool: " in l]
    report["seconds"] = round(b.seconds, 1)
    return report


def i2c_transfer(data, answer, result):
    """An EC_CMD_I2C_PASSTHRU exchange as the simulator's i2c_transfers
    entry: the register the write message set and the length read."""
    port, count = data[0], data[1]
    address = int.from_bytes(data[2:4], "little") & 0x3FF
    register, length, at = 0, 0, 2 + 4 * count
    for i in range(count):
        flags = int.from_bytes(data[2 + 4 * i:4 + 4 * i], "little")
        size = int.from_bytes(data[4 + 4 * i:6 + 4 * i], "little")
        if flags & 0x8000:
            length += size
        else:
            register = int.from_bytes(data[at:at + 2], "little") if size >= 2 else (data[at] if size else 0)
            at += size
    state = "ec_error" if result else ("ok" if answer[:1] == b"\0" else "nak")
    return {"port": port, "address": address, "register": register, "length": length, "result": state}


# --------------------------------------------------------------------------
# Screens: every distinct screenshot once, labelled as the simulator labels
# its screens where the screen can be read

def label_of(shot):
    """The simulator's label of the screen and the words the readers read
    on a result or power screen; (None, None) for no screen of the driver's."""
    from ovmf_screen import result_screen, progress_screen, power_screen
    try:
        result = result_screen(shot)
        if result:
            return "result", [result[0]] + result[1]
        got = progress_screen(shot)
        if got is not None:
            return (f"progress-{got['bar']:03d}" if isinstance(got["bar"], int) else "progress"), None
        words = power_screen(shot)
        if words:
            return "power", words
    except Exception:  # a screenshot the readers cannot take is no screen of the driver's
        pass
    return None, None


def keep_screens(boots, out, work):
    """The driver's screens of each boot: each report's screenshot, taken
    while the tool held the screen as the report left it and labelled
    progress-VVV by the reported value (every report, a repeated value
    too); of the screenshots a second, those the readers take for a result
    or power screen, and any other between the first and the last labelled
    screen, each distinct picture once, in order. A screenshot a second
    that shows a progress screen is left out: it shows the bar at some
    moment between two reports, which the simulator never captures; so is
    one taken after the test platform logged the run's result, when the
    driver's screens are over and the firmware's own may be drawn over the
    last (the boot manager's logo)."""
    from ovmf_screen import Shot
    folder = os.path.join(out, "screens")
    shutil.rmtree(folder, ignore_errors=True)
    written = []
    for index, b in enumerate(boots):
        shots, last = [], None
        cued = getattr(b, "cued", {})
        with open(b.debug, "rb") as f:
            over = f.read().find(RUN_OVER_CUE)
        for name in b.shots:
            if over >= 0 and name not in cued and b.logged.get(name, 0) > over:
                continue
            path = os.path.join(work, name)
            # QEMU encodes the same picture into the same bytes: a repeated
            # screenshot is dropped before it is decoded.
            with open(path, "rb") as f:
                digest = hashlib.sha256(f.read()).hexdigest()
            if name in cued:
                last = digest
                value = cued[name]
                shots.append((path, f"progress-{int(value):03d}" if value.isdigit() else "progress", None))
                continue
            if digest == last:
                continue
            last = digest
            try:
                shot = Shot(path)
            except Exception:
                continue
            label, read = label_of(shot)
            if label and label.startswith("progress"):
                continue
            shots.append((path, label, read))
        labelled = [i for i, (_, label, _) in enumerate(shots) if label]
        names, words = [], None
        if labelled:
            os.makedirs(folder, exist_ok=True)
            for seq, (path, label, read) in enumerate(shots[labelled[0]:labelled[-1] + 1]):
                dest = os.path.join(folder, f"boot{index}-{seq:02d}-{label or 'screen'}.png")
                shutil.copy(path, dest)
                names.append(dest)
                words = read or words
        written.append((names, words))
    return written


# --------------------------------------------------------------------------
# The summary and --expect, as vkflash-sim has them

def outcome(boot):
    """(run, unfinished, status, power_refused) of a report's boot."""
    status = boot.get("update_status")
    unfinished = boot.get("ended_by") == "power-cut" and any(e.startswith("started") for e in boot.get("tool_events", []))
    run = status is not None or unfinished
    value = int(status, 16) if status else None
    power = value == (21 | ERROR_BIT) and any(s.endswith("-power.png") for s in boot.get("screens", []))
    return run, unfinished, value, power


def describe(boot):
    run, unfinished, value, power = outcome(boot)
    if not run:
        return "no update run"
    if unfinished:
        return "an unfinished run"
    if power:
        return "refused by the power check"
    return "complete" if value == 0 else f"failed ({status_name(value)})"


def check_expect(words, report):
    misses = []
    boots = report["boots"]
    if len(words) > len(boots):
        misses.append(f"expected {len(words)} boot(s), the scenario ran {len(boots)}")
    for i, (word, boot) in enumerate(zip(words, boots)):
        run, unfinished, value, power = outcome(boot)
        finished = run and not unfinished
        met = {"any": True, "none": not run, "unfinished": run and unfinished,
               "complete": finished and value == 0, "failed": finished and bool(value),
               "power-refused": finished and power}.get(word)
        if met is None:
            # The code as the result screen shows it, where a screenshot read
            # it; else the status's low digits, which the table's codes are.
            code = next((int(t[16:]) for t in boot.get("ovmf_screen_text") or [] if t.startswith("EFI ERROR CODE: ")),
                        value & 0xFF if value else None)
            met = finished and bool(value) and code == int(word)
        if not met:
            misses.append(f"boot {i}: expected {word}, got {describe(boot)}")
    return misses


def summary(report):
    lines = [f"scenario {report['scenario']} in the OVMF world ({report['ovmf']['target']} driver): "
             f"{len(report['boots'])} boot(s)"]
    for boot in report["boots"]:
        run, unfinished, value, power = outcome(boot)
        lines.append(f"  boot {boot['index']}: {'update run' if run else 'no update run'}")
        if boot.get("ovmf_screen_text"):
            lines.append("    screen: " + ", ".join(f'"{t}"' for t in boot["ovmf_screen_text"]))
        if run:
            lines.append(f"    result: {'unfinished' if unfinished else status_name(value)}"
                         + (" (refused by the power check)" if power else ""))
        steps = [e for e in boot.get("tool_events", []) if e.startswith("reported ")]
        if steps:
            lines.append(f"    flash tool: {len(steps)} progress report(s) ({steps[0][9:]} .. {steps[-1][9:]})")
        lines.append(f"    end: {boot['ended_by']}" + (f" ({boot['end_reason']})" if boot.get("end_reason") else ""))
        if boot.get("screens"):
            lines.append(f"    screens: {len(boot['screens'])}, last {os.path.basename(boot['screens'][-1])}")
        record = "present" if boot["record_area"][:32] != "ff" * 16 else "absent"
        lines.append(f"    flash: {sum(1 for o in boot['flash_ops'] if o['region'] == 'record_area')} record-area "
                     f"erase/write operation(s); capsule-file record {record} at the end")
        if boot["telsi_calls"]:
            lines.append("    TELSI calls: " + " ".join(str(c["function"]) for c in boot["telsi_calls"]))
        ours = [v["name"] for v in boot["variables"] if v["guid"] in (SECURE_FLASH_GUID, "F7EEDD61-48C4-4D00-8A6F-355CEE1C0C11")]
        lines.append("    secure-flash variables left: " + (" ".join(ours) or "none"))
        lines.append(f"    time: {boot['seconds']} s")
    return "\n".join(lines) + "\n"


# --------------------------------------------------------------------------

def build_firmware(target):
    out = subprocess.run([os.path.join(ROOT, "scripts", "ovmf-build.sh"), target], stdout=subprocess.PIPE, text=True)
    if out.returncode != 0:
        raise RuntimeError("the OVMF build failed")
    return out.stdout.strip().splitlines()[-1]


def run(plan, out, target, quiet):
    from ovmf_machine import Machine
    t0 = time.time()
    fw = build_firmware(target)
    work = os.path.join(out, "ovmf")
    keys = Keys(os.path.join(out, "ovmf-keys"))
    base = OVMF_VARS_SNAKEOIL if plan.secure_boot else os.path.join(fw, "OVMF_VARS.fd")
    vars_file = prepared_store(fw, base, plan.secure_boot, keys)
    m = Machine(fw, work, vars_file=vars_file, part=part_bytes(plan.bios_version))
    if plan.secure_boot:
        sign_boot_program(fw, m, keys)
    if plan.info is not None:
        with open(m.vars, "rb") as f:
            store = f.read()
        with open(m.vars, "wb") as f:
            f.write(plant_variable(store, "SecureFlashInfo", SECURE_FLASH_GUID, plan.info[0], plan.info[1]))
    for i, (path, data) in enumerate(plan.files):
        if isinstance(data, tuple):
            data = sample_image(fw, keys, data[1], work, i)
        local = os.path.join(work, f"file-{i}.bin")
        with open(local, "wb") as f:
            f.write(data)
        folders = path.split("/")[:-1]
        for depth in range(1, len(folders) + 1):
            subprocess.run(["mmd", "-i", m.disk, "::/" + "/".join(folders[:depth])], env=m.env,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        m.put(local, path)
    w, h = plan.display
    boots, reports = [], []
    for i, boot in enumerate(plan.boots):
        words = (f"early={','.join(map(str, boot['early'])) or 'none'} "
                 f"late={','.join(map(str, boot['late'])) or 'none'} width={w} height={h}")
        before = store_variables(m.vars)
        # Screens taken: the tool holds each report's screen for the
        # screenshot its report line cues.
        tool = plan.tool + (f" freeze={plan.hold_ms}" if plan.screens else "")
        b = m.boot(f"boot{i}", ec=plan.ec, tool=tool, platform=words,
                   cut_at="VkFlashTestTool: power cut point" if plan.cut is not None else None,
                   shoot_at=REPORT_CUE if plan.screens else None, done_at=HELD_CUE)
        for late in b.late:
            print(f"ovmf world: boot {i}: the screenshot {late} returned after the tool let its screen go "
                  f"(a machine too slow for the {plan.hold_ms} ms hold)", file=sys.stderr)
        boots.append(b)
        reports.append(boot_report(i, b, m, plan, before))
        # What real firmware does in every boot that the scenario's steps
        # left out (the comparison's known differences rest on it).
        reports[-1]["ovmf_implied_steps"] = [] if boot["ready_to_lock"] else ["ready_to_lock"]
        if b.cue_latency:
            # From a report's line seen to its screenshot written: what the
            # tool's hold must outlast.
            reports[-1]["ovmf_cue_screenshot_ms"] = [round(t * 1000) for t in b.cue_latency]
        if not quiet:
            print(f"ovmf world: boot {i} ended by {reports[-1]['ended_by']} ({b.seconds:.0f} s)", flush=True)
    screens = keep_screens(boots, out, work) if plan.screens else [([], None) for _ in boots]
    for r, (names, words) in zip(reports, screens):
        r["screens"] = names
        if words:
            r["ovmf_screen_text"] = words
    return {"scenario": plan.name, "ovmf": {"target": target, "seconds": round(time.time() - t0, 1),
                                            "firmware": fw}, "boots": reports}


def write_atomically(path, text):
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        f.write(text)
    os.replace(tmp, path)


def main(argv=None):
    ap = argparse.ArgumentParser(prog="ovmf-world", description=__doc__.splitlines()[0])
    ap.add_argument("scenario")
    ap.add_argument("-o", "--out", default="out")
    ap.add_argument("--target", choices=["DEBUG", "RELEASE"], default="DEBUG")
    ap.add_argument("--expect")
    ap.add_argument("-q", "--quiet", action="store_true")
    ap.add_argument("--check", action="store_true", help="only check that the scenario is in the OVMF world's subset")
    try:
        args = ap.parse_args(argv)
    except SystemExit as e:
        return 2 if e.code else 0
    expect = None
    if args.expect:
        expect = args.expect.split(",")
        for word in expect:
            if word not in ("complete", "failed", "unfinished", "none", "any", "power-refused") and \
                    not (word.isdigit() and len(word) <= 2):
                print(f"ovmf world: --expect: \"{word}\" is not complete, failed, a code number, unfinished, "
                      "power-refused, none or any", file=sys.stderr)
                return 2
    try:
        with open(args.scenario) as f:
            scenario = json.load(f, object_pairs_hook=no_duplicates)
    except OSError as e:
        print(f"ovmf world: {args.scenario}: {e.strerror}", file=sys.stderr)
        return 2
    except ValueError as e:
        print(f"ovmf world: bad scenario: {e}", file=sys.stderr)
        return 2
    try:
        plan = Plan(scenario, os.path.dirname(os.path.abspath(args.scenario)))
    except Refused as e:
        print(str(e), file=sys.stderr)
        return 2
    if args.check:
        return 0
    out = os.path.abspath(args.out)
    if os.path.exists(out) and not os.path.isdir(out):
        print(f"ovmf world: {args.out}: is not a folder", file=sys.stderr)
        return 2
    # Only a folder this runner wrote (its marker there) or one without any
    # of the names it writes is written into: the boots' folder is replaced
    # whole, and a user's own files under those names stay untouched.
    marker = os.path.join(out, MARKER)
    ours = ("report.json", "summary.txt", "screens", "ovmf", "ovmf-keys")
    if os.path.isdir(out) and not os.path.isfile(marker) and any(os.path.lexists(os.path.join(out, n)) for n in ours):
        print(f"ovmf world: {args.out}: holds files this runner did not write ({', '.join(ours)}); "
              "give another output folder", file=sys.stderr)
        return 2
    os.makedirs(out, exist_ok=True)
    with open(marker, "w") as f:
        f.write("written by scripts/ovmf-world.py\n")
    try:
        report = run(plan, out, args.target, args.quiet)
    except (RuntimeError, subprocess.CalledProcessError, OSError) as e:
        print(f"ovmf world: {e}", file=sys.stderr)
        return 3
    write_atomically(os.path.join(out, "report.json"), json.dumps(report, indent=2, sort_keys=True) + "\n")
    text_summary = summary(report)
    write_atomically(os.path.join(out, "summary.txt"), text_summary)
    if not args.quiet:
        sys.stdout.write(text_summary)
    if expect:
        misses = check_expect(expect, report)
        for miss in misses:
            print(f"ovmf world: {miss}", file=sys.stderr)
        return 1 if misses else 0
    return 0


if __name__ == "__main__":
    sys.exit(main())
