// The flash tool launch: the image published as a memory-mapped device path
// with a load-file protocol, pulled by the firmware's loader, run with
// ResetSystem disabled and the capsule-file record in flash.
#include "support/Flash.h"
#include <vkplatform/PeImageBuilder.h>
#include <VkFlashNames.h>

extern "C" {
#include <Protocol/DevicePath.h>
#include <Protocol/LoadFile.h>
#include <Protocol/LoadedImage.h>

#include <Protocol/UpdateProgress.h>
}

namespace vk::test {
namespace {

constexpr uint64_t kImage = 0x30000000;
// The record is read straight through this mapped flash address, so it is used only inside RunBoot
// callbacks, while the simulated machine is up.
constexpr uint64_t kArea  = kFlashWindowBase + kRecordAreaOffset;

// Places the image in memory at kImage, the address InfoFor puts in its record. The size travels
// separately, so a test can claim a length that differs from the bytes present, as the "ImageSize
// 0" case does.
MachineConfig WithImage (const Bytes &Image)
{
  MachineConfig Config;
  CapsuleSpec   C;
  C.address = kImage;
  C.data    = Image;
  // No region around it: with no update pending, the entry re-types a
  // capsule region without keeping what it held, and these tests call the
  // launch functions on the image after the entry.
  C.regionPages = 0;
  Config.capsules.push_back (C);
  return Config;
}

// The record goes straight to the launch functions and is never stored in the variable, so the
// driver's entry still sees nothing pending even though the third field says 1.
SECURE_FLASH_INFO InfoFor (uint32_t Size)
{
  return SECURE_FLASH_INFO{ Size, kImage, 1, 0 };
}

// The cast is unchecked: T must match the layout of the interface installed under Protocol.
// Interface starts as null so that callers can assert on the result before using it.
template <typename T>
T *InterfaceOn (Boot &Bt, EFI_HANDLE Handle, const EFI_GUID &Protocol)
{
  void *Interface = nullptr;
  Bt.protocols.Get (Handle, Protocol, &Interface);
  return static_cast<T *>(Interface);
}

EFI_HANDLE ToolHandleOf (Boot &Bt)
{
  return Driver (Bt, seam::mFlashToolHandle);
}

// Compares only the 16-byte GUID that marks the start of a record, not the file name stored behind
// it.
bool RecordInFlash ()
{
  return std::memcmp (reinterpret_cast<const void *>(kArea), &gCapsuleFileRecordGuid, 16) == 0;
}

TEST (FlashToolLaunch, PublishesMemoryMappedPathAndLoadFile)
{
  const Bytes Image = PeImageBuilder{}.Build ();
  Machine M{ WithImage (Image) };
  M.RunBoot ({}, [&](Boot &Bt) {
    SECURE_FLASH_INFO Info = InfoFor (static_cast<uint32_t>(Image.size ()));
    Driver (Bt, seam::PublishFlashTool) (&Info);
    EFI_HANDLE Handle = ToolHandleOf (Bt);
    ASSERT_NE (Handle, nullptr);
    const auto *Path = InterfaceOn<uint8_t> (Bt, Handle, gEfiDevicePathProtocolGuid);
    ASSERT_NE (Path, nullptr);
    Bytes Expected = { 0x01, 0x03, 0x18, 0x00, 0, 0, 0, 0 };
    for (uint64_t Value : { kImage, kImage + Image.size () - 1 }) {
      for (int B = 0; B < 8; B++) {
        Expected.push_back (static_cast<uint8_t>(Value >> (8 * B)));
      }
    }
    Expected.insert (Expected.end (), { 0x7F, 0xFF, 0x04, 0x00 });
    EXPECT_EQ (Bytes (Path, Path + 28), Expected);
    auto *LoadFile = InterfaceOn<EFI_LOAD_FILE_PROTOCOL> (Bt, Handle, gEfiLoadFileProtocolGuid);
    ASSERT_NE (LoadFile, nullptr);
    EXPECT_EQ (reinterpret_cast<void *>(LoadFile->LoadFile), reinterpret_cast<void *>(Driver (Bt, seam::FlashToolLoadFile)));
  });
}

// LoadFile as the loader calls it: with the end node that follows the
// memory-mapped node on the handle.
TEST (FlashToolLaunch, LoadFileBufferSizes)
{
  const Bytes Image = PeImageBuilder{}.Build ();
  const UINTN Length = Image.size ();
  struct Case {
    const char  *name;
    UINTN       size;
    bool        buffer;
    bool        atSource;   // Buffer is the image's own address
    EFI_STATUS  status;
    bool        copied;
  } Cases[] = {
    { "exactly the length", Length, true, false, EFI_SUCCESS, true },
    { "one byte short", Length - 1, true, false, EFI_BUFFER_TOO_SMALL, false },
    { "size 0, no buffer", 0, false, false, EFI_BUFFER_TOO_SMALL, false },
    { "more than the length", Length + 100, true, false, EFI_SUCCESS, true },
    { "buffer at the image itself", Length, false, true, EFI_SUCCESS, false },
  };
  Machine M{ WithImage (Image) };
  M.RunBoot ({}, [&](Boot &Bt) {
    SECURE_FLASH_INFO Info = InfoFor (static_cast<uint32_t>(Length));
    Driver (Bt, seam::PublishFlashTool) (&Info);
    auto *Path     = InterfaceOn<uint8_t> (Bt, ToolHandleOf (Bt), gEfiDevicePathProtocolGuid);
    auto *LoadFile = InterfaceOn<EFI_LOAD_FILE_PROTOCOL> (Bt, ToolHandleOf (Bt), gEfiLoadFileProtocolGuid);
    auto *End      = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Path + 24);
    for (const Case &C : Cases) {
      SCOPED_TRACE (C.name);
      Bytes Buffer (C.size + 1, 0xEE);
      UINTN Size = C.size;
      VOID *Target = C.atSource ? reinterpret_cast<VOID *>(kImage) : C.buffer ? Buffer.data () : nullptr;
      EXPECT_EQ (LoadFile->LoadFile (LoadFile, End, TRUE, &Size, Target), C.status);
      EXPECT_EQ (Size, Length);
      EXPECT_EQ (Buffer.size () >= Image.size () && std::equal (Image.begin (), Image.end (), Buffer.begin ()), C.copied);
      if (!C.copied && C.buffer) {
        EXPECT_EQ (Buffer[0], 0xEE);
      }
    }
    // A path whose node in front is not memory-mapped: nothing is touched.
    uint8_t Other[28] = { 0x04, 0x04, 0x18, 0x00 };
    Other[24] = 0x7F;
    Other[25] = 0xFF;
    Other[26] = 0x04;
    UINTN Size = 5;
    EXPECT_EQ (LoadFile->LoadFile (LoadFile, reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Other + 24), TRUE, &Size, nullptr), EFI_SUCCESS);
    EXPECT_EQ (Size, 5u);
  });
}

