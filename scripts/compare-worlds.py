#!/usr/bin/env python3
"""Compares a vkflash-sim run of a scenario with its run in the OVMF world
(scripts/ovmf-world.py), boot by boot: how each boot ended, the update
status, the secure-flash variables, the capsule-file record area and the
driver's erases and writes of it, the TELSI calls and the EC traffic.

Usage: scripts/compare-worlds.py SIM_OUT OVMF_OUT [-q]
       scripts/compare-worlds.py --run SCENARIO OUT [--target DEBUG|RELEASE] [-q]
       scripts/compare-worlds.py --examples OUT [--target DEBUG|RELEASE] [-q]
(--run runs the scenario in both worlds first, into OUT/sim and OUT/ovmf;
--examples does so for every scenario of examples/ that the OVMF world
takes, into OUT/<name>/, and says why it refuses the others.)

Prints every agreement and disagreement; a disagreement that one of the
known differences below explains is printed with its reason and does not
count. Exit status: 0 the worlds agree, 1 they disagree, 2 a report is
missing or unreadable. The screens go to compare_screens(), the hook for
scripts/screen_compare.py (pixel comparison is that script's job).
"""
import importlib
import json
import os
import subprocess
import sys

SECURE_FLASH_GUIDS = {
    "382AF2BB-FFFF-ABCD-AAEE-CCE099338877",  # SecureFlashInfo, SecureFlashSetupMode, ...
    "F7EEDD61-48C4-4D00-8A6F-355CEE1C0C11",  # SecureFlashResult
    "E83F7603-A8ED-4B9A-8C16-B01529F64B4F",  # CapsuleFileName
}
# The simulator's part is mapped at 0x60000000 with the capsule-file record
# area at 0x1FD0000; the OVMF part's operations carry their offset in the area.
SIM_RECORD_AREA = 0x60000000 + 0x1FD0000

# The differences between the worlds that are known and why; each is printed
# when it explains what a comparison saw.
KNOWN = {
    "ready-to-lock": "real firmware always locks SMM (the driver's $SEC TELSI call) before the boot manager "
                     "boots; a simulated boot whose steps end before ready_to_lock makes no such call",
    "cut-status": "at a power cut the simulator reports the status the run had published at that moment; in "
                  "real firmware the power goes before the platform can read any",
    "volatile": "volatile variables leave no trace in the variable store file; the OVMF world sees them only "
                "through its boot program, in a boot that went on to it",
}


def load(folder):
    with open(os.path.join(folder, "report.json")) as f:
        return json.load(f)


def variables(boot, volatile):
    out = {}
    for v in boot.get("variables") or []:
        if v["guid"].upper() in SECURE_FLASH_GUIDS and (volatile or v["attributes"] & 1):
            out[v["name"]] = (v["attributes"], v["data"])
    return out


def record_ops(boot, sim):
    ops = []
    for op in boot.get("flash_ops") or []:
        if sim:
            offset = op["address"] - SIM_RECORD_AREA
            if not 0 <= offset < 0x10000:
                continue
        elif op.get("region") != "record_area":
            continue
        else:
            offset = op["region_offset"]
        ops.append((op["op"], offset, op["size"], op.get("status")))
    return ops


def telsi(boot):
    return [(c.get("function"), c.get("signature_ok"), c.get("slots")) for c in boot.get("telsi_calls") or []]


def ec(boot):
    return [(x["command"], x["version"], x["request"], x["response"], x["status"]) for x in boot.get("ec_exchanges") or []]


def i2c(boot):
    return [(x["port"], x["address"], x["register"], x["length"], x["result"]) for x in boot.get("i2c_transfers") or []]


class Comparison:
    def __init__(self, quiet=False):
        self.disagreements = 0
        self.quiet = quiet
        self.known_used = set()

    def say(self, line):
        if not self.quiet:
            print(line)

    def same(self, boot, what, a, b, known=None):
        if a == b:
            self.say(f"  boot {boot}: {what}: agree")
            return True
        if known:
            self.known_used.add(known)
            self.say(f"  boot {boot}: {what}: differ, known difference ({known}): {KNOWN[known]}")
            return True
        self.disagreements += 1
        print(f"  boot {boot}: {what}: DISAGREE\n    sim:  {short(a)}\n    ovmf: {short(b)}")
        return False


