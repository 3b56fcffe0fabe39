#!/usr/bin/env python3
"""Writes a module's AutoGen.c and AutoGen.h for the host build, from the
module's .inf, the .inf files of the library instances a host platform
description (.dsc) chooses for it, and the packages' .dec files: what EDK II's
build writes for the same module, for the parts a module image on the virtual
platform needs.

usage: gen_autogen.py --dsc HOST.dsc --inf MODULE.inf --packages-path DIR[:DIR...] MODE
  sources       the .c and .cpp files the module image compiles (its own and
                those of the instances kept in the repository; EDK II's own
                come from the host's static libraries), one per line
  inputs        every .inf, .dec and .dsc file read, one per line
  autogen OUT   writes OUT/AutoGen.c and OUT/AutoGen.h

The caller ID is the .inf's FILE_GUID. The library constructors run in an
order where every instance's constructor comes after those of all instances
it depends on through [LibraryClasses]; among instances that do not depend on
each other, the class listed first in the host .dsc comes first. Destructors
run in the opposite order. The PCDs the module and its compiled instances list
take the host .dsc's [PcdsFixedAtBuild] value, else the .dec default."""
import os
import re
import sys

ARCH = 'x64'


def fail(message):
    sys.stderr.write(f'gen_autogen.py: {message}\n')
    sys.exit(1)


class Ini:
    """An EDK II meta-data file: sections with the lines under them, comments
    and blank lines dropped. A section header may name several sections."""

    def __init__(self, path):
        self.path = path
        self.sections = {}
        current = []
        with open(path, encoding='utf-8', errors='replace') as f:
            for raw in f:
                line = raw.split('#', 1)[0].strip()
                if not line:
                    continue
                if line.startswith('[') and line.endswith(']'):
                    current = [s.strip().lower() for s in line[1:-1].split(',')]
                    for s in current:
                        self.sections.setdefault(s, [])
                    continue
                for s in current:
                    self.sections[s].append(line)

    def lines(self, name):
        """The lines of section NAME for every architecture and for X64."""
        out = []
        for key in (name, f'{name}.common', f'{name}.{ARCH}'):
            out += self.sections.get(key.lower(), [])
        return out

    def defines(self):
        result = {}
        for line in self.lines('Defines'):
            if '=' in line:
                key, value = (s.strip() for s in line.split('=', 1))
                result.setdefault(key, []).append(value)
        return result


class Workspace:
    def __init__(self, packages_path):
        self.roots = packages_path
        self.read = []
        self.cache = {}

    def find(self, relative):
        for root in self.roots:
            path = os.path.join(root, relative)
            if os.path.isfile(path):
                return os.path.abspath(path)
        fail(f'{relative} is in none of {", ".join(self.roots)}')

    def load(self, path):
        if path not in self.cache:
            self.cache[path] = Ini(path)
            self.read.append(path)
        return self.cache[path]

    def in_edk2(self, path):
        return os.path.commonpath([path, os.path.abspath(self.roots[0])]) == os.path.abspath(self.roots[0])


class Instance:
    def __init__(self, ws, path, cls, order):
        self.path = path
        self.cls = cls
        self.order = order
        self.ini = ws.load(path)
        d = self.ini.defines()
        self.module_type = d.get('MODULE_TYPE', ['BASE'])[0]
        self.constructors = d.get('CONSTRUCTOR', [])
        self.destructors = d.get('DESTRUCTOR', [])
        self.classes = [l.split('|')[0].strip() for l in self.ini.lines('LibraryClasses')]
        self.depends = []


def parse_guid(text):
    m = re.fullmatch(r'([0-9A-Fa-f]{8})-([0-9A-Fa-f]{4})-([0-9A-Fa-f]{4})-([0-9A-Fa-f]{4})-([0-9A-Fa-f]{12})', text)
    if not m:
        fail(f'FILE_GUID {text} is not a registry-format GUID')
    d4 = m.group(4) + m.group(5)
    tail = ', '.join(f'0x{d4[i:i + 2].upper()}' for i in range(0, 16, 2))
    return f'{{ 0x{m.group(1).upper()}, 0x{m.group(2).upper()}, 0x{m.group(3).upper()}, {{ {tail} }} }}'


def resolve(ws, dsc, module):
    """The library instances of MODULE, as EDK II resolves them: each class
    the module or an instance lists, mapped by the .dsc."""
    mapping = {}
    for index, line in enumerate(dsc.lines('LibraryClasses')):
        cls, _, inf = (s.strip() for s in line.partition('|'))
        mapping[cls] = (inf, index)
    instances = {}
    pending = [module]
    while pending:
        consumer = pending.pop()
        for cls in consumer.classes:
            if cls not in instances:
                if cls not in mapping:
                    fail(f'{dsc.path} has no instance of {cls} (listed by {consumer.path})')
                inf, index = mapping[cls]
                instances[cls] = Instance(ws, ws.find(inf), cls, index)
                pending.append(instances[cls])
            consumer.depends.append(instances[cls])
    return list(instances.values())


