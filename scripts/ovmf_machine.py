"""One OVMF machine under QEMU (TCG) and its boots, for the harness and the
scenario runner: a variable store, an ESP disk and the flash part's own
disk carried from boot to boot; each boot a QEMU process under a timeout
with the serial console and the debug port in files and QMP on a local
socket, through which a screenshot (PNG) is taken every second and the way
the boot ended (guest shutdown, reset, or the boot program's exit) is heard.
The debug log is read as it grows: a line with the boot's cue text gets a
screenshot of its own at once (the scenario runner's flash tool holds the
screen still after each report, see VkFlashTestTool.c), and the power is cut
at the cut text.
"""
import json
import os
import shutil
import socket
import subprocess
import time

from ovmf_screen import Shot

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BOOT_TIMEOUT = int(os.environ.get("QEMU_TIMEOUT", "180"))
# How often the debug log is read: a cue is seen at most this late.
LOG_POLL = 0.02
SHOT_PERIOD = 1.0


class Failure(Exception):
    pass

class Qmp:
    """QMP client on a unix socket: commands, and the events seen on the way."""

    def __init__(self, path, deadline):
        while True:
            try:
                self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                self.sock.connect(path)
                break
            except OSError:
                self.sock.close()
                if time.time() > deadline:
                    raise
                time.sleep(0.05)
        self.buf = b""
        self.events = []
        self._read()  # greeting
        self.command("qmp_capabilities")

    def _read(self):
        while b"\n" not in self.buf:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError
            self.buf += chunk
        line, self.buf = self.buf.split(b"\n", 1)
        return json.loads(line)

    def command(self, name, **args):
        self.sock.sendall(json.dumps({"execute": name, "arguments": args}).encode() + b"\n")
        while True:
            msg = self._read()
            if "event" in msg:
                self.events.append(msg)
            elif "return" in msg or "error" in msg:
                return msg

    def drain(self):
        self.sock.settimeout(2)
        try:
            while True:
                msg = self._read()
                if "event" in msg:
                    self.events.append(msg)
        except (EOFError, OSError, ValueError):
            pass


