/** @file
  The owner of an event whose use outlives the call that creates it (timers,
  notifications kept for the life of the module).
**/
#pragma once

#include <Cxx/Edk2.h>

extern "C" {
#include <Library/UefiBootServicesTableLib.h>
}

namespace vk {

//
// Such events live in globals, and a freestanding image runs no destructors
// of globals: the owner is trivially destructible, and Close() ends the event
// where its use ends. It has the layout of one EFI_EVENT, so a record that
// holds one keeps its layout.
//
class EventOwner {
public:
  constexpr EventOwner () noexcept = default;

  EFI_EVENT Get () const noexcept { return mEvent; }
  explicit operator bool () const noexcept { return mEvent != nullptr; }

  // The owner holds the event only when the call succeeds.
  [[nodiscard]] EFI_STATUS Create (UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY Notify, VOID *Context) noexcept
  {
    const EFI_STATUS Status = gBS->CreateEvent (Type, NotifyTpl, Notify, Context, &mEvent);
    if (EFI_ERROR (Status)) {
      mEvent = nullptr;
    }
    return Status;
  }

  [[nodiscard]] EFI_STATUS CreateInGroup (UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY Notify, VOID *Context,
                                          const EFI_GUID *Group) noexcept
  {
    const EFI_STATUS Status = gBS->CreateEventEx (Type, NotifyTpl, Notify, Context, Group, &mEvent);
    if (EFI_ERROR (Status)) {
      mEvent = nullptr;
    }
    return Status;
  }

  VOID Close () noexcept
  {
    if (mEvent != nullptr) {
      (void)gBS->CloseEvent (mEvent);
      mEvent = nullptr;
    }
  }

private:
  EFI_EVENT    mEvent = nullptr;
};

static_assert (sizeof (EventOwner) == sizeof (EFI_EVENT), "an event owner is one EFI_EVENT");

}  // namespace vk
