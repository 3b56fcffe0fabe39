#!/usr/bin/env python3
"""The OVMF world's scenario subset, without QEMU: which examples it takes,
and that it refuses what real firmware cannot stand in for by its path, with
exit 2 and nothing written. Also the request planted into a variable store
reads back through the harness's own reader of EDK II's store format."""
import importlib.util
import json
import os
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
RUNNER = os.path.join(ROOT, "scripts", "ovmf-world.py")

# Every example: taken, or refused with this message.
EXAMPLES = {
    "cold-reboot": None, "default-update": None, "foreign-request": None, "image-missing": None,
    "power-cut": None, "power-refused": None, "routed-no-update": None, "tool-fails": None,
    "memory-capsule": "machine.capsules: not available in the OVMF world",
    "os-request": "boots[0].os: not available in the OVMF world",
    "returns-without-reset": "machine.architectural_protocols: not available in the OVMF world",
}

IMAGE = {"path": "EFI\\Velkor\\vkflash.bin", "sample_image": {}}
# (machine, boots, the message's start)
REFUSED = [
    ({"smm": {"variable_protocol": True}}, [{}], "machine.smm: the OVMF test platform has"),
    ({"smm": {"comm_buffer_size": 4096}}, [{}], "machine.smm.comm_buffer_size: not available"),
    ({"ec": {"faults": []}}, [{}], "machine.ec.faults: not available"),
    ({"ec": {"version_ro": "VK EC"}}, [{}], "machine.ec.version_ro: holds a blank"),
    ({"flash": {"map": {}}}, [{}], "machine.flash.map: not available"),
    ({"flash_tool": {"native": True}}, [{}], "machine.flash_tool.native: not available"),
    ({"file_systems": [{"files": [IMAGE]}, {"files": []}]}, [{}], "machine.file_systems[1]: the OVMF world has one"),
    ({"file_systems": [{"files": [{"path": "a.bin", "size": 16}]}]}, [{}],
     "machine.file_systems[0].files[0].size: without fill"),
    ({"display": {"modes": [[800, 600], [1024, 768]]}}, [{}], "machine.display.modes: the driver would switch"),
    ({"display": {"modes": [[1000, 700]]}}, [{}], "machine.display.modes[0]: 1000 x 700 is not a mode"),
    ({"secure_boot": {"db": []}}, [{}], "machine.secure_boot.db: must name"),
    ({}, [{"faults": []}], "boots[0].faults: not available"),
    ({}, [{"steps": [{"advance_ms": 5}]}], "boots[0].steps[0].advance_ms: not available"),
    ({}, [{"steps": [{"ready_to_lock": True}, {"ready_to_lock": True}]}], "boots[0].steps[1]: SMM is locked once"),
    ({}, [{"steps": [{"exit_boot_services": True}, {"trigger": "update2"}]}],
     "boots[0].steps[1]: a checkpoint after exit_boot_services"),
    ({}, [{"steps": [{"trigger": "01234567-89AB-CDEF-0123-456789ABCDEF"}]}],
     "boots[0].steps[0].trigger: the OVMF test platform triggers only"),
]


def run(scenario_path, out):
    return subprocess.run([sys.executable, RUNNER, scenario_path, "-o", out, "--check"],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def main():
    failures = []
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "out")
        for name, message in EXAMPLES.items():
            got = run(os.path.join(ROOT, "examples", name + ".json"), out)
            want = 2 if message else 0
            if got.returncode != want or (message and f"ovmf world: {message}" not in got.stderr):
                failures.append(f"{name}: exit {got.returncode}, {got.stderr.strip()!r}")
        for i, (machine, boots, message) in enumerate(REFUSED):
            path = os.path.join(tmp, f"case-{i}.json")
            with open(path, "w") as f:
                json.dump({"name": f"case-{i}", "machine": machine, "boots": boots}, f)
            # Without --check as well: a refused scenario never reaches the build.
            got = subprocess.run([sys.executable, RUNNER, path, "-o", out], stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, text=True, timeout=20)
            if got.returncode != 2 or not got.stderr.startswith(f"ovmf world: {message}") or os.path.exists(out):
                failures.append(f"case {i} ({message}): exit {got.returncode}, {got.stderr.strip()!r}, "
                                f"output {'written' if os.path.exists(out) else 'not written'}")

        sys.path.insert(0, os.path.join(ROOT, "scripts"))
        source = importlib.util.spec_from_file_location("ovmf_world", RUNNER)
        world = importlib.util.module_from_spec(source)
        source.loader.exec_module(world)
        import ovmf_machine
        # An empty authenticated variable store as OVMF's build makes it:
        # the firmware volume header's 0x48 bytes, then the store header.
        store = bytearray(b"\xff" * 0x10000)
        store[0x48:0x48 + 16] = bytes.fromhex("782cf3aa7b949a43a1802e144ec37792")
        store[0x58:0x5C] = (0x10000 - 0x48).to_bytes(4, "little")
        store[0x5C:0x64] = bytes([0x5A, 0xFE, 0, 0, 0, 0, 0, 0])
        first = world.plant_variable(bytes(store), "SecureFlashInfo", world.SECURE_FLASH_GUID, 7, bytes(13) + b"\1")
        record = bytes(4) + bytes(8) + b"\1\0"
        second = world.plant_variable(first, "SecureFlashInfo", world.SECURE_FLASH_GUID, 0x27, record)
        stores = os.path.join(tmp, "vars.fd")
        with open(stores, "wb") as f:
            f.write(second)
        seen = ovmf_machine.stored_variable(stores, "SecureFlashInfo")
        listed = [(n, a, d) for n, g, a, d in world.store_variables(stores)]
        if seen != (0x27, record) or listed != [("SecureFlashInfo", 0x27, record)]:
            failures.append(f"planted request: the harness reads {seen}, the runner lists {listed}")
    for f in failures:
        print("FAIL: " + f)
    print("ovmf-world subset: " + ("PASS" if not failures else f"FAIL ({len(failures)})"))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
