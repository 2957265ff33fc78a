#pragma once
// A ground-floor header that reaches up into the station: not allowed.
#include "core/messages.h"
#include "engine/station.h"