TEST (FlashToolLaunch, LoaderPullsImageThroughLoadFile)
{
  const Bytes Image = PeImageBuilder{}.Build ();
  Machine M{ WithImage (Image) };
  BootResult R = M.RunBoot ({}, [&](Boot &Bt) {
    SECURE_FLASH_INFO Info = InfoFor (static_cast<uint32_t>(Image.size ()));
    Driver (Bt, seam::PublishFlashTool) (&Info);
    EFI_HANDLE Tool = nullptr;
    ASSERT_EQ (Driver (Bt, seam::LoadFlashTool) (&Info, &Tool), EFI_SUCCESS);
    auto *Loaded = InterfaceOn<EFI_LOADED_IMAGE_PROTOCOL> (Bt, Tool, gEfiLoadedImageProtocolGuid);
    ASSERT_NE (Loaded, nullptr);
    EXPECT_EQ (Loaded->DeviceHandle, ToolHandleOf (Bt));
    EXPECT_EQ (Loaded->ParentHandle, Driver (Bt, seam::mDriverImageHandle));
    EXPECT_EQ (*reinterpret_cast<const uint8_t *>(Loaded->ImageBase), 'M');
  });
  const auto &Load = R.report["images_loaded"][0];
  EXPECT_EQ (Load["source"], "device_path");
  EXPECT_EQ (Load["status"], "EFI_SUCCESS");
  ASSERT_EQ (Load["load_file_calls"].size (), 2u);
  EXPECT_EQ (Load["load_file_calls"][0], (nlohmann::json{ { "buffer_size", 0 }, { "status", "EFI_BUFFER_TOO_SMALL" }, { "size", Image.size () } }));
  EXPECT_EQ (Load["load_file_calls"][1]["status"], "EFI_SUCCESS");
}

