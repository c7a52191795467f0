// The TUN device a configuration asks for: made when "tun.enable" is true, brought up and
// held while the configuration keeps it on. Addresses, routes and DNS are left alone.
#pragma once

#include <mutex>
#include <string>

#include "testcore/knobs.h"

namespace tarvel::testcore {

class TunDevice {
 public:
  ~TunDevice();
  // A device that cannot be made is logged at error and ends the core.
  void set(bool enable, const std::string& device, const Knobs& knobs);

 private:
  void release();
  std::mutex mutex_;
  int fd_ = -1;
  std::string name_;
};

}  // namespace tarvel::testcore
