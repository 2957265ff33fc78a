#pragma once
// A front end reaching into the engine's port records: not allowed, though
// app/ may include every floor.
#include "engine/port_records.h"
#include "engine/station.h"