def constructor_order(instances):
    # Libraries without constructors may depend on each other in a circle
    # (BaseLib and BaseMemoryLib do); those with constructors may not.
    def below(inst):
        seen, stack = set(), list(inst.depends)
        while stack:
            dep = stack.pop()
            if dep.cls not in seen:
                seen.add(dep.cls)
                stack += dep.depends
        return seen
    reach = {i.cls: below(i) for i in instances}

    bearing = [i for i in instances if i.constructors or i.destructors]
    done, order = set(), []
    while len(order) < len(bearing):
        ready = [i for i in bearing if i.cls not in done
                 and all(d.cls in done for d in bearing if d.cls in reach[i.cls] and d is not i)]
        if not ready:
            fail('library classes with constructors depend on each other in a circle: '
                 + ', '.join(i.cls for i in bearing if i.cls not in done))
        first = min(ready, key=lambda i: i.order)
        done.add(first.cls)
        order.append(first)
    return order


def pcd_declarations(ws, infs):
    """Type and default of every fixed PCD the packages of INFS declare."""
    declared = {}
    for inf in infs:
        for dec in inf.ini.lines('Packages'):
            ini = ws.load(ws.find(dec))
            for section in ('PcdsFixedAtBuild', 'PcdsFeatureFlag'):
                for line in ini.lines(section):
                    parts = [s.strip() for s in line.split('|')]
                    if len(parts) >= 4:
                        declared.setdefault(parts[0], (parts[2], parts[1]))
    return declared


WIDTH = {'UINT8': ('8', 1), 'UINT16': ('16', 2), 'UINT32': ('32', 4), 'UINT64': ('64', 8), 'BOOLEAN': ('BOOL', 1)}


def pcd_value(kind, text):
    if kind == 'BOOLEAN':
        value = {'TRUE': 1, 'FALSE': 0}.get(text.upper(), None)
        value = int(text, 0) if value is None else value
        return f'((BOOLEAN){value}U)'
    value = int(text, 0)
    bits = int(WIDTH[kind][0])
    if not 0 <= value < (1 << bits):
        fail(f'PCD value {text} does not fit {kind}')
    return f'0x{value:X}ULL' if kind == 'UINT64' else f'0x{value:X}U'


def pcds(ws, dsc, infs):
    declared = pcd_declarations(ws, infs)
    settings = {}
    for line in dsc.lines('PcdsFixedAtBuild'):
        name, _, value = (s.strip() for s in line.partition('|'))
        settings[name] = value
    used = []
    for inf in infs:
        for section in ('Pcd', 'FixedPcd', 'FeaturePcd', 'PcdsFixedAtBuild'):
            for line in inf.ini.lines(section):
                name = line.split('|')[0].strip()
                if name not in used:
                    used.append(name)
    out = []
    for name in used:
        if name not in declared:
            fail(f'{name} is not declared fixed at build by the packages of its .inf')
        kind, default = declared[name]
        if kind not in WIDTH:
            fail(f'{name}: PCDs of type {kind} are not supported')
        out.append((name.split('.')[1], kind, pcd_value(kind, settings.get(name, default))))
    return out


