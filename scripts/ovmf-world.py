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
OVMF_VARS_SNAKEOIL = "/usr/share/OVMF/OVMF_VARS_4M.snakeoil.fd"
SNAKEOIL_KEY = "/usr/share/ovmf/PkKek-1-snakeoil.key"

from ovmf_world_scenario import (  # noqa: E402
    ERROR_BIT, Plan, Refused, SNAKEOIL_CERT, no_duplicates, status_name)

REPORT_CUE = "VkFlashTestTool: reported "
HELD_CUE = "VkFlashTestTool: screen held "
RUN_OVER_CUE = b"VkFlashTestPlatform: update result "
MARKER = ".ovmf-world"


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
