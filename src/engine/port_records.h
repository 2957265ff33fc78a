#pragma once
// The station's port records and displays, for the engine's own steps that work on a
// port's whole record (the job summaries, the last results, the debug
// tools) and for tests. Front ends never include this: they read a port
// through Station::slot() and the port's display, and change it only
// through the station's commands (the floor check refuses this header
// outside engine/).
//
// The record's owners are those of core/port_record.h: the port's worker
// while it is busy; otherwise whoever holds the station's control lock.

#include "core/port_job.h"
#include "core/port_record.h"
#include "engine/station.h"

namespace kvx {

class PortRecords {
 public:
  static FORMATINFO& Of(Station& station, int port) { return station.record(port); }
  static PortDisplay& DisplayOf(Station& station, int port) {
    return station.writableDisplay(port);
  }
  // A job on the port as its worker runs it: over `rec` (the port's own
  // record unless a test brings another), the port's display and commands
  // and the station's shared parts.
  static PortJob JobOf(Station& station, int port, FORMATINFO& rec) {
    return PortJob{port,
                   rec,
                   station.writableDisplay(port),
                   station.commands(port),
                   station.badPageTree(),
                   station.messages(),
                   station.options(),
                   station.config()};
  }
  static PortJob JobOf(Station& station, int port) {
    return JobOf(station, port, station.record(port));
  }
};

}  // namespace kvx
