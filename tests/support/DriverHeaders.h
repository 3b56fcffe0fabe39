// The driver's own headers, subsystem by subsystem, for the tests that look
// its functions and globals up by name and need their types.
#pragma once

#include <SecureFlashDxe.h>

#include <ec/EcQueries.h>
#include <ec/EcTransport.h>
#include <ec/PdAccess.h>
#include <entry/CheckpointHandlers.h>
#include <entry/DeviceConnection.h>
#include <entry/FlashToolLaunch.h>
#include <entry/Telsi.h>
#include <image/UpdateImageFile.h>
#include <image/VersionTags.h>
#include <ui/UpdateUi.h>
