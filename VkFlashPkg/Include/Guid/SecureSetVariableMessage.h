/** @file
  The SMM communication message of a routed secure-flash variable write.
  Offsets count from the start of the communication buffer.
**/
#ifndef SECURE_SET_VARIABLE_MESSAGE_H_
#define SECURE_SET_VARIABLE_MESSAGE_H_

#include <Uefi.h>

#define SECURE_SET_VARIABLE_SIGNATURE       SIGNATURE_32 ('S', 'S', 'V', 'S')
#define SECURE_SET_VARIABLE_FUNCTION        0x21
#define SECURE_SET_VARIABLE_MAX_NAME_CHARS  0x8880
#define SECURE_SET_VARIABLE_NAME_OFFSET     0x4E
#define SECURE_SET_VARIABLE_MESSAGE_LENGTH  (SECURE_SET_VARIABLE_NAME_OFFSET + 2 * SECURE_SET_VARIABLE_MAX_NAME_CHARS)

#pragma pack(1)
typedef struct {
  EFI_GUID      HeaderGuid;
  UINT64        MessageLength;
  EFI_STATUS    ReturnStatus;
  UINT32        Signature;
  UINT32        Function;
  EFI_GUID      VendorGuid;
  UINT32        Attributes;
  UINT64        NameSize;
  UINT64        DataSize;
  UINT16        Zero;
  // CHAR16 Name[NameSize / 2] follows, then DataSize bytes of data.
} SECURE_SET_VARIABLE_MESSAGE;
#pragma pack()

#endif
