/** @file
  Records of the checkpoint registry. Every module that links the registry
  library walks the same list, so these layouts are fixed.
**/
#ifndef CHECKPOINT_REGISTRY_H_
#define CHECKPOINT_REGISTRY_H_

#include <Library/CheckpointLib.h>

extern EFI_GUID  gCheckpointRegistryProtocolGuid;

#define CHECKPOINT_HEADER_SIGNATURE   SIGNATURE_32 ('C', 'K', 'R', 'H')
#define CHECKPOINT_HANDLER_SIGNATURE  SIGNATURE_32 ('C', 'K', 'R', 'E')
// Sizes HandlerList and so fixes each later offset in CHECKPOINT_HEADER: 5 list heads of 16 bytes
// take 80, from 24 to 104, and Reserved1 then reaches TriggerCount at 184.
#define CHECKPOINT_PRIORITY_LISTS     5

#pragma pack(1)

///
/// One per checkpoint GUID ever registered on or triggered; never freed.
///
typedef struct {
  UINT32        Signature;
  UINT32        Reserved0;
  // The link is not the first member, so code walking the list must step back 8 bytes from a link
  // to reach its record.
  LIST_ENTRY    Link;
  LIST_ENTRY    HandlerList[CHECKPOINT_PRIORITY_LISTS];
  UINT8         Reserved1[80];
  UINT64        TriggerCount;
  UINT32        Reserved2;
  // Starts at 196, which is only 4-byte aligned, and ends at 212; Reserved3 then brings
  // CurrentData to 216, a multiple of 8.
  EFI_GUID      CheckpointGuid;
  UINT32        Reserved3;
  VOID          *CurrentData;
  // Triggers of one checkpoint can nest, and handlers withdrawn meanwhile may be freed only when
  // the outermost trigger ends.
  UINT64        NestingDepth;
} CHECKPOINT_HEADER;

///
/// One per registration; its address is the registration handle.
///
typedef struct {
  UINT32        Signature;
  UINT32        Reserved0;
  LIST_ENTRY    Link;
  UINT8         Reserved1[16];
  EFI_GUID      CheckpointGuid;
  UINT32        Priority;
  UINT32        Reserved2;
  CHECKPOINT_HANDLER_FUNCTION    Handler;
  UINT8         Reserved3[24];
  // Marks a handler withdrawn during a trigger of its checkpoint; freeing it at once could break
  // the dispatch that is still walking its list.
  UINT8         Removed;
  UINT8         Reserved4[7];
} CHECKPOINT_HANDLER;

#pragma pack()

// The offsets below hold only with 8-byte pointers, so a 32-bit build stops here.
STATIC_ASSERT (sizeof (LIST_ENTRY) == 16, "registry links are two pointers");
STATIC_ASSERT (sizeof (CHECKPOINT_HEADER) == 232, "CHECKPOINT_HEADER layout");
STATIC_ASSERT (OFFSET_OF (CHECKPOINT_HEADER, Link) == 8, "CHECKPOINT_HEADER.Link");
STATIC_ASSERT (OFFSET_OF (CHECKPOINT_HEADER, HandlerList) == 24, "CHECKPOINT_HEADER.HandlerList");
STATIC_ASSERT (OFFSET_OF (CHECKPOINT_HEADER, TriggerCount) == 184, "CHECKPOINT_HEADER.TriggerCount");
STATIC_ASSERT (OFFSET_OF (CHECKPOINT_HEADER, CheckpointGuid) == 196, "CHECKPOINT_HEADER.CheckpointGuid");
STATIC_ASSERT (OFFSET_OF (CHECKPOINT_HEADER, CurrentData) == 216, "CHECKPOINT_HEADER.CurrentData");
STATIC_ASSERT (OFFSET_OF (CHECKPOINT_HEADER, NestingDepth) == 224, "CHECKPOINT_HEADER.NestingDepth");
STATIC_ASSERT (sizeof (CHECKPOINT_HANDLER) == 104, "CHECKPOINT_HANDLER layout");
STATIC_ASSERT (OFFSET_OF (CHECKPOINT_HANDLER, Link) == 8, "CHECKPOINT_HANDLER.Link");
STATIC_ASSERT (OFFSET_OF (CHECKPOINT_HANDLER, CheckpointGuid) == 40, "CHECKPOINT_HANDLER.CheckpointGuid");
STATIC_ASSERT (OFFSET_OF (CHECKPOINT_HANDLER, Priority) == 56, "CHECKPOINT_HANDLER.Priority");
STATIC_ASSERT (OFFSET_OF (CHECKPOINT_HANDLER, Handler) == 64, "CHECKPOINT_HANDLER.Handler");
STATIC_ASSERT (OFFSET_OF (CHECKPOINT_HANDLER, Removed) == 96, "CHECKPOINT_HANDLER.Removed");

#endif
