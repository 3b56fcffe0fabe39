/** @file
  Lines on COM1 for the harness, written straight to the UART so that they
  reach the serial log whatever the console configuration.
**/
#ifndef SERIAL_LINE_LIB_H_
#define SERIAL_LINE_LIB_H_

#include <Uefi.h>

/**
  Writes Prefix, the formatted text (PrintLib's format, cut at 500
  characters) and CR LF to COM1.
**/
VOID
EFIAPI
SerialLineV (
  IN CONST CHAR8  *Prefix,
  IN CONST CHAR8  *Format,
  IN VA_LIST      Marker
  );

#endif
