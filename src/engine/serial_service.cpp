#include "engine/serial_service.h"

#include <sys/time.h>

#include <optional>
#include <utility>

namespace kvx {

SerialClockReading SystemSerialClock() {
  timeval now{};
  ::gettimeofday(&now, nullptr);
  SerialClockReading r;
  const std::time_t seconds = now.tv_sec;
  ::localtime_r(&seconds, &r.localTime);
  r.milliseconds = int(now.tv_usec / 1000);
  return r;
}

SerialService::SerialService(ConfigImage& image, ProductionBackend& backend,
                             SerialCounterFile counterFile, SerialClock clock)
    : image_(image),
      backend_(backend),
      counterFile_(std::move(counterFile)),
      clock_(std::move(clock)) {}

void SerialService::onOwnCounterAdvanced(std::function<void(std::int32_t)> advanced) {
  advanced_ = std::move(advanced);
}

SerialOutcome SerialService::jobSerial(const FORMATINFO& rec) {
  const auto mode = SerialMode(rec.Settings[ConfigImage::kSerialMode]);
  const std::string text =
      GetText(rec.Settings, ConfigImage::kSerialNumber, ConfigImage::kSerialNumberWidth);
  const SerialClockReading now = clock_ ? clock_() : SerialClockReading{};
  std::string takeError;
  SerialOutcome out = MakeSerial(
      mode, text,
      [&]() -> std::optional<std::int32_t> {
        // A shared backend takes above the station's own counter too, so a
        // station joining a line never repeats a number it gave out alone.
        const SerialTake take = backend_.takeSerial(text.substr(0, 10), image_.SerialStartValue());
        takeError = take.error;
        return take.number;
      },
      now.localTime, now.milliseconds);
  // The backend's reason is the whole story (where the counter is, why it
  // could not be taken); MakeSerial's own words are only the fallback.
  if (!out.ok && !takeError.empty()) out.error = takeError;
  return out;
}

SerialTake SerialService::advanceOwnCounter() {
  const std::int32_t current = image_.SerialStartValue();
  if (current >= kLastSerialNumber) return {kLastSerialNumber + 1, {}};
  const std::int32_t next = current + 1;
  // A negative counter (a hand-edited file) is refused by MakeSerial; it is
  // not worth storing.
  if (next < 0) return {next, {}};
  std::string why;
  if (!counterFile_.save || !counterFile_.save(next, why)) {
    SerialTake refused{std::nullopt, {}};
    // Say where the counter should have gone and why it could not.
    if (!why.empty())
      refused.error = "The serial counter cannot be saved to " + counterFile_.where + " (" + why +
                      "); no job starts, so no serial number is used twice";
    return refused;
  }
  image_.SetSerialStartValue(next);
  if (advanced_) advanced_(next);
  return {next, {}};
}

}  // namespace kvx
