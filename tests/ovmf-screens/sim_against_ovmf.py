#!/usr/bin/env python3
"""The simulator's screens against real firmware's: vkflash-sim runs the
harness's runs on the OVMF harness's machine (ovmf-machine.json and edits of
it) and each screen must match the harness's screenshot of the same run
within scripts/screen_compare.py's tolerance (no pixel apart, the runner's
box left out where both show a frame of it), while screens that show
another code, another version or the bar short of its place must not.

    sim_against_ovmf.py VKFLASH-SIM PICTURES-DIR OUT-DIR
"""
import copy
import json
import os
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "scripts"))
import screen_compare  # noqa: E402
from ovmf_screen import read_png  # noqa: E402


def full(m):
    pass


def newer_bios(m):
    m["file_systems"][0]["files"][0]["sample_image"]["bios_version"] = "VK-BIOS-2.0.1"


def no_adapter(m):
    m["ec"]["power_flags"] = 2


def no_image(m):
    m["file_systems"][0]["files"] = []


def tool_fails(m):
    # The harness's tool reports 0..100 and then fails.
    m["flash_tool"] = {"progress": list(range(0, 101, 5)), "step_ms": 5, "status": "EFI_DEVICE_ERROR"}


def tool_fails_at_once(m):
    m["flash_tool"] = {"progress": [], "status": "EFI_DEVICE_ERROR"}


def tool_refused(m):
    # Secure Boot refuses the tool: code 15.
    m["image_security"] = "refuse"
    m.pop("flash_tool")


RUNS = {"full": full, "newer-bios": newer_bios, "no-adapter": no_adapter, "no-image": no_image,
        "tool-fails": tool_fails, "tool-fails-at-once": tool_fails_at_once, "tool-refused": tool_refused}


def last(label):
    return lambda screens: [s for s in screens if s.endswith(f"-{label}.png")][-1]


def first(label):
    return lambda screens: [s for s in screens if s.endswith(f"-{label}.png")][0]


# What is compared with what: (case, run, the sim's screen, the other
# screen: a saved OVMF screenshot or (run, screen) of another sim run,
# whether they match, the runner left out, the report's texts to leave out).
CASES = [
    ("the update's result", "full", last("result"), "result-complete.png", True, False, ()),
    ("the bar held at 37 %", "full", last("progress-037"), "progress-held-37.png", True, True, ()),
    ("the power screen", "no-adapter", first("power"), "power-refused.png", True, False, ()),
    ("code 60", "no-image", first("result"), "result-code-60.png", True, False, ()),
    ("code 21", "tool-fails", last("result"), "result-code-21.png", True, False, ()),
    ("code 15", "tool-refused", last("result"), "result-code-15.png", True, False, ()),
    # What the tolerance must tell apart.
    ("another BIOS version in the lower right", "newer-bios", last("result"), "result-complete.png", False, False, ()),
    ("the bar before it reached 37 %", "full", last("progress-036"), "progress-held-37.png", False, True, ()),
    ("code 15 against OVMF's code 21", "tool-refused", last("result"), "result-code-21.png", False, False, ()),
    # Both before the tool reported: the same middle row; the messages
    # under the codes are left out, so only the code's digits are apart.
    ("code 15 against 21, the digits alone", "tool-refused", last("result"),
     ("tool-fails-at-once", last("result")), False, False, ("Invalid firmware image!!!", "Firmware update failed!!!")),
]


def run_sim(sim, name, out):
    with open(os.path.join(HERE, "ovmf-machine.json")) as f:
        scenario = json.load(f)
    scenario = copy.deepcopy(scenario)
    scenario["name"] = name
    RUNS[name](scenario["machine"])
    folder = os.path.join(out, name)
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    path = os.path.join(folder, "scenario.json")
    with open(path, "w") as f:
        json.dump(scenario, f)
    done = subprocess.run([sim, path, "-o", os.path.join(folder, "out")], stdout=subprocess.DEVNULL,
                          stderr=subprocess.PIPE, text=True)
    if done.returncode != 0:
        raise SystemExit(f"vkflash-sim {name}: exit {done.returncode}: {done.stderr}")
    with open(os.path.join(folder, "out", "report.json")) as f:
        report = json.load(f)
    screens = [os.path.join(folder, "out", "screens", os.path.basename(s)) for s in report["boots"][0]["screens"]]
    return report, screens, os.path.join(folder, "out", "report.json")


def text_boxes(report, texts):
    return [(t["x"], t["y"], t["width"], t["size"]) for t in report["boots"][0]["texts"] if t["text"] in texts]


def main(argv):
    sim, pictures, out = argv
    runs = {name: run_sim(sim, name, out) for name in sorted({c[1] for c in CASES} | {"tool-fails-at-once"})}
    failures = []
    for case, name, pick, other, match, animation, texts in CASES:
        report, screens, report_path = runs[name]
        a = pick(screens)
        if isinstance(other, tuple):
            other_report, other_screens, _ = runs[other[0]]
            b = other[1](other_screens)
        else:
            other_report, b = None, os.path.join(HERE, other)
        boxes = text_boxes(report, texts) + (text_boxes(other_report, texts) if other_report else [])
        if animation:
            boxes += screen_compare.animation_boxes(report_path, [read_png(a)[2], read_png(b)[2]], 0, pictures)
        diff = os.path.join(out, case.replace(" ", "-").replace("%", "") + "-diff.png")
        if os.path.exists(diff):
            os.unlink(diff)
        v = screen_compare.compare(a, b, leave_out=boxes, diff_path=diff)
        print(f"{case}: {os.path.basename(a)} against {os.path.basename(b)}: {v['verdict']}, "
              f"{v['differing']} pixels apart, {v['left_out']} left out")
        if (v["verdict"] == "match") != match:
            failures.append(f"{case}: {v['verdict']} ({v['differing']} pixels apart, box {v['box']}; difference: {v['diff']})")
            continue
        # A difference picture only for screens that differ, marking every
        # differing pixel.
        if match and os.path.exists(diff):
            failures.append(f"{case}: a difference picture written for matching screens")
        if not match:
            w, h, rows = read_png(diff)
            marked = sum(1 for r in rows for x in range(w) if r[3 * x:3 * x + 3] == bytes(screen_compare.DIFF_COLOUR))
            if (w, h) != (v["width"], v["height"]) or marked != v["differing"]:
                failures.append(f"{case}: the difference picture marks {marked} pixels of {v['differing']}")
    for f in failures:
        print("FAILED:", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
