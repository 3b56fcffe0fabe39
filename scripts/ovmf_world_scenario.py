"""The scenario as the OVMF world reads it (scripts/ovmf-world.py): the
subset of vkflash-sim's keys the OVMF test platform stands in for, each
other key refused by its path, and the simulator's default machine that a
scenario means wherever it says nothing."""
import os
import subprocess

CHECKPOINTS = {
    "update1": 1, "DE22BC1A-3499-4207-A0DE-3D706ABE5FF1": 1,
    "update2": 2, "6ADC6C22-72E1-410B-A9F2-9AC6EDE9FE5E": 2,
    "update3": 3, "0B96A8BE-B79B-419E-8B13-704537AC3CDB": 3,
}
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