TEST (FlashToolLaunch, UnloadableImagesAreAccessDenied)
{
  PeImageBuilder Driver32;
  Driver32.machine = 0x014C;
  struct Case {
    const char  *name;
    Bytes       image;
    uint32_t    size;
  } Cases[] = {
    { "ImageSize 0", PeImageBuilder{}.Build (), 0 },
    { "not a PE image", Bytes (4096, 0x5A), 4096 },
    { "not an X64 image", Driver32.Build (), static_cast<uint32_t>(Driver32.Build ().size ()) },
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE (C.name);
    Machine M{ WithImage (C.image) };
    BootResult R = M.RunBoot ({}, [&](Boot &Bt) {
      SECURE_FLASH_INFO Info = InfoFor (C.size);
      Driver (Bt, seam::PublishFlashTool) (&Info);
      EFI_HANDLE Tool = nullptr;
      EXPECT_EQ (Driver (Bt, seam::LoadFlashTool) (&Info, &Tool), EFI_ACCESS_DENIED);
    });
    if (C.size == 0) {
      // Length 0: reported, nothing copied.
      EXPECT_EQ (R.report["images_loaded"][0]["load_file_calls"][0]["size"], 0);
      EXPECT_EQ (R.report["images_loaded"][0]["load_file_calls"].size (), 1u);
    }
  }
}

// A security check that defers the tool hands the image back loaded with
// EFI_SECURITY_VIOLATION: the launch reports EFI_ACCESS_DENIED and unloads
// it, so no image is left loaded at the end of the boot.
TEST (FlashToolLaunch, ImageRefusedBySecurityIsUnloaded)
{
  const Bytes Image = PeImageBuilder{}.Build ();
  MachineConfig Config = WithImage (Image);
  Config.imageSecurity = ImageSecurity::kDefer;
  Machine M{ Config };
  BootResult R = M.RunBoot ({}, [&](Boot &Bt) {
    SECURE_FLASH_INFO Info = InfoFor (static_cast<uint32_t>(Image.size ()));
    Driver (Bt, seam::PublishFlashTool) (&Info);
    EFI_HANDLE Tool = nullptr;
    EXPECT_EQ (Driver (Bt, seam::LoadFlashTool) (&Info, &Tool), EFI_ACCESS_DENIED);
    EXPECT_EQ (Tool, nullptr);
  });
  EXPECT_EQ (R.report["images_loaded"][0]["status"], "EFI_SECURITY_VIOLATION");
  EXPECT_EQ (R.report["images_left_loaded"], nlohmann::json::array ());
  EXPECT_EQ (R.report["images_unloaded"].size (), 1u);
}

// What a run that returns without a reset leaves for the boot manager: no
// load-file handle naming the image, whatever way the run ended.
TEST (FlashToolLaunch, WithdrawRemovesTheBootOption)
{
  const Bytes Image = PeImageBuilder{}.Build ();
  Machine M{ WithImage (Image) };
  BootResult R = M.RunBoot ({}, [&](Boot &Bt) {
    SECURE_FLASH_INFO Info = InfoFor (static_cast<uint32_t>(Image.size ()));
    Driver (Bt, seam::PublishFlashTool) (&Info);
    EXPECT_EQ (Bt.protocols.HandlesWith (&gEfiLoadFileProtocolGuid).size (), 1u);
    Driver (Bt, seam::WithdrawFlashTool) ();
    EXPECT_TRUE (Bt.protocols.HandlesWith (&gEfiLoadFileProtocolGuid).empty ());
    EXPECT_EQ (ToolHandleOf (Bt), nullptr);
    // A second run publishes on a new handle.
    Driver (Bt, seam::PublishFlashTool) (&Info);
    EXPECT_NE (ToolHandleOf (Bt), nullptr);
    Driver (Bt, seam::WithdrawFlashTool) ();
  });
  EXPECT_EQ (R.report["load_file_handles"], nlohmann::json::array ());
}

// Filled by RecordProgress, a plain function pointer that cannot capture a test's locals. It
// outlives each machine, so it has to be cleared before every case.
std::vector<UINTN> gProgress;

EFI_STATUS EFIAPI RecordProgress (UINTN Completion)
{
  gProgress.push_back (Completion);
  return EFI_SUCCESS;
}

struct ProgressInterface {
  EFI_STATUS (EFIAPI *UpdateProgress)(UINTN);
  EFI_GUID    Signature;
};

// Publish, load and run as the update run does; the tool's status.
EFI_STATUS Launch (Boot &Bt, uint32_t Size)
{
  SECURE_FLASH_INFO Info = InfoFor (Size);
  Driver (Bt, seam::PublishFlashTool) (&Info);
  EFI_HANDLE Tool = nullptr;
  EXPECT_EQ (Driver (Bt, seam::LoadFlashTool) (&Info, &Tool), EFI_SUCCESS);
  return Driver (Bt, seam::RunFlashTool) (Tool);
}

