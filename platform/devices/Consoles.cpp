/*
 * Models the machine's buses and consoles as a tree of device nodes and offers them to the running
 * code as UEFI handles carrying device path, PCI I/O and simple text protocols. AttachConsoles
 * builds the nodes from the machine's configuration, links them to their parents and creates the
 * ones marked present. The rest get their handles when Connect runs on their parent, some only
 * after enough dispatches. The connect and dispatch callbacks share one Model, which the boot
 * keeps alive, and PCI and text callbacks find their node by casting the interface pointer back to
 * its instance.
 */
#include "Consoles.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <memory>

#include "ConsoleConfig.h"
#include "DevicePaths.h"
#include "core/Boot.h"
#include "core/Machine.h"

extern "C" {
#include <Guid/GlobalVariable.h>
#include <Protocol/PciIo.h>
#include <Protocol/SimpleTextIn.h>
#include <Protocol/SimpleTextOut.h>
}

namespace vk::platform {

namespace {

// Bytes in a function's conventional configuration space; ConfigAccess refuses anything that
// reaches past it.
constexpr size_t kConfigSize = 256;

struct Node;

struct PciIoInstance {
  EFI_PCI_IO_PROTOCOL  io;   // first: the driver's pointer is the instance's
  // Not owned: the node owns this instance and supplies the config bytes and the path.
  Node                 *node;
};

// The mode lives beside the protocol because out.Mode points at it. The setters write it and the
// driver reads it through that pointer, so both must share one lifetime. The protocol has to stay
// the first member for the cast in Out.
struct TextOutInstance {
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL  out;
  EFI_SIMPLE_TEXT_OUTPUT_MODE      mode;
  Node                             *node;
};

struct TextInInstance {
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL  in;
  Node                            *node;
};

// One device path of the machine, whether or not the device exists yet: handle stays null until
// Create runs. The installed interfaces point into the node and its instances, so a node must not
// move or go away while its handle is in use.
struct Node {
  ConsoleDeviceSpec                 desc;
  Bytes                             path;         // with its end node
  // Leaving the end node out lets a parent's bytes match the start of a child's path.
  size_t                            length = 0;   // without the end node
  // Null when no other node leads to this one, as with a root bridge. Connect cannot reach such a
  // node as a child, so it has to be marked present to get a handle.
  Node                              *parent = nullptr;
  // Being non-empty is also what makes Create install PCI I/O.
  Bytes                             config;       // PCI functions only
  EFI_HANDLE                        handle = nullptr;
  std::unique_ptr<PciIoInstance>    pciIo;
  std::unique_ptr<TextOutInstance>  textOut;
  std::unique_ptr<TextInInstance>   textIn;
};

struct Model {
  Boot              *boot = nullptr;
  // A deque because AddNode returns references and nodes point at each other: push_back leaves
  // earlier elements in place, which a vector would not.
  std::deque<Node>  nodes;
  // Successful dispatches so far. Connect ignores a device whose afterDispatch is greater than
  // this.
  uint64_t          dispatched = 0;
  uint64_t          dispatchCount = 0;
};

// Parses the text and appends a node without looking for an existing one. Where names the
// configuration section in the error, which is thrown before the model changes.
Node &AddNode (Model &M, const std::string &Text, const std::string &Where)
{
  Node N;
  N.desc.path = Text;
  if (!DevicePathFromText (Text, N.path)) {
    throw PlatformError (Where + ": \"" + Text + "\" is not a device path");
  }
  // PciRoot(0x0)/Pci(0x1,0x0) takes 12 + 6 + 4 = 22 bytes with its end node, so its length is 18.
  N.length = DevicePathInstanceSize (N.path.data ()) - kEndNodeLength;
  M.nodes.push_back (std::move (N));
  return M.nodes.back ();
}

// Each node's parent: the node whose path is the longest proper leading part.
void LinkParents (Model &M)
{
  for (Node &Child : M.nodes) {
    for (Node &Candidate : M.nodes) {
      // Equal leading bytes include the nodes' length fields, so a match ends on a node boundary.
      // Keeping the longest candidate makes the result independent of list order: the default Uart
      // node ends up under the serial Acpi node, not under Pci(0x14,0x3) or the root.
      if (&Candidate != &Child && Candidate.length < Child.length
          && std::memcmp (Candidate.path.data (), Child.path.data (), Candidate.length) == 0
          && (Child.parent == nullptr || Candidate.length > Child.parent->length))
      {
        Child.parent = &Candidate;
      }
    }
  }
}

// ---- PCI I/O: configuration space only -------------------------------------

EFI_STATUS ConfigAccess (PciIoInstance *Self, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT32 Offset, UINTN Count, VOID *Buffer, bool Write)
{
  Boot::Active ().Enter ();
  // The 64-bit widths are refused in the plain, fifo and fill groups alike, which leaves units of
  // 1, 2 and 4 bytes.
  if (Self == nullptr || Buffer == nullptr || Width < 0 || Width >= EfiPciIoWidthMaximum || Width == EfiPciIoWidthUint64
      || Width == EfiPciIoWidthFifoUint64 || Width == EfiPciIoWidthFillUint64)
  {
    return EFI_INVALID_PARAMETER;
  }
  // Widths come in groups of four, so the low two bits give the unit in each group:
  // EfiPciIoWidthFifoUint16 is 5, 5 & 3 is 1, and the unit is 2 bytes.
  const size_t Unit       = size_t{ 1 } << (Width & 3);
  // A fifo width stays on one register and walks the buffer; a fill width walks the registers and
  // reuses one buffer item.
  const bool   FixedPlace = Width >= EfiPciIoWidthFifoUint8 && Width <= EfiPciIoWidthFifoUint64;
  const bool   FixedValue = Width >= EfiPciIoWidthFillUint8;
  // The unit is a power of two, so the mask gives the misalignment: a 4-byte access at 0x12 leaves
  // 2 and is refused.
  if ((Offset & (Unit - 1)) != 0) {
    return EFI_UNSUPPORTED;
  }
  const uint64_t Span = FixedPlace ? Unit : static_cast<uint64_t>(Count) * Unit;
  // The separate limit on Count also catches a product that wrapped around above. Offset is tested
  // before the subtraction so that it cannot go below zero. Four 4-byte units at 0xF8 span 16
  // bytes where only 8 remain, and are refused.
  if (Count == 0 || Count > kConfigSize || Offset > kConfigSize || Span > kConfigSize - Offset) {
    return EFI_UNSUPPORTED;
  }
  uint8_t *Config = Self->node->config.data ();
  auto    *Data   = static_cast<uint8_t *>(Buffer);
  // Items go in order, so a fifo write leaves the last item in the register.
  for (UINTN I = 0; I < Count; I++) {
    uint8_t *Register = Config + Offset + (FixedPlace ? 0 : I * Unit);
    uint8_t *Item     = Data + (FixedValue ? 0 : I * Unit);
    if (Write) {
      std::memcpy (Register, Item, Unit);
    } else {
      std::memcpy (Item, Register, Unit);
    }
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI PciRead (EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT32 Offset, UINTN Count, VOID *Buffer)
{
  return ConfigAccess (reinterpret_cast<PciIoInstance *>(This), Width, Offset, Count, Buffer, false);
}

// Stores straight into the node's config bytes, so a later read returns what was written.
EFI_STATUS EFIAPI PciWrite (EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT32 Offset, UINTN Count, VOID *Buffer)
{
  return ConfigAccess (reinterpret_cast<PciIoInstance *>(This), Width, Offset, Count, Buffer, true);
}

// Serves memory and I/O space, reads and writes alike, since the model keeps no registers behind a
// function's BARs.
EFI_STATUS EFIAPI NoBarAccess (EFI_PCI_IO_PROTOCOL *, EFI_PCI_IO_PROTOCOL_WIDTH, UINT8, UINT64, UINTN, VOID *)
{
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI GetLocation (EFI_PCI_IO_PROTOCOL *This, UINTN *Segment, UINTN *Bus, UINTN *Device, UINTN *Function)
{
  if (Segment == nullptr || Bus == nullptr || Device == nullptr || Function == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // The last node is the function's Pci(Device,Function) node.
  const Node    &N    = *reinterpret_cast<PciIoInstance *>(This)->node;
  // Stepping back over the 6-byte PCI node from the end of the path lands on its header. The
  // function follows that 4-byte header and the device comes next: Pci(0x14,0x3) gives Last[4] = 3
  // and Last[5] = 0x14. This needs a path that ends in a Pci node.
  const uint8_t *Last = N.path.data () + N.length - sizeof (PCI_DEVICE_PATH);
  *Segment  = 0;
  *Bus      = 0;
  *Function = Last[4];
  *Device   = Last[5];
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI NoAttributes (EFI_PCI_IO_PROTOCOL *, EFI_PCI_IO_PROTOCOL_ATTRIBUTE_OPERATION, UINT64, UINT64 *)
{
  return EFI_UNSUPPORTED;
}

// ---- Simple text output and input -------------------------------------------

TextOutInstance *Out (EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This)
{
  return reinterpret_cast<TextOutInstance *>(This);
}

// Appends to one list for all these consoles, tagged with the path as the configuration spells it,
// so the order of output across consoles is kept.
void RecordText (EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, nlohmann::json Entry)
{
  Boot &Bt = Boot::Active ();
  Bt.Enter ();
  Entry["console"] = Out (This)->node->desc.path;
  Bt.record.List ("text_output").push_back (std::move (Entry));
}

EFI_STATUS EFIAPI TextReset (EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, BOOLEAN)
{
  return EFI_SUCCESS;
}

// The cursor in mode stays where it is; it moves through TextSetCursor and TextClearScreen.
EFI_STATUS EFIAPI TextOutputString (EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, CHAR16 *String)
{
  if (String == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  RecordText (This, { { "text", Utf16ToUtf8 (String) } });
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI TextTestString (EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, CHAR16 *)
{
  return EFI_SUCCESS;
}

// The 80 by 25 size must agree with the limits in TextSetCursor, and the single mode with the
// MaxMode that Create sets.
EFI_STATUS EFIAPI TextQueryMode (EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, UINTN Mode, UINTN *Columns, UINTN *Rows)
{
  if (Columns == nullptr || Rows == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (Mode != 0) {
    return EFI_UNSUPPORTED;
  }
  *Columns = 80;
  *Rows    = 25;
  return EFI_SUCCESS;
}

// The Mode field needs no update: 0 is the one accepted value and also what the zeroed instance
// starts with.
EFI_STATUS EFIAPI TextSetMode (EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, UINTN Mode)
{
  return Mode == 0 ? EFI_SUCCESS : EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI TextSetAttribute (EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN Attribute)
{
  Out (This)->mode.Attribute = static_cast<INT32>(Attribute);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI TextClearScreen (EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This)
{
  Out (This)->mode.CursorColumn = 0;
  Out (This)->mode.CursorRow    = 0;
  // The clear goes into the same list as the strings, so a reader can tell which text came before
  // it.
  RecordText (This, { { "clear", true } });
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI TextSetCursor (EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN Column, UINTN Row)
{
  // Positions count from 0, so 79 and 24 are the last ones accepted; a refused call keeps the old
  // position.
  if (Column >= 80 || Row >= 25) {
    return EFI_UNSUPPORTED;
  }
  Out (This)->mode.CursorColumn = static_cast<INT32>(Column);
  Out (This)->mode.CursorRow    = static_cast<INT32>(Row);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI TextEnableCursor (EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, BOOLEAN Visible)
{
  Out (This)->mode.CursorVisible = Visible;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI KeyReset (EFI_SIMPLE_TEXT_INPUT_PROTOCOL *, BOOLEAN)
{
  return EFI_SUCCESS;
}

// No key ever arrives: a valid call gets EFI_NOT_READY, which a polling caller takes as an empty
// queue.
EFI_STATUS EFIAPI KeyRead (EFI_SIMPLE_TEXT_INPUT_PROTOCOL *, EFI_INPUT_KEY *Key)
{
  Boot::Active ().Enter ();
  return Key == nullptr ? EFI_INVALID_PARAMETER : EFI_NOT_READY;
}

// ---- The driver-binding model -----------------------------------------------

void Create (Model &M, Node &N)
{
  Boot &Bt = *M.boot;
  // The handle is passed by address so that the new one is stored in the node. Connect takes a
  // non-null handle as the sign that the device exists.
  Bt.protocols.Install (&N.handle, gEfiDevicePathProtocolGuid, N.path.data ());
  if (!N.config.empty ()) {
    // The instance is value-initialised, so members not assigned below are null. A driver that
    // needs another one needs it added here.
    N.pciIo = std::make_unique<PciIoInstance> ();
    N.pciIo->node                = &N;
    N.pciIo->io.Pci.Read         = PciRead;
    N.pciIo->io.Pci.Write        = PciWrite;
    N.pciIo->io.Mem.Read         = NoBarAccess;
    N.pciIo->io.Mem.Write        = NoBarAccess;
    N.pciIo->io.Io.Read          = NoBarAccess;
    N.pciIo->io.Io.Write         = NoBarAccess;
    N.pciIo->io.GetLocation      = GetLocation;
    N.pciIo->io.Attributes       = NoAttributes;
    Bt.protocols.Install (&N.handle, gEfiPciIoProtocolGuid, &N.pciIo->io);
  }
  // An empty list is normal: the default serial and Uart nodes carry just a handle and a device
  // path.
  for (const std::string &Protocol : N.desc.protocols) {
    if (Protocol == "text_out") {
      N.textOut = std::make_unique<TextOutInstance> ();
      TextOutInstance &T = *N.textOut;
      T.node                  = &N;
      T.mode.MaxMode          = 1;
      T.mode.Attribute        = EFI_TEXT_ATTR (EFI_LIGHTGRAY, EFI_BLACK);
      T.mode.CursorVisible    = TRUE;
      T.out.Reset             = TextReset;
      T.out.OutputString      = TextOutputString;
      T.out.TestString        = TextTestString;
      T.out.QueryMode         = TextQueryMode;
      T.out.SetMode           = TextSetMode;
      T.out.SetAttribute      = TextSetAttribute;
      T.out.ClearScreen       = TextClearScreen;
      T.out.SetCursorPosition = TextSetCursor;
      T.out.EnableCursor      = TextEnableCursor;
      T.out.Mode              = &T.mode;
      Bt.protocols.Install (&N.handle, gEfiSimpleTextOutProtocolGuid, &T.out);
    } else if (Protocol == "text_in") {
      N.textIn = std::make_unique<TextInInstance> ();
      N.textIn->node              = &N;
      N.textIn->in.Reset          = KeyReset;
      N.textIn->in.ReadKeyStroke  = KeyRead;
      // A driver may wait on WaitForKey, so it must hold an event although KeyRead never has a
      // key.
      Bt.events.Create (0, 0, nullptr, nullptr, nullptr, &N.textIn->in.WaitForKey);
      Bt.protocols.Install (&N.handle, gEfiSimpleTextInProtocolGuid, &N.textIn->in);
    }
  }
  Bt.record.List ("devices_created").push_back (N.desc.path);
  // Hooks get the text converted back from the binary path, not the configuration's spelling, so a
  // listener must compare with that form. They run last and find the protocols installed.
  const std::string Created = DevicePathToText (N.path.data ());
  for (auto &Hook : Bt.onDeviceCreated) {
    Hook (Created);
  }
}

// Tests a USB identity against a short-form node. In a class node 0xFFFF or 0xFF matches anything,
// so UsbClass(0xFFFF,0xFFFF,0x3,0x1,0x1) takes any vendor and product with class 3, subclass 1 and
// protocol 1. Each length test comes first, so that a short node's fields are not read.
bool UsbMatches (const UsbIdentity &Usb, const uint8_t *Node, size_t Length)
{
  auto U16 = [&](size_t Offset) { return static_cast<uint16_t>(Node[Offset] | (Node[Offset + 1] << 8)); };
  auto Either = [](uint16_t Wanted, uint16_t Have) { return Wanted == 0xFFFF || Wanted == Have; };
  auto EitherByte = [](uint8_t Wanted, uint8_t Have) { return Wanted == 0xFF || Wanted == Have; };
  if (Node[1] == MSG_USB_CLASS_DP) {
    return Length >= sizeof (USB_CLASS_DEVICE_PATH) && Either (U16 (4), Usb.vendor) && Either (U16 (6), Usb.product)
           && EitherByte (Node[8], Usb.deviceClass) && EitherByte (Node[9], Usb.subclass) && EitherByte (Node[10], Usb.protocol);
  }
  // Connect passes just one other subtype, the WWID node. Vendor and product must match exactly;
  // interface and serial number are not compared.
  return Length >= sizeof (USB_WWID_DEVICE_PATH) && U16 (6) == Usb.vendor && U16 (8) == Usb.product;
}

// What a bus driver does when its controller is connected: without a
// remaining path it creates every child it can, with one it creates only the
// child the path names (for a USB short-form path, the devices that match),
// and with the end node it starts without creating any.
EFI_STATUS Connect (Model &M, Node &Parent, const EFI_DEVICE_PATH_PROTOCOL *Remaining, bool Recursive)
{
  // Children still waiting for a dispatch are left out, so a parent with no others answers
  // EFI_NOT_FOUND, as if no driver handled it.
  std::vector<Node *> Children;
  for (Node &N : M.nodes) {
    if (N.parent == &Parent && N.desc.afterDispatch <= M.dispatched) {
      Children.push_back (&N);
    }
  }
  if (Children.empty ()) {
    return EFI_NOT_FOUND;
  }
  std::vector<Node *> Targets;
  bool                Started = false;
  if (Remaining == nullptr) {
    Targets = Children;
  } else {
    const auto  *Wanted     = reinterpret_cast<const uint8_t *>(Remaining);
    // The size ends at the first end node, so only the first instance of a multi-instance path
    // counts.
    const size_t WantedSize = DevicePathInstanceSize (Wanted);
    if (WantedSize == 0) {
      return EFI_INVALID_PARAMETER;
    }
    const size_t NodeLength = Wanted[2] | (Wanted[3] << 8);
    if (Wanted[0] == END_DEVICE_PATH_TYPE) {
      Started = true;
    } else if (Wanted[0] == MESSAGING_DEVICE_PATH && (Wanted[1] == MSG_USB_CLASS_DP || Wanted[1] == MSG_USB_WWID_DP)) {
      // Matching goes by identity rather than place, so several devices may qualify; a child
      // without a USB identity never does.
      for (Node *Child : Children) {
        if (Child->desc.usb && UsbMatches (*Child->desc.usb, Wanted, NodeLength)) {
          Targets.push_back (Child);
        }
      }
    } else {
      for (Node *Child : Children) {
        // A child is always longer than its parent, so this is above zero. The wanted path may run
        // on past the child: Acpi(PNP0501,0x0)/Uart(115200,8,N,1) asked of the serial bridge
        // selects the Acpi child.
        const size_t Relative = Child->length - Parent.length;
        if (Relative <= WantedSize - kEndNodeLength
            && std::memcmp (Child->path.data () + Parent.length, Wanted, Relative) == 0)
        {
          Targets.push_back (Child);
        }
      }
    }
  }
  // Returned only if nothing started. A target's connectStatus replaces it, the last one winning,
  // and one sibling that starts hides them all.
  EFI_STATUS Failure = EFI_NOT_FOUND;
  for (Node *Target : Targets) {
    if (Target->desc.connectStatus) {
      Failure = *Target->desc.connectStatus;
      continue;
    }
    // A child that already exists is not created again but counts as started, so connecting twice
    // succeeds.
    if (Target->handle == nullptr) {
      Create (M, *Target);
    }
    Started = true;
  }
  if (Recursive) {
    // Covers each available child that has a handle, not only the targets, and passes no remaining
    // path down, so lower levels create all they can. Results are dropped because a leaf answers
    // EFI_NOT_FOUND merely for having no children.
    for (Node *Child : Children) {
      if (Child->handle != nullptr) {
        (void)Connect (M, *Child, nullptr, true);
      }
    }
  }
  return Started ? EFI_SUCCESS : Failure;
}

// Fields are little-endian: class code 0x0C0330 fills bytes 9 to 11 as 30 03 0C.
Bytes PciConfigBytes (const PciFunctionSpec &Desc)
{
  Bytes C (kConfigSize, 0);
  C[0]  = static_cast<uint8_t>(Desc.vendor);
  C[1]  = static_cast<uint8_t>(Desc.vendor >> 8);
  C[2]  = static_cast<uint8_t>(Desc.device);
  C[3]  = static_cast<uint8_t>(Desc.device >> 8);
  C[9]  = static_cast<uint8_t>(Desc.classCode);
  C[10] = static_cast<uint8_t>(Desc.classCode >> 8);
  C[11] = static_cast<uint8_t>(Desc.classCode >> 16);
  // Copied last, so explicit bytes override the fields above from offset 0 on; bytes past the
  // space are dropped.
  std::copy_n (Desc.config.begin (), std::min (Desc.config.size (), kConfigSize), C.begin ());
  return C;
}

void SeedVariables (Boot &Bt, const ConsoleSpec &Desc)
{
  // The flag belongs to the machine, not the boot, so later boots keep whatever the driver made of
  // these variables.
  if (Bt.machine.consoleVariablesSeeded) {
    return;
  }
  Bt.machine.consoleVariablesSeeded = true;
  for (const auto &[Name, Instances] : Desc.variables) {
    const std::u16string Wide = Utf8ToUtf16 (Name);
    // A value already in the store wins over the description.
    if (Bt.variables.Find (gEfiGlobalVariableGuid, Wide) != nullptr) {
      continue;
    }
    Bytes Value;
    for (const std::string &Text : Instances) {
      Bytes Instance;
      if (!DevicePathFromText (Text, Instance)) {
        throw PlatformError ("machine.consoles.variables." + Name + ": \"" + Text + "\" is not a device path");
      }
      if (!Value.empty ()) {
        // Turns the previous instance's closing end node into a separator, so that only the last
        // one ends the path. With 22 bytes so far the end node starts at 18 and its subtype is
        // byte 19.
        Value[Value.size () - kEndNodeLength + 1] = END_INSTANCE_DEVICE_PATH_SUBTYPE;
      }
      Value.insert (Value.end (), Instance.begin (), Instance.end ());
    }
    Bt.variables.Put (gEfiGlobalVariableGuid, Wide,
                      EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS, Value);
  }
}

}  // namespace

// Each level of the serial path has its own entry because Connect creates one level at a time: the
// Acpi node, then the Uart, then the terminal.
ConsoleSpec DefaultConsoles ()
{
  const std::string Serial = "PciRoot(0x0)/Pci(0x14,0x3)/Acpi(PNP0501,0x0)";
  const std::string Uart   = Serial + "/Uart(115200,8,N,1)";
  const std::string Term   = Uart + "/VenPcAnsi()";
  const std::string Gop    = "PciRoot(0x0)/Pci(0x1,0x0)/AcpiAdr(0x80010100)";
  ConsoleSpec       Desc;
  Desc.devices = {
    { Gop, { "text_out" }, false, 0, std::nullopt, std::nullopt },
    { "PciRoot(0x0)/Pci(0x14,0x0)/USB(0x2,0x0)", { "text_in" }, false, 0, std::nullopt, UsbIdentity{} },
    { Serial, {}, false, 0, std::nullopt, std::nullopt },
    { Uart, {}, false, 0, std::nullopt, std::nullopt },
    { Term, { "text_in", "text_out" }, false, 0, std::nullopt, std::nullopt },
  };
  Desc.variables = {
    { "ConIn", { "UsbClass(0xFFFF,0xFFFF,0x3,0x1,0x1)", Term } },
    { "ConOut", { Gop, Term } },
    { "ErrOut", { Term } },
  };
  return Desc;
}

// The default consoles hang below these functions. Without Pci(0x1,0x0), LinkParents would put the
// graphics console directly under the root bridge.
std::vector<PciFunctionSpec> DefaultPciFunctions ()
{
  return {
    { "PciRoot(0x0)/Pci(0x1,0x0)", 0x1002, 0x1638, 0x030000, {} },   // graphics
    { "PciRoot(0x0)/Pci(0x14,0x0)", 0x1022, 0x15E0, 0x0C0330, {} },  // xHCI
    { "PciRoot(0x0)/Pci(0x14,0x3)", 0x1022, 0x790E, 0x060100, {} },  // LPC bridge
  };
}

void AttachConsoles (Boot &Bt)
{
  AttachDevicePathUtilities (Bt);
  const MachineConfig &Config = Bt.machine.config;
  SeedVariables (Bt, Config.consoles);

  auto M = std::make_shared<Model> ();
  M->boot          = &Bt;
  M->dispatchCount = Config.dispatch.count;
  for (const PciFunctionSpec &Pci : Config.pci) {
    Node &N = AddNode (*M, Pci.path, "machine.pci");
    N.desc.present = true;
    N.config       = PciConfigBytes (Pci);
    // The root bridge above it is there as well.
    const std::string Root = Pci.path.substr (0, Pci.path.find ('/'));
    // Functions share a root bridge, so it is added once. A path without a slash is its own root
    // and already in the list.
    if (std::none_of (M->nodes.begin (), M->nodes.end (), [&](const Node &Existing) { return Existing.desc.path == Root; })) {
      AddNode (*M, Root, "machine.pci").desc.present = true;
    }
  }
  for (const ConsoleDeviceSpec &Device : Config.consoles.devices) {
    Node &N = AddNode (*M, Device.path, "machine.consoles.devices");
    // Replaces the whole spec, so the device's own present flag decides whether it exists at boot
    // start.
    N.desc  = Device;
  }
  // All nodes must be in the list by now: parents are worked out once, and a node added later
  // would have none.
  LinkParents (*M);
  for (Node &N : M->nodes) {
    if (N.desc.present) {
      Create (*M, N);
    }
  }
  // The callbacks hold a plain pointer, which is valid because the boot owns the model.
  Model *Raw = M.get ();
  Bt.owned.push_back (M);
  Bt.connectController = [Raw](EFI_HANDLE Handle, EFI_DEVICE_PATH_PROTOCOL *Remaining, bool Recursive) -> EFI_STATUS {
    for (Node &N : Raw->nodes) {
      if (N.handle == Handle) {
        return Connect (*Raw, N, Remaining, Recursive);
      }
    }
    return EFI_NOT_FOUND;
  };
  // A dispatch creates no device itself. It raises the count that Connect compares with
  // afterDispatch, so the caller must connect again to see new devices. With a count of 2 the
  // third call returns EFI_NOT_FOUND.
  Bt.dispatch = [Raw]() -> EFI_STATUS {
    if (Raw->dispatched < Raw->dispatchCount) {
      Raw->dispatched++;
      return EFI_SUCCESS;
    }
    return EFI_NOT_FOUND;
  };
}

}  // namespace vk::platform
