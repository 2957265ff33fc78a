// A flash-type file as `kvx-mp flash-types import FILE` reads it: the whole
// command runs on a station folder of its own (one simulated disk) with the
// input as the file. It either imports or refuses with exit status 2; the
// table is replaced whole or not at all.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "app/mp/mp_run.h"

namespace {

// The station folder of this process, removed when the fuzzer exits.
struct HomeDir {
  std::filesystem::path path;
  HomeDir() {
    const char* tmp = std::getenv("TMPDIR");
    std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/kvx-fuzz-flash-types.XXXXXX";
    if (!::mkdtemp(dir.data())) std::abort();
    path = dir;
  }
  ~HomeDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

std::filesystem::path Home() {
  static const HomeDir home;
  return home.path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::filesystem::path home = Home();
  const std::filesystem::path file = home / "types.json";
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), std::streamsize(size));
  }
  const kvx::mp::ParseResult args = kvx::mp::ParseCommandLine(
      {"--home", home.string(), "--sim", "1", "flash-types", "import", file.string()});
  if (!args.options) std::abort();
  static std::FILE* sink = std::fopen("/dev/null", "w");
  kvx::mp::RunContext context;
  context.out = sink;
  context.err = sink;
  const int status = kvx::mp::RunCommand(*args.options, context);
  if (status != kvx::mp::kExitOk && status != kvx::mp::kExitUsage) __builtin_trap();
  return 0;
}
