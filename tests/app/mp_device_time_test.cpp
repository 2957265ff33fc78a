// kvx-mp --json on simulated disks: each job's disk reports the commands it
// received and the modelled device time they took.
#include <gtest/gtest.h>

#include <cstdio>
#include <nlohmann/json.hpp>

#include "app/mp/mp_run.h"
#include "config/config_test_support.h"

namespace kvx::mp {
namespace {

std::string ReadBack(std::FILE* f) {
  std::fflush(f);
  std::rewind(f);
  std::string s;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) s.append(buf, n);
  return s;
}

// Profiles whose only latency is a time per command: every disk's device
// time is its command count times that time (scale included), disk by disk.
TEST(ProduceDeviceTime, DeviceSecondsAreCommandsTimesTheCommandTime) {
  const std::string disk = R"({"blocksPerChip": 256, "pagesPerBlock": 32, "sectorsPerPage": 4)";
  struct Case {
    const char* name;
    std::string profile;
    std::vector<double> usPerCommand;  // per disk
  } cases[] = {
      {"one latency for all",
       R"({"latency": {"scale": 1, "commandUs": 4}, "disks": [)" + disk + "}, " + disk + "}]}",
       {4, 4}},
      {"scaled, and one disk of its own",
       R"({"latency": {"scale": 2, "commandUs": 1.5}, "disks": [)" + disk + "}, " + disk +
           R"(, "latency": {"scale": 1, "commandUs": 7}}]})",
       {3, 7}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir home;
    test::WriteBytes(home / "p.json", c.profile);
    const ParseResult parsed = ParseCommandLine({"--home", home.path().string(), "--sim-profile",
                                                 (home / "p.json").string(), "produce", "--json"});
    ASSERT_TRUE(parsed.options) << parsed.message;
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    RunContext context;
    context.out = out;
    context.err = err;
    context.runtime.localeId = kLocaleEnglishUs;
    const int status = RunCommand(*parsed.options, context);
    const std::string text = ReadBack(out), errors = ReadBack(err);
    std::fclose(out);
    std::fclose(err);
    ASSERT_EQ(status, kExitOk) << errors;
    const auto json = nlohmann::json::parse(text);
    ASSERT_EQ(json.size(), c.usPerCommand.size()) << text;
    for (const auto& j : json) {
      const std::size_t i = std::stoul(j["device_path"].get<std::string>().substr(4));  // sim:N
      ASSERT_LT(i, c.usPerCommand.size()) << j;
      ASSERT_TRUE(j.contains("commands") && j.contains("device_seconds")) << j;
      const auto commands = j["commands"].get<std::uint64_t>();
      EXPECT_GT(commands, 1000u) << "a whole production's commands: " << j;
      EXPECT_NEAR(j["device_seconds"].get<double>(), double(commands) * c.usPerCommand[i] * 1e-6,
                  1e-9)
          << j;
    }
  }
}

}  // namespace
}  // namespace kvx::mp
