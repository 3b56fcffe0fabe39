// The image loader and the boot manager of the virtual platform do what EDK
// II's do where the driver depends on it: Secure Boot verifies an image
// where CoreLoadImageCommon asks Security2, a denied image is never parsed, a
// deferred one comes back loaded,
// an application is unloaded when it returns, and every load-file handle
// left at the end of DXE is booted.
#include "support/Harness.h"

#include <algorithm>

#include <vkplatform/PeImageBuilder.h>

#include "SignatureDatabase.h"
#include "core/ImageLoader.h"
#include "scenario/Scenario.h"

extern "C" {
#include <Protocol/DevicePath.h>
#include <Protocol/LoadFile.h>
#include <Protocol/LoadedImage.h>
}

namespace vk::test {
namespace {

// Loads images built in memory through the boot services, with the driver's image as parent, and
// checks the statuses during the boot and the report after it. The first two tests pass the image
// as a buffer and follow its handle until it is unloaded or left behind. The boot option test
// installs a load-file protocol instead: BootTheBootOptions pulls the image through ServeImage,
// which takes it from gImage and logs each call in gCalls. Both globals must therefore be set
// before that boot starts.
EFI_HANDLE Parent (Boot &Bt)
{
  return Bt.FindModule ("SecureFlashDxe")->imageHandle;
}

EFI_STATUS LoadFromBuffer (Boot &Bt, Bytes &Image, EFI_HANDLE &Handle)
{
  // Cleared first, so a handle found after a failed load was surely set by LoadImage.
  Handle = nullptr;
  return Bt.BootServices ()->LoadImage (FALSE, Parent (Bt), nullptr, Image.data (), Image.size (), &Handle);
}

TEST (ImageLoader, DeferredImageComesBackLoadedAndIsReportedUntilUnloaded)
{
  for (bool Unload : { false, true }) {
    SCOPED_TRACE (Unload ? "unloaded" : "left loaded");
    MachineConfig Config;
    Config.imageSecurity = ImageSecurity::kDefer;
    Machine M{ Config };
    Bytes Image = PeImageBuilder{}.Build ();
    BootResult R = M.RunBoot ({}, [&](Boot &Bt) {
      EFI_HANDLE Handle = nullptr;
      ASSERT_EQ (LoadFromBuffer (Bt, Image, Handle), EFI_SECURITY_VIOLATION);
      ASSERT_NE (Handle, nullptr);
      void *Loaded = nullptr;
      EXPECT_EQ (Bt.protocols.Get (Handle, gEfiLoadedImageProtocolGuid, &Loaded), EFI_SUCCESS);
      UINTN ExitDataSize = 0;
      EXPECT_EQ (Bt.BootServices ()->StartImage (Handle, &ExitDataSize, nullptr), EFI_SECURITY_VIOLATION);
      if (Unload) {
        EXPECT_EQ (Bt.BootServices ()->UnloadImage (Handle), EFI_SUCCESS);
        EXPECT_FALSE (Bt.protocols.IsHandle (Handle));
        EXPECT_EQ (Bt.BootServices ()->UnloadImage (Handle), EFI_INVALID_PARAMETER);
      }
    });
    EXPECT_EQ (R.report["images_left_loaded"].size (), Unload ? 0u : 1u);
    if (!Unload) {
      EXPECT_EQ (R.report["images_left_loaded"][0]["load_status"], "EFI_SECURITY_VIOLATION");
    }
    EXPECT_TRUE (R.report.value ("images_started", nlohmann::json::array ()).empty ());
  }
}

// What CoreLoadImageCommon refuses before it looks at the image's bytes: a
// parent that is no loaded image, an empty buffer, and any image the security
// policy denies, which gets no handle and is never parsed (the record shows no
// PE stage), even when it is no PE image at all.
TEST (ImageLoader, RefusalsBeforeTheImageIsParsed)
{
  struct Case {
    const char     *name;
    ImageSecurity  policy;
    bool           driverParent;
    size_t         size;       // bytes of the image handed in; 0 for an empty buffer
    bool           garbage;    // the bytes are no PE image
    EFI_STATUS     expected;
  };
  const Case Cases[] = {
    { "denied image", ImageSecurity::kRefuse, true, SIZE_MAX, false, EFI_ACCESS_DENIED },
    { "denied garbage", ImageSecurity::kRefuse, true, SIZE_MAX, true, EFI_ACCESS_DENIED },
    { "deferred garbage is parsed", ImageSecurity::kDefer, true, SIZE_MAX, true, EFI_LOAD_ERROR },
    { "empty buffer", ImageSecurity::kAccept, true, 0, false, EFI_LOAD_ERROR },
    { "parent without a loaded image", ImageSecurity::kAccept, false, SIZE_MAX, false, EFI_INVALID_PARAMETER },
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE (C.name);
    MachineConfig Config;
    Config.imageSecurity = C.policy;
    Machine M{ Config };
    Bytes Image = PeImageBuilder{}.Build ();
    if (C.garbage) {
      std::fill (Image.begin (), Image.end (), 0x5A);
    }
    BootResult R = M.RunBoot ({}, [&](Boot &Bt) {
      EFI_HANDLE Handle = reinterpret_cast<EFI_HANDLE>(1);
      EFI_HANDLE ParentHandle = Parent (Bt);
      if (!C.driverParent) {
        ParentHandle = nullptr;
        ASSERT_EQ (Bt.BootServices ()->InstallProtocolInterface (&ParentHandle, &gEfiDevicePathProtocolGuid, EFI_NATIVE_INTERFACE, nullptr),
                   EFI_SUCCESS);
      }
      const UINTN Size = C.size == SIZE_MAX ? Image.size () : C.size;
      EXPECT_EQ (Bt.BootServices ()->LoadImage (FALSE, ParentHandle, nullptr, Image.data (), Size, &Handle), C.expected);
      if (C.expected == EFI_ACCESS_DENIED) {
        EXPECT_EQ (Handle, nullptr);
      }
    });
    EXPECT_EQ (R.report.value ("images_left_loaded", nlohmann::json::array ()).size (), 0u);
    for (const auto &Entry : R.report.value ("images_loaded", nlohmann::json::array ())) {
      EXPECT_EQ (Entry.contains ("pe"), C.policy == ImageSecurity::kDefer) << Entry.dump ();
    }
  }
}

// Secure Boot's verification, where CoreLoadImageCommon asks for it: only
// once the Security2 protocol is there, before the image is parsed (a refused
// image gets EFI_ACCESS_DENIED, no handle and no PE stage); an unsigned image
// by its image hash alone (dbx before db); a buffer the PE/COFF library
// cannot read refused; the machine's image_security overriding it all.
TEST (ImageLoader, SecureBootVerifiesBeforeTheImageIsParsed)
{
  PeImageBuilder Unsigned;
  Unsigned.certificateSize = 0;
  const Bytes Built = Unsigned.Build ();
  auto Load = [&](MachineConfig Config, const Bytes &Source, nlohmann::json &Entry) {
    Machine M{ Config };
    EFI_STATUS Status = EFI_NOT_STARTED;
    EFI_HANDLE Handle = nullptr;
    Bytes Image = Source;
    BootResult R = M.RunBoot ({}, [&](Boot &Bt) {
      Status = LoadFromBuffer (Bt, Image, Handle);
      if (Handle != nullptr) {
        (void)Bt.BootServices ()->UnloadImage (Handle);
      }
    });
    const nlohmann::json Loaded = R.report.value ("images_loaded", nlohmann::json::array ());
    Entry = Loaded.empty () ? nlohmann::json () : Loaded.back ();
    EXPECT_EQ (Handle == nullptr, Status == EFI_ACCESS_DENIED);
    return Status;
  };
  MachineConfig On;
  On.secureBoot = { true, std::make_shared<vk::image::SignatureDatabase> (), std::make_shared<vk::image::SignatureDatabase> () };
  nlohmann::json First;
  ASSERT_EQ (Load (On, Built, First), EFI_ACCESS_DENIED);
  const std::string HashText = First["secure_boot"].value ("image_sha256", "");
  ASSERT_EQ (HashText.size (), 64u) << First.dump ();
  Bytes Hash;
  for (size_t I = 0; I < 64; I += 2) {
    Hash.push_back (static_cast<uint8_t>(std::stoul (HashText.substr (I, 2), nullptr, 16)));
  }
  struct Case {
    const char     *name;
    ImageSecurity  policy;
    bool           secureBoot, security2, inDb, inDbx, garbage;
    bool           junkSignature;  // a certificate table that holds no PKCS#7
    EFI_STATUS     expected;
    const char     *verdict;  // the record's secure_boot verdict; nullptr: not verified
    const char     *reason;
  } Cases[] = {
    { "unsigned, hash not in db", ImageSecurity::kVerify, true, true, false, false, false, false, EFI_ACCESS_DENIED, "refused", "no signature" },
    { "unsigned, hash in db", ImageSecurity::kVerify, true, true, true, false, false, false, EFI_SUCCESS, "accepted", nullptr },
    { "hash in db and in dbx", ImageSecurity::kVerify, true, true, true, true, false, false, EFI_ACCESS_DENIED, "refused", "forbidden by dbx" },
    { "not a PE image", ImageSecurity::kVerify, true, true, true, false, true, false, EFI_ACCESS_DENIED, "refused", "not readable" },
    // The handler looks the hash up only for a signature it could read.
    { "junk signature, hash in db", ImageSecurity::kVerify, true, true, true, false, false, true, EFI_ACCESS_DENIED, "refused", "not signed by a db certificate" },
    { "no Security2 protocol yet", ImageSecurity::kVerify, true, false, false, false, false, false, EFI_SUCCESS, nullptr, nullptr },
    { "Secure Boot off", ImageSecurity::kVerify, false, true, false, false, false, false, EFI_SUCCESS, nullptr, nullptr },
    { "accept overrides", ImageSecurity::kAccept, true, true, false, false, false, false, EFI_SUCCESS, nullptr, nullptr },
    { "defer overrides", ImageSecurity::kDefer, true, true, false, false, false, false, EFI_SECURITY_VIOLATION, nullptr, nullptr },
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE (C.name);
    MachineConfig Config;
    Config.imageSecurity = C.policy;
    auto Db  = std::make_shared<vk::image::SignatureDatabase> ();
    auto Dbx = std::make_shared<vk::image::SignatureDatabase> ();
    if (C.inDb) {
      Db->hashes.push_back (Hash);
    }
    if (C.inDbx) {
      Dbx->hashes.push_back (Hash);
    }
    Config.secureBoot = { C.secureBoot, Db, Dbx };
    if (!C.security2) {
      Config.archProtocolOrder.erase (std::find (Config.archProtocolOrder.begin (), Config.archProtocolOrder.end (), "security2"));
    }
    Bytes Image = Built;
    if (C.junkSignature) {
      Image = PeImageBuilder{}.Build ();
    }
    if (C.garbage) {
      std::fill (Image.begin (), Image.end (), 0x5A);
    }
    nlohmann::json Entry;
    EXPECT_EQ (Load (Config, Image, Entry), C.expected);
    ASSERT_TRUE (Entry.is_object ());
    EXPECT_EQ (Entry.contains ("pe"), C.expected != EFI_ACCESS_DENIED) << Entry.dump ();
    if (C.verdict == nullptr) {
      EXPECT_FALSE (Entry.contains ("secure_boot")) << Entry.dump ();
      continue;
    }
    EXPECT_EQ (Entry["secure_boot"]["verdict"], C.verdict) << Entry.dump ();
    EXPECT_EQ (Entry["secure_boot"]["reason"], C.reason == nullptr ? nlohmann::json () : nlohmann::json (C.reason)) << Entry.dump ();
  }
}

TEST (ImageLoader, ApplicationIsUnloadedWhenItReturns)
{
  MachineConfig Config;
  Config.flashTool.progress = {};
  Machine M{ Config };
  Bytes Image = PeImageBuilder{}.Build ();
  BootResult R = M.RunBoot ({}, [&](Boot &Bt) {
    EFI_HANDLE Handle = nullptr;
    ASSERT_EQ (LoadFromBuffer (Bt, Image, Handle), EFI_SUCCESS);
    UINTN ExitDataSize = 0;
    EXPECT_EQ (Bt.BootServices ()->StartImage (Handle, &ExitDataSize, nullptr), EFI_SUCCESS);
    // StartImage has already unloaded the application, so its caller must not use or unload the
    // handle again.
    EXPECT_FALSE (Bt.protocols.IsHandle (Handle));
    EXPECT_EQ (Bt.BootServices ()->UnloadImage (Handle), EFI_INVALID_PARAMETER);
    // The driver has no unload function.
    EXPECT_EQ (Bt.BootServices ()->UnloadImage (Parent (Bt)), EFI_UNSUPPORTED);
  });
  // Compared with an empty array and not just tested for being empty, so the key has to be in the
  // report even when nothing was left.
  EXPECT_EQ (R.report["images_left_loaded"], nlohmann::json::array ());
  EXPECT_EQ (R.report["images_unloaded"][0]["by"], "StartImage");
}

#pragma pack(1)
// A device path is walked by adding each node's length to its address. Packing keeps the end node
// directly behind the memory node, at offset 24, where that walk looks for it.
struct MemoryPath {
  MEMMAP_DEVICE_PATH        node;
  EFI_DEVICE_PATH_PROTOCOL  end;
};
#pragma pack()

struct LoadFileCall {
  bool   bootPolicy;
  // The size as the caller passed it in, before ServeImage overwrites it.
  UINTN  size;
};
// ServeImage is a plain function and can capture nothing, so the test shares the log and the image
// with it through these globals.
std::vector<LoadFileCall> gCalls;
Bytes *gImage = nullptr;

EFI_STATUS EFIAPI ServeImage (EFI_LOAD_FILE_PROTOCOL *, EFI_DEVICE_PATH_PROTOCOL *, BOOLEAN BootPolicy, UINTN *Size, VOID *Buffer)
{
  // Logged before Size is changed; otherwise the first call would show the image's length and not
  // the 0 it came with.
  gCalls.push_back ({ BootPolicy != FALSE, *Size });
  // The usual two calls: one with too little room learns the size, the next brings a buffer that
  // large and gets the image. Buffer may be null in the first, so it is not touched here.
  if (*Size < gImage->size ()) {
    *Size = gImage->size ();
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy (Buffer, gImage->data (), gImage->size ());
  *Size = gImage->size ();
  return EFI_SUCCESS;
}

// The boot manager makes a boot option of each load-file handle with a
// device path and boots it: the image is pulled through LoadFile with the
// boot policy set and started. Handles left behind are listed in the report.
TEST (ImageLoader, BootOptionsAreTheLoadFileHandles)
{
  Machine M{ MachineConfig{} };
  Bytes Image = PeImageBuilder{}.Build ();
  gImage = &Image;
  gCalls.clear ();
  // Path and LoadFile are installed by address. They are declared outside the lambda so that they
  // outlive the boot, which still lists their handle at its end.
  MemoryPath Path{};
  Path.node.Header.Type    = HARDWARE_DEVICE_PATH;
  Path.node.Header.SubType = HW_MEMMAP_DP;
  // The length is stored as two bytes, low byte first. The node is 24 bytes long, so the high byte
  // can stay at the zero it was initialised to.
  Path.node.Header.Length[0] = sizeof (MEMMAP_DEVICE_PATH);
  Path.node.StartingAddress = reinterpret_cast<uintptr_t>(Image.data ());
  // The ending address is inclusive: 0x400 bytes at 0x1000 end at 0x13FF.
  Path.node.EndingAddress   = reinterpret_cast<uintptr_t>(Image.data ()) + Image.size () - 1;
  Path.end.Type    = END_DEVICE_PATH_TYPE;
  Path.end.SubType = END_ENTIRE_DEVICE_PATH_SUBTYPE;
  Path.end.Length[0] = 4;
  EFI_LOAD_FILE_PROTOCOL LoadFile{ ServeImage };
  BootResult R = M.RunBoot ({}, [&](Boot &Bt) {
    // A null handle asks for a new one, which then carries both protocols. The device path is
    // needed as well, since it is what makes the handle a boot option.
    EFI_HANDLE Handle = nullptr;
    ASSERT_EQ (Bt.BootServices ()->InstallMultipleProtocolInterfaces (&Handle, &gEfiDevicePathProtocolGuid, &Path,
                                                                      &gEfiLoadFileProtocolGuid, &LoadFile, nullptr), EFI_SUCCESS);
    BootTheBootOptions (Bt, Parent (Bt));
  });
  // One call for the size, with 0 passed in, and one for the data.
  ASSERT_EQ (gCalls.size (), 2u);
  EXPECT_TRUE (gCalls[0].bootPolicy);
  EXPECT_EQ (gCalls[0].size, 0u);
  ASSERT_EQ (R.report["boot_options"].size (), 1u);
  EXPECT_EQ (R.report["boot_options"][0]["load"], "EFI_SUCCESS");
  EXPECT_EQ (R.report["boot_options"][0]["start"], "EFI_SUCCESS");
  EXPECT_EQ (R.report["images_started"].size (), 1u);
  // Booting the option does not remove the protocol, so the handle is reported as left behind even
  // though its image ran.
  ASSERT_EQ (R.report["load_file_handles"].size (), 1u);
  EXPECT_NE (R.report["load_file_handles"][0]["device_path"].get<std::string> ().find ("MemoryMapped"), std::string::npos);
  // Image goes out of scope here and must not stay reachable through the global.
  gImage = nullptr;
}

// The scenario form: the machine's image check and the boot manager's step.
TEST (ImageLoader, ScenarioKeys)
{
  // The JSON library takes a brace list of string-keyed pairs for an object, so "boots" and
  // "steps" are made with json::array to be sure they become arrays.
  const nlohmann::json Doc = { { "name", "boot options" },
                               { "machine", { { "image_security", "refuse" } } },
                               { "boots", nlohmann::json::array ({ { { "steps", nlohmann::json::array ({ { { "boot_options", true } } }) } } }) } };
  const Scenario S = ParseScenario (Doc);
  EXPECT_EQ (S.machine.imageSecurity, ImageSecurity::kRefuse);
  ASSERT_EQ (S.boots.at (0).steps.size (), 1u);
  EXPECT_EQ (S.boots[0].steps[0].kind, BootStep::Kind::kBootOptions);
  nlohmann::json Bad = Doc;
  Bad["machine"]["image_security"] = "maybe";
  EXPECT_THROW (ParseScenario (Bad), std::exception);
}

}  // namespace
}  // namespace vk::test
