/*
  What EDK II's build would put into each module's AutoGen.h, written once for
  the host build: the fixed-at-build PCDs that the libraries read, and the
  module identity. Force-included into every EDK II source compiled here.
*/
#ifndef VK_AUTOGEN_HOST_H_
#define VK_AUTOGEN_HOST_H_

#include <Base.h>

#define _PCD_GET_MODE_32_PcdMaximumLinkedListLength       1000000U
#define _PCD_GET_MODE_32_PcdMaximumAsciiStringLength      1000000U
#define _PCD_GET_MODE_32_PcdMaximumUnicodeStringLength    1000000U
#define _PCD_GET_MODE_BOOL_PcdVerifyNodeInList            ((BOOLEAN)1)
#define _PCD_GET_MODE_32_PcdMaximumDevicePathNodeCount    0U
#define _PCD_GET_MODE_32_PcdUefiLibMaxPrintBufferSize     320U
#define _PCD_GET_MODE_BOOL_PcdUgaConsumeSupport           ((BOOLEAN)1)
#define _PCD_GET_MODE_BOOL_PcdComponentNameDisable        ((BOOLEAN)0)
#define _PCD_GET_MODE_BOOL_PcdComponentName2Disable       ((BOOLEAN)0)
#define _PCD_GET_MODE_BOOL_PcdDriverDiagnosticsDisable    ((BOOLEAN)0)
#define _PCD_GET_MODE_BOOL_PcdDriverDiagnostics2Disable   ((BOOLEAN)0)
#define _PCD_GET_MODE_8_PcdDebugPropertyMask              0x2FU
#define _PCD_GET_MODE_8_PcdDebugClearMemoryValue          0xAFU
#define _PCD_GET_MODE_32_PcdFixedDebugPrintErrorLevel     0xFFFFFFFFU
#define _PCD_GET_MODE_BOOL_PcdImageLoaderSupportRiscV     ((BOOLEAN)0)
#define _PCD_GET_MODE_16_PcdPostCodePort                 0x80U

#ifdef __cplusplus
extern "C" {
#endif
extern GUID         gEfiCallerIdGuid;
extern CHAR8        *gEfiCallerBaseName;
#ifdef __cplusplus
}
#endif

#endif