def short(value):
    text = json.dumps(value)
    return text if len(text) <= 600 else text[:600] + " ..."


def compare(sim, ovmf, quiet=False):
    c = Comparison(quiet)
    sboots, oboots = sim["boots"], ovmf["boots"]
    c.same("-", "number of boots", len(sboots), len(oboots))
    pairs = []
    for i, (s, o) in enumerate(zip(sboots, oboots)):
        c.same(i, "ended by", s.get("ended_by"), o.get("ended_by"))
        cut = s.get("ended_by") == "power-cut" and o.get("ended_by") == "power-cut"
        c.same(i, "update status", s.get("update_status"), o.get("update_status"),
               "cut-status" if cut and o.get("update_status") is None else None)
        returned = o.get("ended_by") == "returned"
        c.same(i, "non-volatile secure-flash variables", variables(s, False), variables(o, False))
        if returned:
            c.same(i, "volatile secure-flash variables", variables(s, True), variables(o, True))
        elif variables(s, True) != variables(s, False):
            c.known_used.add("volatile")
            c.say(f"  boot {i}: volatile secure-flash variables: not compared, known difference (volatile): "
                  f"{KNOWN['volatile']}")
        c.same(i, "capsule-file record area", s.get("record_area"), o.get("record_area"))
        c.same(i, "record-area erases and writes (offset in the area, size)", record_ops(s, True), record_ops(o, False))
        st, ot = telsi(s), telsi(o)
        implied = "ready_to_lock" in (o.get("ovmf_implied_steps") or [])
        if implied and st != ot and [t for t in ot if t[0] != "$SEC"] == st:
            c.same(i, "TELSI calls", st, ot, "ready-to-lock")
        else:
            c.same(i, "TELSI calls", st, ot)
        c.same(i, "EC host commands (packets and results)", ec(s), ec(o))
        c.same(i, "I2C pass-through transfers", i2c(s), i2c(o))
        if o.get("screens") is not None:
            c.same(i, "progress screens (one per report, in order)", progress_labels(s.get("screens") or []),
                   progress_labels(o.get("screens") or []))
        pairs.append((i, s.get("screens") or [], o.get("screens") or []))
    screens_differ = compare_screens(pairs, quiet)
    if screens_differ:
        c.disagreements += screens_differ
    return c


def label(path):
    """The label of a screen file, boot<N>-<seq>-<label>.png."""
    return os.path.basename(path).split("-", 2)[2][:-4] if os.path.basename(path).count("-") >= 2 else ""


def screen_pairs(boot, sim_screens, ovmf_screens):
    """Each OVMF screen with the simulator's screen it stands for: a result
    or power screen with the simulator's last of that label; a progress
    screen, taken while the flash tool held the screen its report left,
    with the simulator's screen of the same report: the same label and the
    same place among the screens of that label (a repeated value is a
    screen of its own in both worlds), none when the simulator has no such
    screen. (boot, label, [sim] or [], ovmf) each."""
    pairs, seen = [], {}
    for o in ovmf_screens:
        kind = label(o)
        if kind in ("result", "power"):
            same = [s for s in sim_screens if label(s) == kind]
            if same:
                pairs.append((boot, kind, [same[-1]], o))
        elif kind.startswith("progress-"):
            nth = seen.get(kind, 0)
            seen[kind] = nth + 1
            same = [s for s in sim_screens if label(s) == kind]
            pairs.append((boot, kind, same[nth:nth + 1], o))
    return pairs


def progress_labels(screens):
    return [label(s) for s in screens if label(s).startswith("progress")]


