#include "NativeImage.h"

#include <sys/mman.h>
#include <ucontext.h>

#include <csetjmp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cxxabi.h>
#include <exception>
#include <memory>
#include <unwind.h>
#include <vector>

#include "Boot.h"
#include "Memory.h"

// libgcc's registry of unwind tables for code that no loaded object describes.
extern "C" void __register_frame (void *Begin);
extern "C" void __deregister_frame (void *Begin);

extern "C" {
_Unwind_Reason_Code VkNativePersonality (int Version, _Unwind_Action Actions, _Unwind_Exception_Class Class,
                                         _Unwind_Exception *Exception, _Unwind_Context *Context);
[[noreturn]] void VkNativeCatch (void *Exception);
void VkNativeLandingPad ();
}

namespace vk::platform {

namespace {

// Thrown by Exit and caught by the CallNativeEntry of that image.
struct NativeExit {
  EFI_HANDLE  image;
  EFI_STATUS  status;
};

// One call into an image's code: where its frames are left for.
struct Boundary {
  sigjmp_buf          jump;
  EFI_HANDLE          image = nullptr;
  std::exception_ptr  caught;
  Boundary            *outer = nullptr;
};

Boundary *gInnermost = nullptr;

// The code ranges of the images prepared in this boot.
std::vector<std::pair<uint64_t, uint64_t>> gNativeRanges;

void Put8 (Bytes &Out, uint8_t V) { Out.push_back (V); }
void Put32 (Bytes &Out, uint32_t V) { for (int I = 0; I < 4; I++) Out.push_back (static_cast<uint8_t>(V >> (8 * I))); }
void Put64 (Bytes &Out, uint64_t V) { for (int I = 0; I < 8; I++) Out.push_back (static_cast<uint8_t>(V >> (8 * I))); }

// Pads an entry with DW_CFA_nop to a multiple of 8 and writes its length.
void CloseEntry (Bytes &Out, size_t Start)
{
  while ((Out.size () - Start) % 8 != 0) {
    Put8 (Out, 0);
  }
  const uint32_t Length = static_cast<uint32_t>(Out.size () - Start - 4);
  for (int I = 0; I < 4; I++) {
    Out[Start + I] = static_cast<uint8_t>(Length >> (8 * I));
  }
}

// An .eh_frame with one CIE and one FDE that covers the image. The image
// has no unwind tables of its own, so its frames cannot be stepped over;
// instead its personality takes every exception that reaches its first
// frame, and the landing pad jumps back to the boundary. The CIE's rule
// (return address at the CFA) is never applied: the search stops here.
Bytes FrameTableFor (uint64_t Base, uint64_t Size)
{
  Bytes Out;
  const size_t Cie = Out.size ();
  Put32 (Out, 0);           // length, set by CloseEntry
  Put32 (Out, 0);           // CIE id
  Put8 (Out, 1);            // version
  for (char C : { 'z', 'P', 'R', '\0' }) {
    Put8 (Out, static_cast<uint8_t>(C));
  }
  Put8 (Out, 1);            // code alignment
  Put8 (Out, 0x78);         // data alignment -8
  Put8 (Out, 16);           // return address column (RIP)
  Put8 (Out, 10);           // augmentation data: P (1 + 8), R (1)
  Put8 (Out, 0x00);         // DW_EH_PE_absptr
  Put64 (Out, reinterpret_cast<uint64_t>(&VkNativePersonality));
  Put8 (Out, 0x00);         // FDE addresses: DW_EH_PE_absptr
  Put8 (Out, 0x0c);         // DW_CFA_def_cfa RSP, 8
  Put8 (Out, 7);
  Put8 (Out, 8);
  Put8 (Out, 0x90);         // DW_CFA_offset RIP, CFA - 8
  Put8 (Out, 1);
  CloseEntry (Out, Cie);
  const size_t Fde = Out.size ();
  Put32 (Out, 0);
  Put32 (Out, static_cast<uint32_t>(Out.size () - Cie));  // back to the CIE
  Put64 (Out, Base);
  Put64 (Out, Size);
  Put8 (Out, 0);            // no augmentation data
  CloseEntry (Out, Fde);
  Put32 (Out, 0);           // end of the table
  return Out;
}

// Firmware code reaches ports with in/out, which fault in user mode. The
// fault handler carries out the instruction on the platform's port bus
// and steps over it, as the CPU would have; cli and sti do nothing here.
// Anything else is handed to the handler that was there before.
struct sigaction gEarlierHandler{};
unsigned gTrapUsers = 0;

// A saved register as the unsigned type of greg_t, which may alias it.
using RegWord = unsigned long long;
static_assert (sizeof (RegWord) == sizeof (greg_t));
RegWord &Reg (ucontext_t &Uc, int Index) { return reinterpret_cast<RegWord &>(Uc.uc_mcontext.gregs[Index]); }

void SetAccumulator (ucontext_t &Uc, unsigned Width, uint64_t Value)
{
  RegWord &Rax = Reg (Uc, REG_RAX);
  if (Width == 4) {
    Rax = static_cast<uint32_t>(Value);
  } else {
    const uint64_t Mask = Width == 2 ? 0xFFFF : 0xFF;
    Rax = (Rax & ~Mask) | (Value & Mask);
  }
}

// True when the instruction at RIP was one of ours and has been carried out.
bool CarryOutPortInstruction (ucontext_t &Uc)
{
  const auto *Code = reinterpret_cast<const uint8_t *>(Reg (Uc, REG_RIP));
  size_t Length = 0;
  bool Operand16 = false;
  bool Repeat = false;
  for (; Length < 4; Length++) {
    if (Code[Length] == 0x66) {
      Operand16 = true;
    } else if (Code[Length] == 0xF3) {
      Repeat = true;
    } else {
      break;
    }
  }
  const uint8_t Op = Code[Length++];
  const unsigned Width = (Op & 1) == 0 ? 1 : (Operand16 ? 2 : 4);
  Boot &Bt = Boot::Active ();
  const uint16_t Dx = static_cast<uint16_t>(Reg (Uc, REG_RDX));
  switch (Op) {
    case 0xE4: case 0xE5: SetAccumulator (Uc, Width, Bt.PortRead (Code[Length++], Width)); break;
    case 0xE6: case 0xE7: Bt.PortWrite (Code[Length++], Width, Reg (Uc, REG_RAX)); break;
    case 0xEC: case 0xED: SetAccumulator (Uc, Width, Bt.PortRead (Dx, Width)); break;
    case 0xEE: case 0xEF: Bt.PortWrite (Dx, Width, Reg (Uc, REG_RAX)); break;
    case 0x6C: case 0x6D: case 0x6E: case 0x6F: {
      // ins/outs, forward only (EFIAPI code runs with the direction flag clear).
      const bool In = Op <= 0x6D;
      uint64_t Count = Repeat ? Reg (Uc, REG_RCX) : 1;
      RegWord &Index = Reg (Uc, In ? REG_RDI : REG_RSI);
      for (; Count != 0; Count--, Index += Width) {
        if (In) {
          const uint64_t Value = Bt.PortRead (Dx, Width);
          std::memcpy (reinterpret_cast<void *>(Index), &Value, Width);
        } else {
          uint64_t Value = 0;
          std::memcpy (&Value, reinterpret_cast<const void *>(Index), Width);
          Bt.PortWrite (Dx, Width, Value);
        }
      }
      if (Repeat) {
        Reg (Uc, REG_RCX) = 0;
      }
      break;
    }
    case 0xFA: case 0xFB: break;
    default: return false;
  }
  Reg (Uc, REG_RIP) += Length;
  return true;
}

void OnFault (int Signal, siginfo_t *Info, void *Context)
{
  auto &Uc = *static_cast<ucontext_t *>(Context);
  if (Boot::ActiveOrNull () != nullptr && IsNativeCode (reinterpret_cast<const void *>(Reg (Uc, REG_RIP)))) {
    bool Done = false;
    try {
      Done = CarryOutPortInstruction (Uc);
    } catch (...) {
      // The boot ended on the bus (a reset port, a power cut in a timer):
      // leave the image's frames as an exception from a service would.
      if (gInnermost != nullptr) {
        gInnermost->caught = std::current_exception ();
        siglongjmp (gInnermost->jump, 1);
      }
      std::abort ();
    }
    if (Done) {
      return;
    }
  }
  if ((gEarlierHandler.sa_flags & SA_SIGINFO) != 0 && gEarlierHandler.sa_sigaction != nullptr) {
    gEarlierHandler.sa_sigaction (Signal, Info, Context);
  } else if (gEarlierHandler.sa_handler != SIG_DFL && gEarlierHandler.sa_handler != SIG_IGN) {
    gEarlierHandler.sa_handler (Signal);
  } else {
    // Fault again with the default action.
    std::signal (Signal, SIG_DFL);
  }
}

// Holds the fault handler in place while an image's code may run.
class PortTrap {
public:
  PortTrap ()
  {
    if (gTrapUsers++ == 0) {
      struct sigaction Action{};
      Action.sa_sigaction = OnFault;
      Action.sa_flags     = SA_SIGINFO | SA_NODEFER;
      sigemptyset (&Action.sa_mask);
      sigaction (SIGSEGV, &Action, &gEarlierHandler);
    }
  }
  ~PortTrap ()
  {
    if (--gTrapUsers == 0) {
      sigaction (SIGSEGV, &gEarlierHandler, nullptr);
    }
  }
  PortTrap (const PortTrap &) = delete;
  PortTrap &operator= (const PortTrap &) = delete;
};

}  // namespace

void PrepareNativeImage (Boot &Bt, uint64_t Base, uint64_t Size)
{
  const uint64_t First = Base & ~(kPageSize - 1);
  const uint64_t End   = (Base + Size + kPageSize - 1) & ~(kPageSize - 1);
  if (mprotect (reinterpret_cast<void *>(First), End - First, PROT_READ | PROT_WRITE | PROT_EXEC) != 0) {
    throw PlatformError ("cannot make the image's pages executable");
  }
  auto Table = std::make_shared<Bytes> (FrameTableFor (Base, Size));
  __register_frame (Table->data ());
  Bt.owned.push_back (Table);
  gNativeRanges.emplace_back (First, End);
  Bt.atEnd.push_back ([Table, First, End]() {
    __deregister_frame (Table->data ());
    gNativeRanges.clear ();
    // RAM holds no code in the next boot.
    (void)mprotect (reinterpret_cast<void *>(First), End - First, PROT_READ | PROT_WRITE);
  });
}

namespace {

// Runs Call with a way back for exceptions that reach the image's frames.
// An Exit of Image (null for a notify function) ends the call with its
// status; every other exception, Exit of an outer image included, goes on
// from here, in the platform's
// frames, towards the next boundary or the end of the boot.
template <typename F>
EFI_STATUS WithBoundary (EFI_HANDLE Image, F &&Call, bool *Exited)
{
  PortTrap Trap;
  Boundary Here;
  Here.image = Image;
  Here.outer = gInnermost;
  gInnermost = &Here;
  // However the call ends, this boundary is gone with it.
  struct Pop {
    Boundary &of;
    ~Pop () { gInnermost = of.outer; }
  } Popper{ Here };
  if (Exited != nullptr) {
    *Exited = false;
  }
  // The signal mask is saved: the way back may start in the fault handler.
  if (sigsetjmp (Here.jump, 1) == 0) {
    const EFI_STATUS Status = Call ();
    gInnermost = Here.outer;
    return Status;
  }
  // Back from VkNativeCatch: the image's frames are gone, the platform's
  // above them were unwound by the exception on its way here.
  gInnermost = Here.outer;
  std::exception_ptr Caught = std::move (Here.caught);
  try {
    std::rethrow_exception (Caught);
  } catch (const NativeExit &Exit) {
    if (Image == nullptr || Exit.image != Image) {
      throw;
    }
    if (Exited != nullptr) {
      *Exited = true;
    }
    return Exit.status;
  }
}

}  // namespace

EFI_STATUS CallNativeEntry (Boot &Bt, EFI_HANDLE ImageHandle, uint64_t EntryPoint, bool *Exited)
{
  using Entry = EFI_STATUS EFIAPI (EFI_HANDLE, EFI_SYSTEM_TABLE *);
  auto *Call = reinterpret_cast<Entry *>(EntryPoint);
  EFI_SYSTEM_TABLE *Table = Bt.SystemTable ();
  return WithBoundary (ImageHandle, [&]() { return Call (ImageHandle, Table); }, Exited);
}

bool IsNativeCode (const void *Function)
{
  const auto Address = reinterpret_cast<uint64_t>(Function);
  for (const auto &[First, End] : gNativeRanges) {
    if (Address >= First && Address < End) {
      return true;
    }
  }
  return false;
}

void CallNativeNotify (EFI_EVENT_NOTIFY Notify, EFI_EVENT Event, VOID *Context)
{
  (void)WithBoundary (nullptr, [&]() {
    Notify (Event, Context);
    return EFI_SUCCESS;
  }, nullptr);
}

EFI_HANDLE RunningNativeImage ()
{
  for (const Boundary *B = gInnermost; B != nullptr; B = B->outer) {
    if (B->image != nullptr) {
      return B->image;
    }
  }
  return nullptr;
}

void ExitNativeImage (EFI_HANDLE ImageHandle, EFI_STATUS Status)
{
  throw NativeExit{ ImageHandle, Status };
}

}  // namespace vk::platform

