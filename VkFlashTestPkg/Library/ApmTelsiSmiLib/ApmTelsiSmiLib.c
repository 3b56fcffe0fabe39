/** @file
  The TELSI software SMI through q35's APM control port.
**/
#include <Library/TelsiSmiLib.h>

#define Q35_APM_CONTROL_PORT  0xB2

VOID
EFIAPI
RaiseTelsiSmi (
  IN UINT64  *Block
  )
{
  __asm__ __volatile__ (
    "mov  %0, %%rcx\n\t"
    "mov  %0, %%r8\n\t"
    "mov  8(%%rcx), %%rax\n\t"
    "mov  %1, %%edx\n\t"
    "outb %%al, %%dx\n\t"
    :
    : "r" (Block), "i" (Q35_APM_CONTROL_PORT)
    : "rax", "rcx", "rdx", "r8", "memory"
    );
}
