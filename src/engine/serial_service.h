#pragma once
// The serial numbers of the station's jobs, from the counter to the port's
// record: the clock of the Auto mode, the choice of Auto, Fix or Inc (by the
// job's settings snapshot), the Inc take through the production backend, and
// the station's own counter, which the local backend takes from.
//
// The way of one Inc number: Station::startJob -> SerialService::jobSerial ->
// ProductionBackend::takeSerial -> (a station on its own) LocalProductionBackend
// -> SerialService::advanceOwnCounter -> SerialCounterFile::save (config.dat);
// a line of stations takes from its database instead. The text goes to
// FORMATINFO::SerialText, which the system information, the zone records and
// the job records read.
//
// Threads: jobSerial (and the take it makes) runs at job start, on the thread
// that starts jobs, under the station's control lock; so do the image reads
// and writes of the counter.

#include <cstdint>
#include <ctime>
#include <functional>
#include <string>

#include "core/config_image.h"
#include "core/port_record.h"
#include "engine/report/production_backend.h"
#include "engine/serial_numbers.h"

namespace kvx {

// The local time an Auto serial number is made of.
struct SerialClockReading {
  std::tm localTime{};
  int milliseconds = 0;
};
using SerialClock = std::function<SerialClockReading()>;

// The host's clock: gettimeofday and localtime_r.
SerialClockReading SystemSerialClock();

// Where the station's own counter outlives a run: `where` names the place in
// the operator's words (the path of config.dat), `save` stores a value so
// that a crash keeps it, or returns false with the reason in `why` (which
// may stay empty when there is none to give).
struct SerialCounterFile {
  std::string where;
  std::function<bool(std::int32_t value, std::string& why)> save;
};

class SerialService {
 public:
  // `image` is the live settings image: it holds the station's own counter
  // (SerialStartValue). `backend` takes the Inc numbers.
  SerialService(ConfigImage& image, ProductionBackend& backend, SerialCounterFile counterFile,
                SerialClock clock = SystemSerialClock);
  SerialService(const SerialService&) = delete;
  SerialService& operator=(const SerialService&) = delete;

  // Told the counter's new value after each advance of the station's own
  // counter (the settings form shows it).
  void onOwnCounterAdvanced(std::function<void(std::int32_t next)> advanced);

  // The serial number of the job whose settings snapshot `rec.Settings`
  // holds. Not ok: the job must not start; `error` says why in the words the
  // port's red bar shows (the backend's own reason when it gave one).
  SerialOutcome jobSerial(const FORMATINFO& rec);

  // The station's own counter, advanced: the local backend's take. The image
  // is advanced only once the counter file holds the new value, so a crash
  // never hands a number out twice. A counter that has run out is returned
  // past kLastSerialNumber without being stored (the job is then refused);
  // no number, and the reason, when it could not be stored.
  SerialTake advanceOwnCounter();

 private:
  ConfigImage& image_;
  ProductionBackend& backend_;
  SerialCounterFile counterFile_;
  SerialClock clock_;
  std::function<void(std::int32_t)> advanced_;
};

}  // namespace kvx
