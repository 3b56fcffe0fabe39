// Events, the TPL and timers on the virtual clock. Notification functions run
// when the TPL drops below theirs; timers fire by the virtual clock at every
// platform call, the way an interrupt lands between two instructions.
#pragma once

#include <list>
#include <vector>

#include <vkplatform/Common.h>

namespace vk::platform {

// Virtual time in nanoseconds. Stall, MicroSecondDelay and reads of the
// time-stamp counter advance it; nothing waits for real.
class Clock {
public:
  // A laptop processor's rate, not the clock's: time counted in ticks shows.
  static constexpr uint64_t kTscHz = 3000000000;
  uint64_t Now () const { return mNow; }
  void Advance (uint64_t Ns) { mNow += Ns; }

private:
  uint64_t mNow = 0;
};

struct EventRecord {
  uint32_t          type;
  EFI_TPL           tpl;
  EFI_EVENT_NOTIFY  notify;
  void              *context;
  bool              hasGroup;
  EFI_GUID          group;
  bool              signaled = false;
  bool              queued = false;
  EFI_TIMER_DELAY   timerType = TimerCancel;
  uint64_t          due = 0;     // virtual ns
  uint64_t          period = 0;  // virtual ns
};

class Events {
public:
  explicit Events (Clock &C) : mClock (C) {}

  EFI_STATUS Create (uint32_t Type, EFI_TPL Tpl, EFI_EVENT_NOTIFY Notify, void *Context, const EFI_GUID *Group, EFI_EVENT *Event);
  EFI_STATUS Close (EFI_EVENT Event);
  EFI_STATUS Signal (EFI_EVENT Event);
  EFI_STATUS Check (EFI_EVENT Event);
  EFI_STATUS SetTimer (EFI_EVENT Event, EFI_TIMER_DELAY Type, uint64_t TriggerTime100ns);
  bool IsEvent (EFI_EVENT Event) const;
  void SignalGroup (const EFI_GUID &Group);

  EFI_TPL Tpl () const { return mTpl; }
  EFI_TPL Raise (EFI_TPL NewTpl);
  void Restore (EFI_TPL OldTpl);

  // Fires the timers that are due and runs every notification above the
  // current TPL. Called on entry to every platform service.
  void Poll ();
  // The earliest due time of an armed timer, or UINT64_MAX.
  uint64_t NextDue () const;
  size_t LiveCount () const { return mEvents.size (); }
  size_t ArmedTimers () const;
  void Clear ();

private:
  EventRecord *Find (EFI_EVENT Event);
  void SignalOne (EventRecord &Record);
  void Dispatch (EFI_TPL Above);

  Clock &mClock;
  std::list<EventRecord> mEvents;
  std::vector<EventRecord *> mQueue;  // notifications waiting for the TPL to drop
  EFI_TPL mTpl = TPL_APPLICATION;
  bool mInPoll = false;
};

}  // namespace vk::platform
