/** @file
  The files of the update screen's pictures in the firmware volumes, by GUID,
  and the vendor GUID of the "Setup" variable the screens read.
**/
#ifndef UPDATE_PICTURES_H_
#define UPDATE_PICTURES_H_

#include <Uefi.h>

extern EFI_GUID  gFramePictureGuid;
extern EFI_GUID  gRunnerPictureAGuid;
extern EFI_GUID  gRunnerPictureBGuid;
extern EFI_GUID  gBarPiecePictureGuid;
extern EFI_GUID  gStepMarkPictureGuid;
extern EFI_GUID  gAcPresentPictureGuid;
extern EFI_GUID  gAcAbsentPictureGuid;
extern EFI_GUID  gBattery81To100PictureGuid;
extern EFI_GUID  gBattery51To80PictureGuid;
extern EFI_GUID  gBattery21To50PictureGuid;
extern EFI_GUID  gBattery1To20PictureGuid;
extern EFI_GUID  gNoBatteryPictureGuid;
extern EFI_GUID  gCompletionMarkPictureGuid;
extern EFI_GUID  gVersionLineCoverPictureGuid;
extern EFI_GUID  gResultBarCoverPictureGuid;
extern EFI_GUID  gEspPictureGuid;
extern EFI_GUID  gSetupVariableGuid;

#endif
