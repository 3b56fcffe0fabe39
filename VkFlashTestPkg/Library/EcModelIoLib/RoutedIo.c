/** @file
  The IoLib interface: byte accesses to the EC's ports go to the EC model,
  everything else to the hardware. The compound operations are built on the
  single accesses, so they route the same way.
**/
#include <Library/BaseLib.h>
#include <Library/IoLib.h>
#include "EcModel.h"

// The ownership check comes first, so a port the model claims never reaches the hardware. Reads
// can have effects there: once a cold reboot command was accepted, reading status port 0x204 makes
// the model write the chipset's reset register.
UINT8
EFIAPI
IoRead8 (
  IN UINTN  Port
  )
{
  return EcModelOwnsPort (Port) ? EcModelRead (Port) : HardwareIn8 (Port);
}

// Returns the value it was given, not one read back, so a caller can't learn from it what the port
// now holds.
UINT8
EFIAPI
IoWrite8 (
  IN UINTN  Port,
  IN UINT8  Value
  )
{
  if (EcModelOwnsPort (Port)) {
    // The model works inside this call. Writing 0xDA to port 0x204 runs the host command to its
    // end, so the request must already lie in the window at 0x800, and the reply has replaced it
    // there by the time the call returns.
    EcModelWrite (Port, Value);
  } else {
    HardwareOut8 (Port, Value);
  }

  return Value;
}

// Wider accesses to the EC's ports are taken byte by byte, low byte first,
// as the LPC bus splits them.
UINT16
EFIAPI
IoRead16 (
  IN UINTN  Port
  )
{

  // Only the first port decides the route; both bytes then come from the same side.
  if (EcModelOwnsPort (Port)) {
    // The byte at the lower port becomes the low half. After a command, a read at 0x802 joins the
    // bytes at 0x802 and 0x803 into the reply's 16-bit result: 0x03 and 0x00 give 0x0003.
    return (UINT16)(EcModelRead (Port) | (EcModelRead (Port + 1) << 8));
  }

  return HardwareIn16 (Port);
}

// Counterpart of IoRead16, with the same choice of route by the first port and the same byte
// order.
UINT16
EFIAPI
IoWrite16 (
  IN UINTN   Port,
  IN UINT16  Value
  )
{

  if (EcModelOwnsPort (Port)) {
    // Two separate model writes, low byte first: 0x1234 at 0x800 leaves 0x34 at 0x800 and 0x12 at
    // 0x801. The order counts where a write acts at once, as on the status port.
    EcModelWrite (Port, (UINT8)Value);
    EcModelWrite (Port + 1, (UINT8)(Value >> 8));
  } else {
    HardwareOut16 (Port, Value);
  }

  return Value;
}

// Builds an owned access from two 16-bit reads, so the layout stays little-endian: bytes 0x44,
// 0x33, 0x22, 0x11 at rising ports give 0x11223344.
UINT32
EFIAPI
IoRead32 (
  IN UINTN  Port
  )
{

  if (EcModelOwnsPort (Port)) {
    // Each half goes through IoRead16 and is routed again by its own port. At 0x9FE the low half
    // comes from the model's window, while the high half at 0xA00, which the model does not own,
    // comes from the hardware. The casts to UINT32 come before the shift because a UINT16 would be
    // promoted to a signed int, which a high half of 0x8000 or more would overflow.
    return (UINT32)IoRead16 (Port) | ((UINT32)IoRead16 (Port + 2) << 16);
  }

  return HardwareIn32 (Port);
}

// Counterpart of IoRead32; a port the model does not own gets one 32-bit access, not two halves.
UINT32
EFIAPI
IoWrite32 (
  IN UINTN   Port,
  IN UINT32  Value
  )
{

  if (EcModelOwnsPort (Port)) {
    // The low half goes out first, so 0x11223344 at 0x800 is stored as 0x44, 0x33, 0x22, 0x11. As
    // with the read, the upper half is routed by its own port.
    IoWrite16 (Port, (UINT16)Value);
    IoWrite16 (Port + 2, (UINT16)(Value >> 16));
  } else {
    HardwareOut32 (Port, Value);
  }

  return Value;
}

// Touches neither the model nor the hardware and gives 0 for every port, so a 0 from here says
// nothing about the port.
UINT64
EFIAPI
IoRead64 (
  IN UINTN  Port
  )
{
  // No 64-bit port access exists on x86.

  return 0;
}

// Drops the value and returns 0, where the narrower writes return the value they were given.
UINT64
EFIAPI
IoWrite64 (
  IN UINTN   Port,
  IN UINT64  Value
  )
{

  return 0;
}

// Makes the read and write FIFO functions of one width. The port stays the same while the buffer
// moves on, and Count is in elements, not bytes: IoReadFifo16 with a Count of 3 fills 6 bytes. A
// Count of 0 transfers nothing. Each element goes through the single access of that width, so the
// route is chosen anew for every element, and on a port the model owns a 16-bit element is split
// into two bytes at neighbouring ports.
#define VK_FIFO(Bits)                                                                           \
  VOID EFIAPI IoReadFifo##Bits (IN UINTN Port, IN UINTN Count, OUT VOID *Buffer)                \
  {                                                                                             \
    UINT##Bits  *Out = (UINT##Bits *)Buffer;                                                    \
    while (Count-- > 0) {                                                                       \
      *Out++ = IoRead##Bits (Port);                                                             \
    }                                                                                           \
  }                                                                                             \
  VOID EFIAPI IoWriteFifo##Bits (IN UINTN Port, IN UINTN Count, IN VOID *Buffer)                \
  {                                                                                             \
    CONST UINT##Bits  *In = (CONST UINT##Bits *)Buffer;                                         \
    while (Count-- > 0) {                                                                       \
      IoWrite##Bits (Port, *In++);                                                              \
    }                                                                                           \
  }