def write_autogen(out_dir, module, order, pcd_list, sources_of):
    d = module.ini.defines()
    base = d['BASE_NAME'][0]
    guid = parse_guid(d['FILE_GUID'][0])
    entries = d.get('ENTRY_POINT', [])
    unloads = d.get('UNLOAD_IMAGE', [])
    revision = int(d.get('UEFI_SPECIFICATION_VERSION', ['0'])[0], 0)
    note = f'Generated by gen_autogen.py from {sources_of}.'

    h = [f'/* {note} */', '#ifndef VK_MODULE_AUTOGEN_H_', '#define VK_MODULE_AUTOGEN_H_', '',
         f'#define EFI_CALLER_ID_GUID  {guid}', '']
    for name, kind, value in pcd_list:
        width, size = WIDTH[kind]
        h += [f'#define _PCD_TOKEN_{name}  0U',
              f'#define _PCD_SIZE_{name}  {size}',
              f'#define _PCD_GET_MODE_SIZE_{name}  _PCD_SIZE_{name}',
              f'#define _PCD_VALUE_{name}  {value}',
              f'#define _PCD_GET_MODE_{width}_{name}  _PCD_VALUE_{name}']
    h += ['', '#endif', '']

    def signature(inst):
        if inst.module_type == 'BASE':
            return 'RETURN_STATUS EFIAPI {} (VOID);', '{} ();'
        return ('EFI_STATUS EFIAPI {} (EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);',
                '{} (ImageHandle, SystemTable);')

    c = [f'/* {note} */', '#include <Uefi.h>', '#include <Library/UefiDriverEntryPoint.h>',
         '#include <Library/UefiBootServicesTableLib.h>', '']
    for inst in order:
        for name in inst.constructors + inst.destructors:
            c.append(signature(inst)[0].format(name))
    for name in entries:
        c.append(f'EFI_STATUS EFIAPI {name} (EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);')
    for name in unloads:
        c.append(f'EFI_STATUS EFIAPI {name} (EFI_HANDLE ImageHandle);')
    c += ['',
          f'GLOBAL_REMOVE_IF_UNREFERENCED EFI_GUID  gEfiCallerIdGuid   = {guid};',
          f'GLOBAL_REMOVE_IF_UNREFERENCED CHAR8     *gEfiCallerBaseName = "{base}";',
          f'GLOBAL_REMOVE_IF_UNREFERENCED const UINT32  _gUefiDriverRevision     = 0x{revision:08X}U;',
          f'GLOBAL_REMOVE_IF_UNREFERENCED const UINT8   _gDriverUnloadImageCount = {len(unloads)}U;',
          '']
    params = '  IN EFI_HANDLE        ImageHandle,\n  IN EFI_SYSTEM_TABLE  *SystemTable\n  )'

    def function(name, body, result='VOID', args=params):
        return [result, 'EFIAPI', f'{name} (', args, '{'] + [f'  {b}' for b in body] + ['}', '']

    # The statuses go unchecked, as in a release build of EDK II.
    c += function('ProcessLibraryConstructorList',
                  [signature(i)[1].format(n) for i in order for n in i.constructors])
    c += function('ProcessLibraryDestructorList',
                  [signature(i)[1].format(n) for i in reversed(order) for n in i.destructors])
    c += function('ProcessModuleEntryPointList',
                  [f'return {entries[0]} (ImageHandle, SystemTable);' if entries else 'return EFI_SUCCESS;'],
                  'EFI_STATUS')
    c += function('ExitDriver',
                  ['if (EFI_ERROR (Status)) {', '  ProcessLibraryDestructorList (gImageHandle, gST);', '}',
                   'gBS->Exit (gImageHandle, Status, 0, NULL);'],
                  'VOID', '  IN EFI_STATUS  Status\n  )')
    c += function('ProcessModuleUnloadList',
                  [f'return {unloads[0]} (ImageHandle);' if unloads else 'return EFI_SUCCESS;'],
                  'EFI_STATUS', '  IN EFI_HANDLE  ImageHandle\n  )')

    os.makedirs(out_dir, exist_ok=True)
    for name, lines in (('AutoGen.h', h), ('AutoGen.c', c)):
        text = '\n'.join(lines)
        path = os.path.join(out_dir, name)
        # Unchanged output keeps its time stamp, so nothing rebuilds for nothing.
        if not os.path.exists(path) or open(path, encoding='utf-8').read() != text:
            with open(path, 'w', encoding='utf-8') as f:
                f.write(text)


def main():
    args = sys.argv[1:]
    opts = {}
    while args and args[0].startswith('--'):
        if len(args) < 2:
            fail(f'{args[0]} needs a value')
        opts[args[0]] = args[1]
        args = args[2:]
    if not {'--dsc', '--inf', '--packages-path'} <= opts.keys() or not args:
        fail(__doc__.split('\n\n')[1])
    ws = Workspace(opts['--packages-path'].split(':'))
    dsc = ws.load(os.path.abspath(opts['--dsc']))
    module = Instance(ws, os.path.abspath(opts['--inf']), None, -1)
    instances = resolve(ws, dsc, module)
    compiled = [module] + [i for i in instances if not ws.in_edk2(i.path)]

    mode = args[0]
    if mode == 'sources':
        for inf in compiled:
            for line in inf.ini.lines('Sources'):
                name = line.split('|')[0].strip()
                if name.endswith(('.c', '.cpp')):
                    print(os.path.join(os.path.dirname(inf.path), name))
    elif mode == 'inputs':
        pcd_declarations(ws, compiled)
        for path in ws.read:
            print(path)
    elif mode == 'autogen' and len(args) == 2:
        order = constructor_order(instances)
        names = f'{os.path.basename(module.path)} and {os.path.basename(dsc.path)}'
        write_autogen(args[1], module, order, pcds(ws, dsc, compiled), names)
    else:
        fail(f'unknown mode {" ".join(args)}')
    return 0


if __name__ == '__main__':
    sys.exit(main())
