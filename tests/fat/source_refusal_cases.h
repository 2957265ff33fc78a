#pragma once
// Source trees both folder copies (through the device, onto a mounted
// volume) must refuse, with what the refusal must say. Each tree holds a
// good file too, and a secret outside the copied folder that must never
// reach the disk.

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace kvx::fat::fattest {

struct RefusedSource {
  const char* name;
  // Fills `src` (the folder copied); `outside` lies beside it and holds
  // secret.txt ("secret") and the folder private/.
  std::function<void(const std::filesystem::path& src, const std::filesystem::path& outside)> make;
  std::vector<std::string> said;  // each is in the refusal
};

inline void MakeFile(const std::filesystem::path& p, const std::string& bytes) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// Lays out `root`/src and `root`/outside for one case.
inline std::filesystem::path LayOut(const RefusedSource& c, const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  const fs::path src = root / "src", outside = root / "outside";
  MakeFile(outside / "secret.txt", "secret");
  MakeFile(outside / "private" / "key.pem", "secret");
  MakeFile(src / "a.txt", "a");
  c.make(src, outside);
  return src;
}

inline std::vector<RefusedSource> RefusedSources() {
  namespace fs = std::filesystem;
  using P = const fs::path&;
  return {
      {"link to a file outside",
       [](P src, P out) {
         fs::create_directories(src / "sub");
         fs::create_symlink(out / "secret.txt", src / "sub" / "notes.txt");
       },
       {"\"notes.txt\" in", "symbolic link"}},
      {"relative link out of the folder",
       [](P src, P) { fs::create_symlink("../outside/secret.txt", src / "up.txt"); },
       {"\"up.txt\" in", "symbolic link"}},
      {"link to a folder outside",
       [](P src, P out) { fs::create_directory_symlink(out / "private", src / "keys"); },
       {"\"keys\" in", "symbolic link"}},
      {"link that stays inside", [](P src, P) { fs::create_symlink("a.txt", src / "alias.txt"); },
       {"\"alias.txt\" in", "symbolic link"}},
      {"dangling link", [](P src, P) { fs::create_symlink("nowhere", src / "dangling"); },
       {"\"dangling\" in", "symbolic link"}},
      {"device name", [](P src, P) { MakeFile(src / "sub" / "CON", "x"); },
       {"\"CON\" in", "device name CON"}},
      {"device name with an extension",
       [](P src, P) { MakeFile(src / "com1.txt", "x"); }, {"\"com1.txt\" in", "device name COM1"}},
      {"device name of a folder", [](P src, P) { MakeFile(src / "Lpt9" / "x.txt", "x"); },
       {"\"Lpt9\" in", "device name LPT9"}},
      {"trailing blank", [](P src, P) { MakeFile(src / "trailing space ", "x"); },
       {"\"trailing space \" in", "ends with a blank"}},
      {"trailing dot", [](P src, P) { MakeFile(src / "sub" / "dot.", "x"); },
       {"\"dot.\" in", "ends with a dot"}},
      {"character Windows forbids", [](P src, P) { MakeFile(src / "a<b>.txt", "x"); },
       {"\"a<b>.txt\" in", "character '<'"}},
      {"control character", [](P src, P) { MakeFile(src / "tab\there", "x"); },
       {"control character 0x09"}},
  };
}

}  // namespace kvx::fat::fattest
