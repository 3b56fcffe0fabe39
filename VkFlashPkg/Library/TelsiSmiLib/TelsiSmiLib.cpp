/** @file
  The software-SMI port write of a TELSI call.
**/
extern "C" {
#include <Library/TelsiSmiLib.h>
}

//
// RAX and RDX come from slots 1 and 4; RCX and R8 carry the block's address
// to the SMM side. Every register touched is restored before returning.
//
extern "C" VOID
EFIAPI
RaiseTelsiSmi (
  IN UINT64  *Block
  )
{
  __asm__ __volatile__ (
    "push %%rax\n\t"
    "push %%rbx\n\t"
    "push %%rcx\n\t"
    "push %%rdx\n\t"
    "push %%rsi\n\t"
    "push %%rdi\n\t"
    "push %%r8\n\t"
    "mov  %0, %%rcx\n\t"
    "mov  %0, %%r8\n\t"
    "mov  8(%%rcx), %%rax\n\t"
    "mov  32(%%rcx), %%rdx\n\t"
    "outb %%al, %%dx\n\t"
    "pop  %%r8\n\t"
    "pop  %%rdi\n\t"
    "pop  %%rsi\n\t"
    "pop  %%rdx\n\t"
    "pop  %%rcx\n\t"
    "pop  %%rbx\n\t"
    "pop  %%rax\n\t"
    :
    : "r" (Block)
    : "memory"
    );
}