def compare_screens(pairs, quiet=False):
    """The hook for the screen comparison. pairs: per boot, (index, the
    simulator's screens, the OVMF world's screens), PNG paths in order
    labelled as the simulator labels them. scripts/screen_compare.py, when
    present, receives the matched pairs through its compare_pairs(pairs),
    each (boot, label, [simulator PNG, ...], OVMF PNG), and returns how many
    disagree; until then the pairs are listed, not compared."""
    matched = [p for i, s, o in pairs for p in screen_pairs(i, s, o)]
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    try:
        screen_compare = importlib.import_module("screen_compare")
    except ImportError:
        screen_compare = None
    if screen_compare is not None and hasattr(screen_compare, "compare_pairs"):
        return screen_compare.compare_pairs(matched)
    if not quiet:
        for i, s, o in pairs:
            print(f"  boot {i}: screens: {len(s)} in the simulator, {len(o)} in OVMF (not compared here)")
        for boot, kind, sim_png, ovmf_png in matched:
            print(f"  boot {boot}: screen {kind}: {os.path.basename(ovmf_png)} stands for "
                  f"{os.path.basename(sim_png[0]) if sim_png else 'none of the simulator screens'}")
    return None


def run_both(scenario, out, target):
    """Runs the scenario in vkflash-sim and in the OVMF world; the two
    output folders, or None when either refused it or failed."""
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    sim = os.environ.get("VKFLASH_SIM", os.path.join(root, "build", "host", "tools", "sim", "vkflash-sim"))
    folders = (os.path.join(out, "sim"), os.path.join(out, "ovmf"))
    for cmd in ([sim, scenario, "-o", folders[0], "-q"],
                [sys.executable, os.path.join(root, "scripts", "ovmf-world.py"), scenario, "-o", folders[1], "-q",
                 "--target", target]):
        status = subprocess.run(cmd).returncode
        if status != 0:
            print(f"compare-worlds: {os.path.basename(cmd[0])} exited {status}", file=sys.stderr)
            return None
    return folders


def run_examples(out, target, quiet):
    """Every example the OVMF world takes, in both worlds and compared; the
    number that disagree."""
    import time
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    folder = os.path.join(root, "examples")
    failed = 0
    for name in sorted(n[:-5] for n in os.listdir(folder) if n.endswith(".json")):
        scenario = os.path.join(folder, name + ".json")
        check = subprocess.run([sys.executable, os.path.join(root, "scripts", "ovmf-world.py"), scenario, "--check"],
                               stderr=subprocess.PIPE, text=True)
        if check.returncode != 0:
            print(f"compare-worlds: {name}: not in the OVMF world's subset ({check.stderr.strip()})")
            continue
        start = time.time()
        folders = run_both(scenario, os.path.join(out, name), target)
        status = 2 if folders is None else main_compare(folders, quiet)
        print(f"compare-worlds: {name}: {'agree' if status == 0 else 'DISAGREE'} ({target}, "
              f"{time.time() - start:.0f} s)", flush=True)
        failed += status != 0
    return failed


def main_compare(folders, quiet):
    try:
        sim, ovmf = load(folders[0]), load(folders[1])
    except (OSError, ValueError) as e:
        print(f"compare-worlds: {e}", file=sys.stderr)
        return 2
    print(f"compare-worlds: {sim.get('scenario')}: the simulator ({folders[0]}) and OVMF ({folders[1]})")
    c = compare(sim, ovmf, quiet)
    for k in sorted(c.known_used):
        print(f"  known difference {k}: {KNOWN[k]}")
    print("compare-worlds: " + ("agree" if not c.disagreements else f"{c.disagreements} disagreement(s)"))
    return 1 if c.disagreements else 0


def main(argv=None):
    argv = list(argv if argv is not None else sys.argv[1:])
    quiet = "-q" in argv
    args = [a for a in argv if a != "-q"]
    target = "DEBUG"
    if "--target" in args:
        at = args.index("--target")
        target = args[at + 1] if at + 1 < len(args) else ""
        del args[at:at + 2]
    if args[:1] == ["--examples"] and len(args) == 2 and target in ("DEBUG", "RELEASE"):
        return 1 if run_examples(args[1], target, quiet) else 0
    if args[:1] == ["--run"] and len(args) == 3 and target in ("DEBUG", "RELEASE"):
        folders = run_both(args[1], args[2], target)
        if folders is None:
            return 2
        args = list(folders)
    if len(args) != 2:
        usage = __doc__[__doc__.index("Usage:"):]
        print(usage[:usage.index("\n\n")], file=sys.stderr)
        return 2
    return main_compare(args, quiet)


if __name__ == "__main__":
    sys.exit(main())
