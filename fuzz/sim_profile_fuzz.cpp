// A simulation profile as an operator writes it (kvx-mp --sim-profile): any
// text is parsed; a profile that is refused says why with an exception the
// station reports, one that is accepted builds a simulator.
#include <cstdint>
#include <exception>
#include <string>

#include "sim/sim_profile.h"
#include "sim/simulator.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  kvx::sim::Profile profile;
  try {
    profile = kvx::sim::ParseProfile(text);
  } catch (const std::exception& e) {
    if (std::string(e.what()).empty()) __builtin_trap();  // a refusal names its reason
    return 0;
  }
  // Small profiles only: the disks' page stores are built up front.
  if (profile.disks.size() <= 4) kvx::sim::Simulator sim(std::move(profile));
  return 0;
}
