// "SecureFlashResult", the outcome of an update run kept for the operating
// system: what each kind of run records, that the record outlives the
// shutdown that ends a complete run, and that a write of it that fails
// changes nothing else the run does.
#include "image/ImageBuild.h"
#include "scenario/SampleImage.h"
#include "scenario/Scenario.h"
#include "support/Harness.h"

extern "C" {
#include <Guid/SecureFlashResult.h>
}

namespace vk::test {
namespace {

using nlohmann::json;

constexpr const char *kResultGuid = "F7EEDD61-48C4-4D00-8A6F-355CEE1C0C11";

// A pending update with the sample image on the ESP and good power; Machine
// replaces parts of it.
json Update (json Machine = json::object ())
{
  json M = { { "secure_flash_info", { { "update_pending", 1 } } },
             { "file_systems", json::array ({ { { "files", json::array ({ { { "path", vk::names::kImagePathUtf8 }, { "sample_image", json::object () } } }) } } }) },
             { "flash_tool", { { "progress", json::array ({ 0, 50, 100 }) }, { "step_ms", 100 } } } };
  for (auto &[Key, Value] : Machine.items ()) {
    M[Key] = Value;
  }
  return { { "name", "record" }, { "machine", M }, { "boots", json::array ({ { { "steps", json::array ({ { { "trigger", "update2" } } }) } } }) } };
}

struct Ran {
  std::vector<json>                  boots;
  std::optional<SECURE_FLASH_RESULT> record;   // at the end, as the next boot finds it
  size_t                             recordSize = 0;
  uint32_t                           attributes = 0;
};

Ran RunBoots (const json &Document)
{
  const Scenario S = ParseScenario (Document);
  Machine M (S.machine);
  for (const auto &[Vendor, Name, Attributes, Data] : S.variables) {
    M.variables.Put (Vendor, Name, Attributes, Data);
  }
  Ran R;
  for (const BootPlan &Plan : S.boots) {
    R.boots.push_back (M.RunBoot (Plan).report);
  }
  M.variables.DropVolatile ();
  if (const Variable *V = M.variables.Find (gSecureFlashResultGuid, vk::names::kSecureFlashResult)) {
    R.recordSize = V->data.size ();
    R.attributes = V->attributes;
    if (V->data.size () == sizeof (SECURE_FLASH_RESULT)) {
      SECURE_FLASH_RESULT Record;
      std::memcpy (&Record, V->data.data (), sizeof (Record));
      R.record = Record;
    }
  }
  return R;
}

std::string Text (const CHAR16 (&Chars)[SECURE_FLASH_RESULT_VERSION_CHARS])
{
  std::string Out;
  for (CHAR16 C : Chars) {
    if (C == 0) {
      break;
    }
    Out.push_back (static_cast<char>(C));
  }
  return Out;
}

size_t RecordWrites (const json &Boot)
{
  return CountWhere (Boot, "variable_calls", "name", vk::names::kSecureFlashResultUtf8);
}

TEST (RunRecord, EachKindOfRunRecordsItsOutcome)
{
  const Bytes Image     = BuildSampleImage (SampleImageSpec{});
  const Bytes Container = vk::image::CompressImage (Image, 0x20000);
  struct Case {
    const char  *name;
    json        machine;
    json        faults;
    const char  *endedBy;
    uint64_t    runStatus;
    uint8_t     source;
    uint8_t     toolState;
    uint64_t    toolStatus;
    uint8_t     power;
  } Cases[] = {
    { "complete, then the shutdown", {}, json::array (), "shutdown", 0, SECURE_FLASH_RESULT_SOURCE_FILE, SECURE_FLASH_RESULT_TOOL_STARTED, 0, 0 },
    { "complete, EC cold reboot", { { "flash_tool", { { "progress", json::array ({ 0, 100 }) }, { "action_byte", 2 } } } }, json::array (),
      "cold-reboot", 0, SECURE_FLASH_RESULT_SOURCE_FILE, SECURE_FLASH_RESULT_TOOL_STARTED, 0, 0 },
    { "the tool fails", { { "flash_tool", { { "progress", json::array ({ 0, 40 }) }, { "status", "EFI_DEVICE_ERROR" } } } }, json::array (),
      "reset", EFI_ABORTED, SECURE_FLASH_RESULT_SOURCE_FILE, SECURE_FLASH_RESULT_TOOL_STARTED, EFI_DEVICE_ERROR, 0 },
    { "no battery", { { "ec", { { "power_flags", 1 } } } }, json::array (), "returned", EFI_ABORTED, SECURE_FLASH_RESULT_SOURCE_NONE,
      SECURE_FLASH_RESULT_TOOL_NOT_LOADED, 0, 98 },
    { "battery low", { { "ec", { { "power_flags", 3 }, { "battery_percent", 10 } } } }, json::array (), "returned", EFI_ABORTED,
      SECURE_FLASH_RESULT_SOURCE_NONE, SECURE_FLASH_RESULT_TOOL_NOT_LOADED, 0, 99 },
    { "the loader refuses the tool", { { "image_security", "refuse" } }, json::array (), "reset", EFI_ACCESS_DENIED,
      SECURE_FLASH_RESULT_SOURCE_FILE, SECURE_FLASH_RESULT_TOOL_REFUSED, EFI_ACCESS_DENIED, 0 },
    { "the file is no flash tool, no memory image",
      { { "file_systems", json::array ({ { { "files", json::array ({ { { "path", vk::names::kImagePathUtf8 }, { "size", 4096 } } }) } } }) } },
      json::array (), "returned", EFI_ACCESS_DENIED, SECURE_FLASH_RESULT_SOURCE_NONE, SECURE_FLASH_RESULT_TOOL_NOT_LOADED, 0, 0 },
    { "no image file", { { "file_systems", json::array () } }, json::array (), "returned", ENCODE_ERROR (0x3C), SECURE_FLASH_RESULT_SOURCE_NONE,
      SECURE_FLASH_RESULT_TOOL_NOT_LOADED, 0, 0 },
    { "the compressed image in memory",
      { { "secure_flash_info", { { "update_pending", 1 }, { "image_compressed", 1 } } },
        { "file_systems", json::array ({ { { "files", json::array ({ { { "path", vk::names::kImagePathUtf8 }, { "size", 4096 } } }) } } }) },
        { "capsules", json::array ({ { { "address", "0x30000000" }, { "data", ToHex (Container.data (), Container.size ()) } } }) } },
      json::array (), "shutdown", 0, SECURE_FLASH_RESULT_SOURCE_MEMORY_COMPRESSED, SECURE_FLASH_RESULT_TOOL_STARTED, 0, 0 },
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE (C.name);
    json Doc = Update (C.machine);
    Doc["boots"][0]["faults"] = C.faults;
    // The boot after the run has nothing pending and leaves the record alone.
    Doc["boots"].push_back ({ { "steps", json::array ({ { { "trigger", "update3" } } }) } });
    const Ran R = RunBoots (Doc);
    ASSERT_EQ (R.boots[0]["ended_by"], C.endedBy);
    ASSERT_TRUE (R.record.has_value ()) << R.recordSize;
    EXPECT_EQ (R.attributes, SECURE_FLASH_RESULT_ATTRIBUTES);
    EXPECT_EQ (RecordWrites (R.boots[0]), 1u) << "one record per run";
    EXPECT_EQ (RecordWrites (R.boots[1]), 0u);
    const SECURE_FLASH_RESULT &Rec = *R.record;
    EXPECT_EQ (Rec.Version, SECURE_FLASH_RESULT_VERSION);
    EXPECT_EQ (Rec.Size, sizeof (SECURE_FLASH_RESULT));
    EXPECT_EQ (Rec.RunStatus, C.runStatus);
    EXPECT_EQ (Rec.RunStatus, std::stoull (R.boots[0]["update_status"].get<std::string> (), nullptr, 16)) << "the published status";
    EXPECT_EQ (Rec.ImageSource, C.source);
    EXPECT_EQ (Rec.ToolState, C.toolState);
    EXPECT_EQ (Rec.ToolStatus, C.toolStatus);
    EXPECT_EQ (Rec.PowerVerdict, C.power);
    EXPECT_EQ (Rec.Reserved, 0);
    // The machine's own: the flash part's BVDT text and the EC's read-only version.
    EXPECT_EQ (Text (Rec.BiosVersionBefore), "VK.01.00.0001");
    EXPECT_EQ (Text (Rec.BiosVersionAfter), "VK.01.00.0001");
    EXPECT_EQ (Text (Rec.EcVersionBefore), "VK-EC-RO-1.0.0");
    EXPECT_EQ (Text (Rec.EcVersionAfter), "VK-EC-RO-1.0.0");
  }
}

// What the versions are read from: the installed ones, before and after the
// tool when it ran (this tool writes the new BIOS version), once when the run
// ends without it.
TEST (RunRecord, VersionsAreTheInstalledOnes)
{
  const json Machine = { { "flash", { { "bios_version", "VK.07.00.0100" } } }, { "ec", { { "version_ro", "VK-EC-RO-7.1" } } },
                         { "flash_tool", { { "progress", json::array ({ 0, 100 }) }, { "bios_version", "VK.07.00.0200" } } } };
  const Ran Updated = RunBoots (Update (Machine));
  ASSERT_TRUE (Updated.record.has_value ());
  EXPECT_EQ (Text (Updated.record->BiosVersionBefore), "VK.07.00.0100");
  EXPECT_EQ (Text (Updated.record->BiosVersionAfter), "VK.07.00.0200");
  EXPECT_EQ (Text (Updated.record->EcVersionBefore), "VK-EC-RO-7.1");
  EXPECT_EQ (Text (Updated.record->EcVersionAfter), "VK-EC-RO-7.1");

  json Refused = Machine;
  Refused["ec"]["power_flags"] = 1;
  const Ran NoTool = RunBoots (Update (Refused));
  ASSERT_TRUE (NoTool.record.has_value ());
  EXPECT_EQ (NoTool.record->ToolState, SECURE_FLASH_RESULT_TOOL_NOT_LOADED);
  EXPECT_EQ (Text (NoTool.record->BiosVersionBefore), "VK.07.00.0100");
  EXPECT_EQ (Text (NoTool.record->BiosVersionAfter), "VK.07.00.0100");
}

// Nothing pending, or a second run in the same boot that finds the request
// gone: no run took a request, and the record of an earlier boot stays.
TEST (RunRecord, NoRequestNoRecord)
{
  json Doc = Update ();
  Doc["machine"]["flash_tool"]["action_byte"] = 0;
  // After SMM ready-to-lock, where a run that loaded the tool returns.
  Doc["boots"][0]["steps"] = json::array ({ { { "ready_to_lock", true } }, { { "trigger", "update2" } }, { { "trigger", "update1" } } });
  Doc["boots"].push_back ({ { "steps", json::array ({ { { "trigger", "update1" } } }) } });
  const Ran R = RunBoots (Doc);
  ASSERT_EQ (R.boots[0]["ended_by"], "returned");
  EXPECT_EQ (RecordWrites (R.boots[0]), 1u);
  EXPECT_EQ (RecordWrites (R.boots[1]), 0u);
  ASSERT_TRUE (R.record.has_value ());
  EXPECT_EQ (R.record->RunStatus, 0u);
}

// The record's write fails: the run does everything else exactly as it does
// when the write succeeds (screens, variables, protocols, files, EC and flash
// traffic, the end of the boot), and the record of the earlier run stays.
TEST (RunRecord, FailedWriteChangesNothingElse)
{
  for (const json &Machine : { json::object (), json ({ { "ec", { { "power_flags", 1 } } } }),
                               json ({ { "flash_tool", { { "progress", json::array ({ 0, 40 }) }, { "status", "EFI_DEVICE_ERROR" } } } }) }) {
    SCOPED_TRACE (Machine.dump ());
    const json Clean = RunBoots (Update (Machine)).boots[0];
    json Doc = Update (Machine);
    Doc["machine"]["variables"] = json::array ({ { { "name", vk::names::kSecureFlashResultUtf8 }, { "guid", kResultGuid }, { "data", "0102" } } });
    Doc["boots"][0]["faults"] = json::array ({ { { "op", "SetVariable" }, { "guid", kResultGuid }, { "status", "EFI_OUT_OF_RESOURCES" } } });
    const Ran Failed = RunBoots (Doc);
    const json &Boot = Failed.boots[0];
    ASSERT_EQ (Boot["faults_fired"].size (), 1u) << Boot["faults_fired"].dump ();
    EXPECT_EQ (Failed.recordSize, 2u) << "the earlier record stays";
    // Where the pool put the image buffer is no part of the run.
    auto Unplaced = [](json Calls) {
      for (auto &Call : Calls) {
        Call.erase ("buffer");
      }
      return Calls;
    };
    EXPECT_EQ (Unplaced (Boot["file_calls"]), Unplaced (Clean["file_calls"]));
    for (const char *Key : { "ended_by", "update_status", "texts", "pictures", "screens", "protocol_calls", "file_systems",
                             "ec_exchanges", "flash_ops", "lock_box_calls", "images_left_loaded", "driver_memory_held", "virtual_time_ns" }) {
      EXPECT_EQ (Boot.value (Key, json ()), Clean.value (Key, json ())) << Key;
    }
    // Every variable but the record, and every variable call but its write.
    auto Without = [](const json &List) {
      json Kept = json::array ();
      for (const auto &Entry : List) {
        if (Entry.value ("name", "") != vk::names::kSecureFlashResultUtf8) {
          Kept.push_back (Entry);
        }
      }
      return Kept;
    };
    EXPECT_EQ (Without (Boot["variables"]), Without (Clean["variables"]));
    EXPECT_EQ (Without (Boot["variable_calls"]), Without (Clean["variable_calls"]));
  }
}

}  // namespace
}  // namespace vk::test