TEST (FlashToolLaunch, RunDisablesResetAndKeepsRecordWhileTheToolRuns)
{
  const Bytes Image = PeImageBuilder{}.Build ();
  struct Case {
    const char  *name;
    EFI_STATUS  toolStatus;
  } Cases[] = { { "tool succeeds", EFI_SUCCESS }, { "tool fails", EFI_DEVICE_ERROR } };
  for (const Case &C : Cases) {
    SCOPED_TRACE (C.name);
    MachineConfig Config   = WithImage (Image);
    Config.flashTool.resetCalls = 2;
    Config.flashTool.status     = C.toolStatus;
    Machine M{ Config };
    M.variables.Put (gCapsuleFileNameVariableGuid, vk::names::kCapsuleFileName, 7, Bytes{ 'f', 'w' });
    gProgress.clear ();
    BootResult R = M.RunBoot ({}, [&](Boot &Bt) {
      static ProgressInterface Progress{ RecordProgress, {} };
      EFI_HANDLE Handle = nullptr;
      Bt.protocols.Install (&Handle, gUpdateProgressProtocolGuid, &Progress);
      auto *Original = Bt.RuntimeServices ()->ResetSystem;
      EXPECT_EQ (Launch (Bt, static_cast<uint32_t>(Image.size ())), C.toolStatus);
      EXPECT_EQ (Bt.RuntimeServices ()->ResetSystem, Original);
      EXPECT_EQ (reinterpret_cast<void *>(Driver (Bt, seam::mSavedResetSystem)), reinterpret_cast<void *>(Original));
      EXPECT_FALSE (RecordInFlash ());
    });
    EXPECT_EQ (R.report["ended_by"], "returned");
    EXPECT_FALSE (R.report.contains ("reset_calls"));   // the tool's resets never reached the platform
    EXPECT_EQ (gProgress, (std::vector<UINTN>{ 0, 25, 50, 75, 100, 100 }));
    // Record written before the tool started, erased after it returned.
    const auto &Ops = R.report["flash_ops"];
    ASSERT_EQ (Ops.size (), 4u);
    EXPECT_EQ (Ops[3]["op"], "erase");
    const uint64_t Start = Ops[2]["at_ns"], End = Ops[3]["at_ns"];
    EXPECT_GE (End - Start, 6 * Config.flashTool.stepNs);
  }
}

// The power goes while the tool flashes: the record stays in flash, and the
// next boot of the machine finds it there.
TEST (FlashToolLaunch, PowerCutLeavesTheRecordForTheNextBoot)
{
  const Bytes Image = PeImageBuilder{}.Build ();
  MachineConfig Config = WithImage (Image);
  Config.flashTool.powerCutAfter = 2;
  Machine M{ Config };
  M.variables.Put (gCapsuleFileNameVariableGuid, vk::names::kCapsuleFileName, 7, Bytes{ 'c', 'a', 'p' });
  BootResult Cut = M.RunBoot ({}, [&](Boot &Bt) {
    Launch (Bt, static_cast<uint32_t>(Image.size ()));
    // Reached only if Launch comes back; the power cut has to end the boot from inside it.
    ADD_FAILURE () << "the tool returned";
  });
  EXPECT_EQ (Cut.report["ended_by"], BootEndName (BootEnd::kPowerCut));
  ASSERT_EQ (Cut.report["flash_ops"].size (), 3u);   // erase, marker, name; no clear

  bool Seen = false;
  // Boots the same Machine again, so flash contents carry over from the boot that was cut short.
  BootResult Next = M.RunBoot ({}, [&](Boot &) { Seen = RecordInFlash (); });
  EXPECT_TRUE (Seen);
  // 40 hex digits are 20 bytes: the 16-byte GUID, one zero byte, then 63 61 70, the "cap" stored
  // in the file name variable.
  EXPECT_EQ (Next.report["record_area"].get<std::string> ().substr (0, 40),
             ToHex (&gCapsuleFileRecordGuid, 16) + "00636170");
  // With no update pending, this boot neither erases nor rewrites the record it finds.
  EXPECT_TRUE (Next.report["flash_ops"].empty ());
}

TEST (FlashToolLaunch, NullResetSystemDoesNothing)
{
  Machine M{ MachineConfig{} };
  BootResult R = M.RunBoot ({}, [&](Boot &Bt) {
    Driver (Bt, seam::NullResetSystem) (EfiResetShutdown, EFI_SUCCESS, 0, nullptr);
  });
  EXPECT_EQ (R.report["ended_by"], "returned");
}

}  // namespace
}  // namespace vk::test
