/** @file
  Registers the "ttf" font packages, made at build time from DejaVu Sans and
  kept in a raw section of a firmware file, with the HII database.
**/
#include <Guid/VkFlashTestPlatform.h>
#include <Library/BaseLib.h>
#include <Library/DebugLib.h>
#include <Library/DxeServicesLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Protocol/HiiDatabase.h>
#include <Protocol/HiiFont.h>
#include "PlatformDxe.h"

EFI_STATUS
RegisterFonts (
  VOID
  )
{
  EFI_HII_DATABASE_PROTOCOL    *Database;
  EFI_HII_PACKAGE_LIST_HEADER  *List;
  EFI_HII_HANDLE               Handle;
  UINTN                        Size;
  EFI_STATUS                   Status;

  Status = gBS->LocateProtocol (&gEfiHiiDatabaseProtocolGuid, NULL, (VOID **)&Database);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  List   = NULL;
  Status = GetSectionFromAnyFv (&gVkFlashTestFontFileGuid, EFI_SECTION_RAW, 0, (VOID **)&List, &Size);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  if ((Size < sizeof (*List)) || (List->PackageLength != Size)) {
    FreePool (List);
    return EFI_VOLUME_CORRUPTED;
  }

  // The database copies the packages.
  Status = Database->NewPackageList (Database, List, NULL, &Handle);
  FreePool (List);
  return Status;
}

/**
  Asks the HII database for one glyph of each registered size, once with an
  exact match (font information mask 0) and once by name and size alone,
  and logs both answers: the harness checks that the packages are usable.
**/
VOID
LogFontMatches (
  VOID
  )
{
  STATIC CONST UINT16    Sizes[] = { 13, 18, 21, 32, 48 };
  EFI_HII_FONT_PROTOCOL  *Font;
  EFI_FONT_DISPLAY_INFO  *Info;
  EFI_IMAGE_OUTPUT       *Glyph;
  EFI_STATUS             Exact;
  EFI_STATUS             ByName;
  UINTN                  Width;
  UINTN                  Index;

  if (EFI_ERROR (gBS->LocateProtocol (&gEfiHiiFontProtocolGuid, NULL, (VOID **)&Font))) {
    return;
  }

  Info = AllocateZeroPool (sizeof (*Info) + 4 * sizeof (CHAR16));
  if (Info == NULL) {
    return;
  }

  Info->FontInfo.FontStyle = 0x10000000;
  StrCpyS (Info->FontInfo.FontName, 4, L"ttf");
  for (Index = 0; Index < ARRAY_SIZE (Sizes); Index++) {
    Info->FontInfo.FontSize = Sizes[Index];
    Info->FontInfoMask      = 0;
    Glyph                   = NULL;
    Exact                   = Font->GetGlyph (Font, L'U', Info, &Glyph, NULL);
    if (Glyph != NULL) {
      FreePool (Glyph->Image.Bitmap);
      FreePool (Glyph);
    }

    Info->FontInfoMask = EFI_FONT_INFO_ANY_STYLE;
    Glyph              = NULL;
    ByName             = Font->GetGlyph (Font, L'U', Info, &Glyph, NULL);
    Width              = 0;
    if (Glyph != NULL) {
      Width = Glyph->Width;
      FreePool (Glyph->Image.Bitmap);
      FreePool (Glyph);
    }

    DEBUG ((DEBUG_INFO, "VkFlashTestPlatform: ttf %u: exact match %r, by name and size %r (U %u wide)\n", Sizes[Index], Exact, ByName, Width));
  }

  FreePool (Info);
}
