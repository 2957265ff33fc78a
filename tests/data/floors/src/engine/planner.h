#pragma once
// The station reaching into the simulator through an angle-bracket include:
// not allowed. System and library headers in angle brackets are.
#include <sys/types.h>
#include <vector>

#include <sim/simulator.h>