class Machine:
    def __init__(self, fw, folder, vars_file=None, disk_mb=16, part=None):
        self.fw = fw
        self.dir = folder
        shutil.rmtree(folder, ignore_errors=True)
        os.makedirs(folder)
        self.vars = os.path.join(folder, "vars.fd")
        shutil.copy(vars_file or os.path.join(fw, "OVMF_VARS.fd"), self.vars)
        self.disk = os.path.join(folder, "disk.img")
        self.boots = 0
        env = dict(os.environ, MTOOLS_SKIP_CHECK="1")
        self.env = env
        with open(self.disk, "wb") as f:
            f.truncate(disk_mb * 1024 * 1024)
        self.mtools("mformat", "-i", self.disk, "-v", "VKFLASH", "::")
        self.mtools("mmd", "-i", self.disk, "::/EFI", "::/EFI/BOOT", "::/vkflash")
        self.put(os.path.join(fw, "VkFlashTestBoot.efi"), "EFI/BOOT/BOOTX64.EFI")
        # The laptop's flash part as it leaves the factory: erased, with the
        # BVDT region of the firmware it ships with. It is the machine's own
        # disk (on an ISA IDE channel that only the test platform's flash
        # code reaches), so what a boot writes to the part stays.
        self.part = os.path.join(folder, "part.img")
        with open(self.part, "wb") as f:
            f.write(part if part is not None else shipped_part())

    def mtools(self, *args):
        subprocess.run(args, check=True, env=self.env, stdout=subprocess.DEVNULL)

    def put(self, src, dst):
        self.mtools("mcopy", "-o", "-i", self.disk, src, "::/" + dst)

    def delete(self, path):
        subprocess.run(["mdel", "-i", self.disk, "::/" + path], env=self.env,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def exists(self, path):
        return subprocess.run(["mdir", "-b", "-i", self.disk, "::/" + path], env=self.env,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0

    def part_version(self):
        """The BVDT version the part's disk holds now."""
        with open(self.part, "rb") as f:
            return bvdt_version(f.read(PART_SIZE))

    def boot(self, name, ec="", tool="", cut_at=None, extra=(), platform="", shoot_at=None, done_at=None):
        """One boot; returns its record (how it ended, report, logs, shots).
        ec, tool and platform are the words the EC model, the flash tool and
        the test platform's DXE module read (the platform's only when given);
        cut_at, a debug-log text at which the power is cut (QEMU killed:
        nothing the guest has not written yet reaches any disk); shoot_at, a
        debug-log text whose every line gets a screenshot at once, recorded
        in the boot's cued with the rest of the line (done_at: a text the
        guest logs when what the screenshot was for is over; a cue whose
        screenshot returned after it is recorded in late)."""
        self.boots += 1
        tag = f"{self.boots}-{name}"
        serial, debug = f"serial-{tag}.log", f"debug-{tag}.log"
        qmp_path = os.path.join(self.dir, "qmp.sock")
        if os.path.exists(qmp_path):
            os.unlink(qmp_path)
        cmd = [
            "qemu-system-x86_64", "-machine", "q35,smm=on", "-m", "256",
            "-global", "ICH9-LPC.disable_s3=1",
            "-global", "driver=cfi.pflash01,property=secure,value=on",
            "-display", "none", "-no-reboot",
            "-serial", f"file:{serial}",
            "-debugcon", f"file:{debug}", "-global", "isa-debugcon.iobase=0x402",
            "-device", "isa-debug-exit,iobase=0xf4,iosize=0x04",
            "-drive", f"if=pflash,format=raw,unit=0,readonly=on,file={os.path.join(self.fw, 'OVMF_CODE.fd')}",
            "-drive", "if=pflash,format=raw,unit=1,file=vars.fd",
            "-drive", "format=raw,file=disk.img",
            "-device", "isa-ide,id=flashide",
            "-drive", "if=none,id=flashpart,format=raw,file=part.img",
            "-device", "ide-hd,drive=flashpart,bus=flashide.0",
            "-qmp", "unix:qmp.sock,server=on,wait=off",
            "-fw_cfg", f"name=opt/vkflash/ec,string={qemu_value(ec or 'ac=1')}",
            "-fw_cfg", f"name=opt/vkflash/tool,string={qemu_value(tool or 'pace=20')}",
        ] + (["-fw_cfg", f"name=opt/vkflash/platform,string={qemu_value(platform)}"] if platform else []) + list(extra)
        start = time.time()
        proc = subprocess.Popen(cmd, cwd=self.dir, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        shots, cued, late, latency, logged = [], {}, [], [], {}
        qmp = None
        cut = False
        log = LogTail(os.path.join(self.dir, debug))

        def screendump():
            shot = f"shot-{tag}-{len(shots):03d}.png"
            # Plain file names: HMP and QMP resolve them in QEMU's folder.
            if "return" in qmp.command("screendump", filename=shot, format="png"):
                shots.append(shot)
                # How far the debug log had come when the picture was taken:
                # whatever the guest logged later came after it.
                try:
                    logged[shot] = os.path.getsize(os.path.join(self.dir, debug))
                except OSError:
                    logged[shot] = 0
                return shot
            return None

        try:
            qmp = Qmp(qmp_path, start + 10)
            next_shot = time.time()
            while proc.poll() is None and time.time() - start < BOOT_TIMEOUT:
                lines = log.lines()
                while lines:
                    line = lines.pop(0)
                    if shoot_at and shoot_at in line:
                        seen = time.time()
                        shot = screendump()
                        latency.append(time.time() - seen)
                        if shot:
                            cued[shot] = line.split(shoot_at, 1)[1].strip()
                            # Lines that came while the screenshot was taken:
                            # the cue's moment is over if done_at is among them.
                            lines += log.lines()
                            if done_at and any(done_at in l for l in lines[:next(
                                    (i for i, l in enumerate(lines) if shoot_at in l), len(lines))]):
                                late.append(shot)
                    if cut_at and cut_at in line:
                        proc.kill()
                        cut = True
                        break
                if cut or (cut_at and cut_at in log.partial):
                    if not cut:
                        proc.kill()
                        cut = True
                    break
                if time.time() >= next_shot:
                    screendump()
                    next_shot += SHOT_PERIOD
                time.sleep(LOG_POLL if shoot_at or cut_at else max(0.0, min(SHOT_PERIOD, next_shot - time.time())))
        except (OSError, EOFError, ValueError):
            pass
        log.close()
        # The QMP socket closes as QEMU ends; let it finish exiting.
        try:
            proc.wait(timeout=max(1, min(15, BOOT_TIMEOUT - (time.time() - start))))
        except subprocess.TimeoutExpired:
            pass
        timed_out = proc.poll() is None
        if proc.poll() is None:
            proc.kill()
        output = proc.communicate()[0].decode(errors="replace")
        if qmp is not None:
            qmp.drain()
        seconds = time.time() - start
        reasons = [e.get("data", {}).get("reason") for e in (qmp.events if qmp else []) if e["event"] == "SHUTDOWN"]
        end = "timeout" if timed_out else (reasons[0] if reasons else f"exit {proc.returncode}")
        if proc.returncode == 33:
            end = "boot-program-exit"
        if cut:
            end = "power-cut"
        report = {}
        lines = []
        serial_text = read_text(os.path.join(self.dir, serial))
        for raw in serial_text.splitlines():
            raw = raw.strip("\r")
            i = raw.find("vkflash-boot: ")
            if i >= 0:
                key, _, value = raw[i + 14:].partition(" ")
                lines.append(raw[i + 14:])
                report.setdefault(key, []).append(value)
        log = open(os.path.join(self.dir, debug), "rb").read().decode(errors="replace")
        shots = [s for s in shots if os.path.exists(os.path.join(self.dir, s))]
        b = Boot(tag, end, seconds, report, lines, log, shots, self.dir, output)
        b.serial = serial_text
        b.cued = {s: v for s, v in cued.items() if s in shots}
        b.late = [s for s in late if s in shots]
        b.cue_latency = latency
        b.logged = logged
        b.debug = os.path.join(self.dir, debug)
        return b


class LogTail:
    """The complete lines a growing log file gained since the last call;
    the unfinished last line stays in partial."""

    def __init__(self, path):
        self.path, self.file, self.partial = path, None, ""

    def lines(self):
        if self.file is None:
            try:
                self.file = open(self.path, "rb")
            except OSError:
                return []
        text = self.partial + self.file.read().decode(errors="replace")
        *done, self.partial = text.split("\n")
        return done

    def close(self):
        if self.file is not None:
            self.file.close()


def qemu_value(text):
    """A value in QEMU's option syntax, where a comma is written twice."""
    return text.replace(",", ",,")


PART_SIZE = 256 * 1024
BVDT_VERSION_AT = 14
SHIPPED_BIOS = "VK-BIOS-1.0.0"
NEW_BIOS = "VK-BIOS-2.0.0"


def read_text(path):
    try:
        with open(path, "rb") as f:
            return f.read().decode(errors="replace")
    except OSError:
        return ""


def shipped_part():
    """The part's bytes as shipped: erased, "$BVDT" at 0, the version at 14."""
    part = bytearray(b"\xff" * PART_SIZE)
    part[0:BVDT_VERSION_AT + 32] = b"$BVDT".ljust(BVDT_VERSION_AT + 32, b"\0")
    part[BVDT_VERSION_AT:BVDT_VERSION_AT + len(SHIPPED_BIOS)] = SHIPPED_BIOS.encode()
    return bytes(part)


def bvdt_version(part):
    if part[:5] != b"$BVDT":
        return None
    return part[BVDT_VERSION_AT:BVDT_VERSION_AT + 32].split(b"\0")[0].decode(errors="replace")


class Boot:
    def __init__(self, tag, end, seconds, report, lines, log, shots, folder, output):
        self.tag, self.end, self.seconds = tag, end, seconds
        self.report, self.lines, self.log = report, lines, log
        self.shots, self.dir, self.output = shots, folder, output

    def variable(self, name):
        for v in self.report.get("variable", []):
            if v.startswith(name + " "):
                rest = v[len(name) + 1:]
                if rest.startswith("absent"):
                    return None
                fields = dict(kv.split("=", 1) for kv in rest.split())
                return int(fields["attributes"]), bytes.fromhex(fields["data"])
        raise Failure(f"{self.tag}: no report of {name}")

    def platform_results(self):
        """The run's status as the test platform read it after the trigger."""
        tag = "VkFlashTestPlatform: update result "
        return [int(l.split(tag)[1].split()[0], 16) for l in self.log.splitlines() if tag in l]

    def results(self):
        return [int(v, 16) for v in self.report.get("update-result", []) if v != "none"]

    def telsi(self):
        slots = {}
        for v in self.report.get("telsi-slot", []):
            i, value = v.split()
            slots[int(i)] = int(value, 16)
        return slots

    def shot(self, name):
        if not hasattr(self, "_shots"):
            self._shots = {}
        if name not in self._shots:
            self._shots[name] = Shot(os.path.join(self.dir, name))
        return self._shots[name]

    def read(self, reader):
        """(shot, what reader read) for every screenshot of the boot, in order."""
        return [(self.shot(n), reader(self.shot(n))) for n in self.shots]

    def find_shot(self, reader, want):
        """The first screenshot on which reader reads want, and every distinct
        reading of the boot's screenshots (for the failure message)."""
        readings = self.read(reader)
        seen = []
        for shot, got in readings:
            if got == want:
                return shot, seen
            if got is not None and got not in seen:
                seen.append(got)
        return None, seen


SECURE_FLASH_INFO_GUID = bytes.fromhex("bbf22a38ffffcdabaaeecce099338877")

def stored_variable(vars_file, name, vendor=SECURE_FLASH_INFO_GUID):
    """(attributes, data) of the live variable NAME in a variable store file
    (EDK II's authenticated variable store, read on the host), or None."""
    with open(vars_file, "rb") as f:
        store = f.read()
    wanted = (name + "\0").encode("utf-16-le")
    found, at = None, store.find(b"\xaa\x55")
    while at >= 0 and at + 60 <= len(store):
        state, attributes = store[at + 2], int.from_bytes(store[at + 4:at + 8], "little")
        # AUTHENTICATED_VARIABLE_HEADER: the sizes at 36 and 40, the vendor
        # at 44, the name behind the 60-byte header; 0x3F is VAR_ADDED alone.
        name_size = int.from_bytes(store[at + 36:at + 40], "little")
        data_size = int.from_bytes(store[at + 40:at + 44], "little")
        if store[at + 44:at + 60] == vendor and store[at + 60:at + 60 + name_size] == wanted and state == 0x3F:
            start = at + 60 + name_size
            found = (attributes, store[start:start + data_size])
        at = store.find(b"\xaa\x55", at + 2)
    return found
