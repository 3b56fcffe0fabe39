/*
 * Acts out a firmware flash tool against a running boot, following the steps a FlashToolSpec
 * describes. Before each progress value simulated time passes; the value then goes through the
 * firmware's UpdateProgress protocol if it is there, and the screen is captured. Resets follow the
 * first report, while the lock box and the version text are changed after the last one. Events go
 * into the record's flash_tool list in the order the steps run.
 */
#include "FlashTool.h"

#include <cstdio>

#include "Display.h"
#include "FlashPart.h"
#include "LockBox.h"
#include "core/Boot.h"

extern "C" {
#include <Guid/SecureFlashInfo.h>
}

extern "C" {
#include <Protocol/UpdateProgress.h>
}

namespace vk::platform {

// Takes the first handle that carries the protocol. The caller asks again before each report, so
// an interface installed or removed during the run is noticed.
UpdateProgressInterface *FindUpdateProgress (Boot &Bt)
{
  const auto Handles = Bt.protocols.HandlesWith (&gUpdateProgressProtocolGuid);
  if (Handles.empty ()) {
    return nullptr;
  }
  void *Interface = nullptr;
  Bt.protocols.Get (Handles.front (), gUpdateProgressProtocolGuid, &Interface);
  return static_cast<UpdateProgressInterface *>(Interface);
}

EFI_STATUS RunFlashToolBehaviour (Boot &Bt, const FlashToolSpec &Desc)
{
  nlohmann::json &Events = Bt.record.List ("flash_tool");
  // Reports counts the values already sent, so a powerCutAfter of 0 cuts before the first. With
  // the default six values, 6 is caught by the call after the loop and 7 matches no call. The
  // event is pushed first because End ends the boot.
  auto CutIfDue = [&](size_t Reports) {
    if (Desc.powerCutAfter && *Desc.powerCutAfter == Reports) {
      Events.push_back ({ { "event", "power_cut" }, { "after_reports", Reports } });
      Bt.End (BootEnd::kPowerCut, "power lost while the flash tool ran");
    }
  };
  // The record must be in flash before the tool touches anything.
  Events.push_back ({ { "event", "start" }, { "record_in_flash", CapsuleFileRecordInFlash () } });
  for (size_t I = 0; I < Desc.progress.size (); I++) {
    CutIfDue (I);
    Bt.Advance (Desc.stepNs);
    nlohmann::json Report = { { "event", "progress" }, { "value", Desc.progress[I] } };
    if (UpdateProgressInterface *Progress = FindUpdateProgress (Bt); Progress != nullptr && Progress->UpdateProgress != nullptr) {
      Report["status"] = StatusName (Progress->UpdateProgress (Desc.progress[I]));
      // A person looks at the screen after each value.
      if (Display *Screen = Display::Of (Bt); Screen != nullptr) {
        char Label[32];
        std::snprintf (Label, sizeof (Label), "progress-%03llu", static_cast<unsigned long long>(Desc.progress[I]));
        Screen->Capture (Bt, Label);
      }
    } else {
      Report["status"] = nullptr;
    }
    Events.push_back (Report);
    // An empty progress list never gets here, so the block after the loop makes the reset calls
    // instead.
    if (I == 0) {
      for (unsigned R = 0; R < Desc.resetCalls; R++) {
        Events.push_back ({ { "event", "reset_system" } });
        Bt.SystemTable ()->RuntimeServices->ResetSystem (EfiResetCold, EFI_SUCCESS, 0, nullptr);
      }
    }
  }
  CutIfDue (Desc.progress.size ());
  if (Desc.progress.empty ()) {
    for (unsigned R = 0; R < Desc.resetCalls; R++) {
      Events.push_back ({ { "event", "reset_system" } });
      Bt.SystemTable ()->RuntimeServices->ResetSystem (EfiResetCold, EFI_SUCCESS, 0, nullptr);
    }
  }
  if (Desc.actionByte) {
    // SMM code acting for the tool rewrites the post-update action byte.
    // Only a box the run saved is rewritten; the tool cannot create one.
    const bool Stored = LockBoxContents (gSecureFlashInfoGuid).has_value ();
    if (Stored) {
      SetLockBoxContents (gSecureFlashInfoGuid, Bytes{ *Desc.actionByte });
    }
    Events.push_back ({ { "event", "action_byte" }, { "value", *Desc.actionByte }, { "stored", Stored } });
  }
  if (Desc.biosVersion) {
    // The version text at offset 14 of the part's BVDT region, NUL-terminated.
    Bytes Text (Desc.biosVersion->begin (), Desc.biosVersion->end ());
    // The zero marks where the text ends for a reader of the region: "1.2" is written as four
    // bytes.
    Text.push_back (0);
    ToolWritesFlash (Bt, kBvdtOffset + 14, Text);
    Events.push_back ({ { "event", "bios_version_written" }, { "value", *Desc.biosVersion } });
  }
  Events.push_back ({ { "event", "return" }, { "status", StatusName (Desc.status) } });
  return Desc.status;
}

}  // namespace vk::platform