// Each line defines one read and one write function. There is no 64-bit pair; the 64-bit port
// functions above move no data.
VK_FIFO (8)
VK_FIFO (16)
VK_FIFO (32)

#define VK_MMIO(Bits)                                                                           \
  UINT##Bits EFIAPI MmioRead##Bits (IN UINTN Address)                                           \
  {                                                                                             \
    UINT##Bits  Value;                                                                          \
    MemoryFence ();                                                                             \
    Value = *(volatile UINT##Bits *)Address;                                                    \
    MemoryFence ();                                                                             \
    return Value;                                                                               \
  }                                                                                             \
  UINT##Bits EFIAPI MmioWrite##Bits (IN UINTN Address, IN UINT##Bits Value)                     \
  {                                                                                             \
    MemoryFence ();                                                                             \
    *(volatile UINT##Bits *)Address = Value;                                                    \
    MemoryFence ();                                                                             \
    return Value;                                                                               \
  }

VK_MMIO (8)
VK_MMIO (16)
VK_MMIO (32)
VK_MMIO (64)

// Read-modify-write and bit-field forms of one access kind (Io or Mmio) at
// one width.
#define VK_COMPOUND(Kind, Bits)                                                                                   \
  UINT##Bits EFIAPI Kind##Or##Bits (IN UINTN A, IN UINT##Bits Or)                                                 \
  { return Kind##Write##Bits (A, (UINT##Bits)(Kind##Read##Bits (A) | Or)); }                                      \
  UINT##Bits EFIAPI Kind##And##Bits (IN UINTN A, IN UINT##Bits And)                                               \
  { return Kind##Write##Bits (A, (UINT##Bits)(Kind##Read##Bits (A) & And)); }                                     \
  UINT##Bits EFIAPI Kind##AndThenOr##Bits (IN UINTN A, IN UINT##Bits And, IN UINT##Bits Or)                       \
  { return Kind##Write##Bits (A, (UINT##Bits)((Kind##Read##Bits (A) & And) | Or)); }                              \
  UINT##Bits EFIAPI Kind##BitFieldRead##Bits (IN UINTN A, IN UINTN S, IN UINTN E)                                 \
  { return BitFieldRead##Bits (Kind##Read##Bits (A), S, E); }                                                     \
  UINT##Bits EFIAPI Kind##BitFieldWrite##Bits (IN UINTN A, IN UINTN S, IN UINTN E, IN UINT##Bits V)               \
  { return Kind##Write##Bits (A, BitFieldWrite##Bits (Kind##Read##Bits (A), S, E, V)); }                          \
  UINT##Bits EFIAPI Kind##BitFieldOr##Bits (IN UINTN A, IN UINTN S, IN UINTN E, IN UINT##Bits Or)                 \
  { return Kind##Write##Bits (A, BitFieldOr##Bits (Kind##Read##Bits (A), S, E, Or)); }                            \
  UINT##Bits EFIAPI Kind##BitFieldAnd##Bits (IN UINTN A, IN UINTN S, IN UINTN E, IN UINT##Bits And)               \
  { return Kind##Write##Bits (A, BitFieldAnd##Bits (Kind##Read##Bits (A), S, E, And)); }                          \
  UINT##Bits EFIAPI Kind##BitFieldAndThenOr##Bits (IN UINTN A, IN UINTN S, IN UINTN E, IN UINT##Bits And, IN UINT##Bits Or) \
  { return Kind##Write##Bits (A, BitFieldAndThenOr##Bits (Kind##Read##Bits (A), S, E, And, Or)); }

VK_COMPOUND (Io, 8)
VK_COMPOUND (Io, 16)
VK_COMPOUND (Io, 32)
VK_COMPOUND (Mmio, 8)
VK_COMPOUND (Mmio, 16)
VK_COMPOUND (Mmio, 32)
VK_COMPOUND (Mmio, 64)

#define VK_MMIO_BUFFER(Name, Bits)                                                                              \
  UINT##Bits * EFIAPI MmioReadBuffer##Name (IN UINTN Start, IN UINTN Length, OUT UINT##Bits *Buffer)            \
  {                                                                                                             \
    UINT##Bits  *Out = Buffer;                                                                                  \
    for ( ; Length >= sizeof (UINT##Bits); Length -= sizeof (UINT##Bits), Start += sizeof (UINT##Bits)) {       \
      *Out++ = MmioRead##Bits (Start);                                                                          \
    }                                                                                                           \
    return Buffer;                                                                                              \
  }                                                                                                             \
  UINT##Bits * EFIAPI MmioWriteBuffer##Name (IN UINTN Start, IN UINTN Length, IN CONST UINT##Bits *Buffer)      \
  {                                                                                                             \
    UINT##Bits        *First = (UINT##Bits *)Start;                                                             \
    CONST UINT##Bits  *In    = Buffer;                                                                          \
    for ( ; Length >= sizeof (UINT##Bits); Length -= sizeof (UINT##Bits), Start += sizeof (UINT##Bits)) {       \
      MmioWrite##Bits (Start, *In++);                                                                           \
    }                                                                                                           \
    return First;                                                                                               \
  }

VK_MMIO_BUFFER (8, 8)
VK_MMIO_BUFFER (16, 16)
VK_MMIO_BUFFER (32, 32)
VK_MMIO_BUFFER (64, 64)