using vk::platform::gInnermost;

extern "C" _Unwind_Reason_Code VkNativePersonality (int Version, _Unwind_Action Actions, _Unwind_Exception_Class,
                                                    _Unwind_Exception *Exception, _Unwind_Context *Context)
{
  if (Version != 1) {
    return _URC_FATAL_PHASE1_ERROR;
  }
  if ((Actions & _UA_SEARCH_PHASE) != 0) {
    return _URC_HANDLER_FOUND;
  }
  if ((Actions & _UA_HANDLER_FRAME) != 0) {
    _Unwind_SetGR (Context, __builtin_eh_return_data_regno (0), reinterpret_cast<_Unwind_Word>(Exception));
    _Unwind_SetIP (Context, reinterpret_cast<_Unwind_Ptr>(&VkNativeLandingPad));
    return _URC_INSTALL_CONTEXT;
  }
  return _URC_CONTINUE_UNWIND;
}

extern "C" void VkNativeCatch (void *Exception)
{
  abi::__cxa_begin_catch (Exception);
  vk::platform::Boundary *Innermost = gInnermost;
  if (Innermost != nullptr) {
    Innermost->caught = std::current_exception ();
  }
  abi::__cxa_end_catch ();
  if (Innermost == nullptr) {
    std::fputs ("vkflash platform: an exception left an image's code with no call of it running\n", stderr);
    std::abort ();
  }
  siglongjmp (Innermost->jump, 1);
}

// Entered by the unwinder in the image's frame, with the image's stack and
// the exception in RAX: aligns the stack for a call and hands over.
asm (R"(
  .text
  .p2align 4
  .globl VkNativeLandingPad
  .hidden VkNativeLandingPad
  .type VkNativeLandingPad, @function
VkNativeLandingPad:
  mov %rax, %rdi
  and $-16, %rsp
  call VkNativeCatch@PLT
  ud2
  .size VkNativeLandingPad, .-VkNativeLandingPad
)");
