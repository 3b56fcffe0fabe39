/** @file
  Whether an update run takes an image, from which source, with which
  versions, and which stage refuses it: the one decision the run acts on and
  that vkflash-image inspect reports.
**/
#pragma once

#include "../include/SecureFlashDxe.h"
#include "../image/UpdateImageFile.h"

extern "C" {

///
/// The decision's record. Info goes in as the request and comes out as the
/// image to launch; the versions of what was found land in Versions.
/// FileSystem, ImageSource and Versions go in zeroed.
///
typedef struct {
  SECURE_FLASH_INFO                  Info;
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL    *FileSystem;   ///< the volume the file came from, or NULL
  EFI_STATUS                         FileStatus;    ///< the file search's own status
  BOOLEAN                            HeaderFound;   ///< the memory image, once decompressed, began with a header
  UINT8                              ImageSource;   ///< SECURE_FLASH_RESULT_SOURCE_* of the image taken
  UPDATE_VERSIONS                    Versions;
} UPDATE_IMAGE_DECISION;

///
/// The run's own steps between the versions and the image's source (the
/// screen set up, the power checked), for the run whose decision this is:
/// EFI_SUCCESS lets the decision go on, anything else ends it with that
/// status.
///
[[nodiscard]] EFI_STATUS PassRunGate (IN UPDATE_IMAGE_DECISION *Decision);

/**
  Looks for the image as the run does: the file Path on the volumes first;
  without it, the image the request left in reported memory. Reads the
  version tags of what it found, passes the run's gate (when WithRunGate:
  Decision is then an update run's), then unwraps and checks a memory image.

  On success Decision->Info is the flash tool to launch. *ScratchBuffer and
  *OutputBuffer receive the buffers a decompressed image lives in (NULL
  until the decompression succeeds), which the caller frees once the tool is
  done with them.

  @retval EFI_SUCCESS          the run launches Decision->Info.
  @retval vk::kImageFileMissing no volume holds the file.
  @retval EFI_ACCESS_DENIED    the file is unusable (FileStatus says why) and no
                               image lies in reported memory, or the memory
                               image, unwrapped, is no flash tool.
  @retval other                the gate's status, or the decompressor's for a
                               bad container.
**/
[[nodiscard]] EFI_STATUS EFIAPI DecideUpdateImage (IN OUT UPDATE_IMAGE_DECISION *Decision, IN CHAR16 *Path, IN BOOLEAN WithRunGate,
                                                   OUT VOID **ScratchBuffer, OUT VOID **OutputBuffer);
}
