#pragma once
// The station may use the floors below it.
#include "core/messages.h"
#include "fat/zone_plan.h"
#include "flash/capacity_bins.h"
// The engine's own private header is its own.
#include "engine/port_records.h"
