// Runs the code of a loaded X64 UEFI image on the host: its pages made
// executable, its entry called with the firmware's convention (EFIAPI is the
// Microsoft x64 convention on both sides), and a way back out of its frames
// for Exit and for an end of the boot (a power cut, a reset) that happens in
// a platform service while the image's code is on the stack.
#pragma once

#include <vkplatform/Common.h>

namespace vk::platform {

class Boot;

// Makes [Base, Base + Size) executable and lets an exception thrown by a
// platform service that the image's code called stop at the image's frames,
// until the end of the boot. Size is rounded up to whole pages.
void PrepareNativeImage (Boot &Bt, uint64_t Base, uint64_t Size);

// Calls EntryPoint (ImageHandle, system table). Returns what the entry
// returned, or the status the image handed to Exit; anything else that
// left the image's code (the end of the boot) goes on to the caller, after
// the platform's frames above the image have been unwound. *Exited tells
// which way the image ended, when given.
EFI_STATUS CallNativeEntry (Boot &Bt, EFI_HANDLE ImageHandle, uint64_t EntryPoint, bool *Exited = nullptr);

// Whether Function lies in the code of an image prepared in this boot.
bool IsNativeCode (const void *Function);

// Calls an image's notify function with the same way back as its entry: a
// boot that ends inside it unwinds the platform's frames below it too. An
// Exit inside goes on to the running image's StartImage.
void CallNativeNotify (EFI_EVENT_NOTIFY Notify, EFI_EVENT Event, VOID *Context);

// The image whose entry is running, innermost first; null when none is.
EFI_HANDLE RunningNativeImage ();

// Exit of the running image: StartImage returns Status.
[[noreturn]] void ExitNativeImage (EFI_HANDLE ImageHandle, EFI_STATUS Status);

}  // namespace vk::platform
