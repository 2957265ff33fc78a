#pragma once
// Discovery reaching into a host binding: not allowed.
#include "device/transport.h"
#include "platform/linux/sg_transport.h"
