/*
  What EDK II's build would put into each module's AutoGen.h for the EDK II
  libraries, written once for the host build, whose static libraries every
  module image shares: the fixed-at-build PCDs they read, and the module
  identity they refer to. Force-included into every EDK II source compiled
  here; each module's own AutoGen.h (platform/modules/gen_autogen.py) adds
  its package's PCDs.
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

#ifdef __cplusplus
extern "C" {
#endif
extern GUID         gEfiCallerIdGuid;
extern CHAR8        *gEfiCallerBaseName;
#ifdef __cplusplus
}
#endif

#endif
