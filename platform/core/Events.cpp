/*
 * Keeps the events of a boot, their timers and the current TPL, and runs notification functions in
 * TPL order. Signalling, directly, by group or from a due timer, marks a record and queues its
 * notification; Dispatch later takes from the queue whatever lies above a given TPL. Event handles
 * are the addresses of records in a list, and the queue holds the same addresses, so records must
 * not move and must leave the queue before they are destroyed. Notifications can call back into
 * this class, so no loop over the event list runs one.
 */
#include "Events.h"

#include <algorithm>

#include "Boot.h"

extern "C" {
#include <Guid/EventGroup.h>
}

namespace vk::platform {

namespace {

bool ValidTpl (EFI_TPL Tpl)
{
  return Tpl == TPL_APPLICATION || Tpl == TPL_CALLBACK || Tpl == TPL_NOTIFY || Tpl == TPL_HIGH_LEVEL;
}

// Does nothing when no boot is active, since only an active boot can say what is loaded.
void RequireNotifyLoaded (const void *Notify)
{
  if (const Boot *Bt = Boot::ActiveOrNull ()) {
    Bt->RequireLoaded (Notify, "an event notification function");
  }
}

}  // namespace

// Compares addresses without reading through the handle, so a null or foreign pointer is simply
// not found.
bool Events::IsEvent (EFI_EVENT Event) const
{
  return std::any_of (mEvents.begin (), mEvents.end (), [&](const EventRecord &R) { return &R == Event; });
}

EventRecord *Events::Find (EFI_EVENT Event)
{
  return IsEvent (Event) ? static_cast<EventRecord *>(Event) : nullptr;
}

EFI_STATUS Events::Create (uint32_t Type, EFI_TPL Tpl, EFI_EVENT_NOTIFY Notify, void *Context, const EFI_GUID *Group, EFI_EVENT *Event)
{
  if (Event == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  const uint32_t Known = EVT_TIMER | EVT_RUNTIME | EVT_NOTIFY_WAIT | EVT_NOTIFY_SIGNAL
                         | EVT_SIGNAL_EXIT_BOOT_SERVICES | EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE;
  // Unknown type bits are refused before anything is stored.
  if ((Type & ~Known) != 0) {
    return EFI_INVALID_PARAMETER;
  }
  const bool NeedsNotify = (Type & (EVT_NOTIFY_WAIT | EVT_NOTIFY_SIGNAL)) != 0;
  if ((Type & EVT_NOTIFY_WAIT) != 0 && (Type & EVT_NOTIFY_SIGNAL) != 0) {
    return EFI_INVALID_PARAMETER;
  }
  // An event with a notification must run at TPL_CALLBACK or TPL_NOTIFY. Events without one skip
  // this test, so their TPL is not checked.
  if (NeedsNotify && (Notify == nullptr || !ValidTpl (Tpl) || Tpl == TPL_HIGH_LEVEL || Tpl == TPL_APPLICATION)) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_GUID GroupGuid{};
  bool HasGroup = Group != nullptr;
  if (HasGroup) {
    GroupGuid = *Group;
  } else if (Type == EVT_SIGNAL_EXIT_BOOT_SERVICES) {
    GroupGuid = gEfiEventExitBootServicesGuid;
    HasGroup  = true;
  }
  mEvents.push_back (EventRecord{ Type, Tpl, Notify, Context, HasGroup, GroupGuid });
  *Event = &mEvents.back ();
  return EFI_SUCCESS;
}

EFI_STATUS Events::Close (EFI_EVENT Event)
{
  EventRecord *Record = Find (Event);
  if (Record == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // The queue holds plain pointers, so the entry has to go before the record is freed, or Dispatch
  // would read a destroyed event.
  mQueue.erase (std::remove (mQueue.begin (), mQueue.end (), Record), mQueue.end ());
  mEvents.remove_if ([&](const EventRecord &R) { return &R == Record; });
  return EFI_SUCCESS;
}

void Events::SignalOne (EventRecord &Record)
{
  // Signalling an event that is already signaled has no effect, so repeated signals before the
  // notification runs collapse into one call.
  if (Record.signaled) {
    return;
  }
  Record.signaled = true;
  if ((Record.type & EVT_NOTIFY_SIGNAL) != 0 && !Record.queued) {
    Record.queued = true;
    mQueue.push_back (&Record);
  }
}

EFI_STATUS Events::Signal (EFI_EVENT Event)
{
  EventRecord *Record = Find (Event);
  if (Record == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // Signalling one member of a group signals every member, including this one.
  if (Record->hasGroup) {
    SignalGroup (Record->group);
  } else {
    SignalOne (*Record);
  }
  // Runs only what lies above the current TPL; the rest stays queued until Restore lowers it.
  Dispatch (mTpl);
  return EFI_SUCCESS;
}

// Only marks and queues. The notifications wait for a later Dispatch, so the list cannot change
// under this loop.
void Events::SignalGroup (const EFI_GUID &Group)
{
  for (EventRecord &Record : mEvents) {
    if (Record.hasGroup && SameGuid (Record.group, Group)) {
      SignalOne (Record);
    }
  }
}

EFI_STATUS Events::Check (EFI_EVENT Event)
{
  EventRecord *Record = Find (Event);
  if (Record == nullptr || (Record->type & EVT_NOTIFY_SIGNAL) != 0) {
    return EFI_INVALID_PARAMETER;
  }
  // The wait function gets a chance to signal the event, but only if the caller runs below the
  // event's TPL.
  if (!Record->signaled && (Record->type & EVT_NOTIFY_WAIT) != 0 && mTpl < Record->tpl) {
    RequireNotifyLoaded (reinterpret_cast<const void *>(Record->notify));
    Record->notify (Event, Record->context);
  }
  if (Record->signaled) {
    // A successful check consumes the signal, so the next one reports not ready unless the event
    // is signaled again.
    Record->signaled = false;
    return EFI_SUCCESS;
  }
  return EFI_NOT_READY;
}

EFI_STATUS Events::SetTimer (EFI_EVENT Event, EFI_TIMER_DELAY Type, uint64_t TriggerTime100ns)
{
  EventRecord *Record = Find (Event);
  if (Record == nullptr || (Record->type & EVT_TIMER) == 0 || Type > TimerRelative) {
    return EFI_INVALID_PARAMETER;
  }
  Record->timerType = Type;
  // The argument counts units of 100 ns: 10000 becomes 1000000 ns, which is 1 ms.
  const uint64_t Ns = TriggerTime100ns * 100;
  // Cancelling leaves the old due time in place; Poll and NextDue ignore it because they look at
  // the timer type first.
  if (Type == TimerCancel) {
    return EFI_SUCCESS;
  }
  Record->period = Type == TimerPeriodic ? Ns : 0;
  Record->due    = mClock.Now () + Ns;
  return EFI_SUCCESS;
}

EFI_TPL Events::Raise (EFI_TPL NewTpl)
{
  const EFI_TPL Old = mTpl;
  if (NewTpl < Old) {
    throw PlatformError ("RaiseTPL to a lower TPL");
  }
  mTpl = NewTpl;
  return Old;
}

void Events::Restore (EFI_TPL OldTpl)
{
  if (OldTpl > mTpl) {
    throw PlatformError ("RestoreTPL to a higher TPL");
  }
  // Pending work runs before the TPL drops. Going from TPL_HIGH_LEVEL to TPL_APPLICATION, a queued
  // TPL_NOTIFY function runs before a TPL_CALLBACK one. Poll comes last so that timers now due are
  // dispatched against the lowered TPL.
  Dispatch (OldTpl);
  mTpl = OldTpl;
  Poll ();
}

// Runs, highest TPL first, every queued notification above Above; each runs
// at its own TPL.
void Events::Dispatch (EFI_TPL Above)
{
  for (;;) {
    EventRecord *Best = nullptr;
    for (EventRecord *Record : mQueue) {
      // The strict comparison keeps the earliest queued among equals, so notifications of one TPL
      // run in signal order.
      if (Record->tpl > Above && (Best == nullptr || Record->tpl > Best->tpl)) {
        Best = Record;
      }
    }
    if (Best == nullptr) {
      return;
    }
    // Unqueued before the call, so the function may signal its own event again or close it.
    // Nothing reads the record after the call, and the search starts afresh because the queue may
    // have changed.
    mQueue.erase (std::remove (mQueue.begin (), mQueue.end (), Best), mQueue.end ());
    Best->queued = false;
    // A notify-signal event is reset before its function runs.
    Best->signaled = false;
    RequireNotifyLoaded (reinterpret_cast<const void *>(Best->notify));
    const EFI_TPL Saved = mTpl;
    mTpl = Best->tpl;
    Best->notify (Best, Best->context);
    mTpl = Saved;
  }
}

void Events::Poll ()
{
  if (mInPoll) {
    return;
  }
  mInPoll = true;
  const uint64_t Now = mClock.Now ();
  for (EventRecord &Record : mEvents) {
    if (Record.timerType == TimerCancel || Record.due > Now) {
      continue;
    }
    if (Record.timerType == TimerPeriodic && Record.period != 0) {
      // One tick per poll even if several periods passed, like a coalesced interrupt.
      while (Record.due <= Now) {
        // Moves past the present in whole periods: with a period of 100, due at 100 and a clock at
        // 350, the next due time is 400. The zero-period test above keeps this loop finite.
        Record.due += Record.period;
      }
    } else {
      Record.timerType = TimerCancel;
    }
    SignalOne (Record);
  }
  // Reset before dispatching, so platform calls made by a notification can poll again.
  mInPoll = false;
  Dispatch (mTpl);
}

uint64_t Events::NextDue () const
{
  uint64_t Next = UINT64_MAX;
  for (const EventRecord &Record : mEvents) {
    if (Record.timerType != TimerCancel) {
      Next = std::min (Next, Record.due);
    }
  }
  return Next;
}

size_t Events::ArmedTimers () const
{
  return std::count_if (mEvents.begin (), mEvents.end (), [](const EventRecord &R) { return R.timerType != TimerCancel; });
}

void Events::Clear ()
{
  // Drops the queued pointers along with their records; every handle given out earlier becomes
  // invalid.
  mQueue.clear ();
  mEvents.clear ();
  mTpl = TPL_APPLICATION;
}

}  // namespace vk::platform
