#pragma once
// A sysfs tree shaped like the kernel's, made in a temporary folder, for the
// code that walks /sys/bus/usb/devices.

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

namespace kvx::test {

// Builds a sysfs tree shaped like the kernel's: nested device folders under
// devices/, and bus/usb/devices/ holding links to every device, as in /sys.
class FakeSysfs {
 public:
  FakeSysfs() {
    base_ = std::filesystem::temp_directory_path() / ("kvx-sysfs-" + std::to_string(getpid()) + "-" +
                                         std::to_string(counter_++));
    std::filesystem::remove_all(base_);
    std::filesystem::create_directories(bus());
    std::filesystem::create_directories(base_ / "devices/pci0000:00");
  }
  ~FakeSysfs() { std::filesystem::remove_all(base_); }
  std::filesystem::path bus() const { return base_ / "bus/usb/devices"; }

  // A device below `parent` (empty for a root hub), with its attributes.
  // A root hub in the folder of its host controller, as the kernel places it.
  std::filesystem::path rootHub(const std::string& name, const std::string& controller, int maxchild) {
    std::filesystem::create_directories(base_ / "devices/pci0000:00" / controller);
    paths_[controller] = base_ / "devices/pci0000:00" / controller;
    return device(name, controller, maxchild, "09");
  }
  void attribute(const std::string& dev, const std::string& name, const std::string& value) {
    write(paths_.at(dev) / name, value);
  }
  std::filesystem::path device(const std::string& name, const std::string& parent, int maxchild,
                  const std::string& deviceClass = "00") {
    const std::filesystem::path dir = (parent.empty() ? base_ / "devices/pci0000:00" : paths_.at(parent)) / name;
    std::filesystem::create_directories(dir);
    write(dir / "maxchild", std::to_string(maxchild));
    write(dir / "bDeviceClass", deviceClass);
    if (name.rfind("usb", 0) == 0) write(dir / "busnum", name.substr(3));
    std::filesystem::create_symlink(dir, bus() / name);
    // Real sysfs keeps links that point back up the tree; the walk must not follow them.
    std::filesystem::create_symlink(base_ / "devices", dir / "subsystem");
    paths_[name] = dir;
    return dir;
  }
  std::filesystem::path interface(const std::string& dev, const std::string& number, const std::string& cls,
                     const std::string& protocol = "00") {
    const std::filesystem::path dir = paths_.at(dev) / (dev + ":" + number);
    std::filesystem::create_directories(dir);
    write(dir / "bInterfaceClass", cls);
    write(dir / "bInterfaceProtocol", protocol);
    return dir;
  }
  void sgNode(const std::filesystem::path& itf, int host, const std::string& sg) {
    const std::string h = std::to_string(host);
    std::filesystem::create_directories(itf / ("host" + h) / ("target" + h + ":0:0") / (h + ":0:0:0") /
                           "scsi_generic" / sg);
  }

 private:
  static void write(const std::filesystem::path& p, const std::string& text) { std::ofstream(p) << text << "\n"; }
  static inline int counter_ = 0;
  std::filesystem::path base_;
  std::map<std::string, std::filesystem::path> paths_;
};

}  // namespace kvx::test
