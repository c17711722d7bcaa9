// What an exchange asks of the checks of one attempt's response: what the request carries for
// them, the gates the push reader asks while the package arrives, the judgement of the objects
// once it has been read, and what is kept when all of it has passed. An exchange is handed the
// maker of its gates by its caller: the program's are the signed response's (signed_response.h);
// the update run's benchmark hands in a pass-through of its own (bench/update_run) to measure
// the run without them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "component/factory.h"
#include "exchange/free_space.h"
#include "kzo/object.h"
#include "kzo/object_gate.h"
#include "kzo/package_gate.h"

namespace update {

// Where a response's objects are written: once in the work area, once more in the folder where
// the component of each one installs it (component::WritesTo, or what a test gives).
struct ObjectPlaces {
  std::filesystem::path work_area;
  InstallPlace install_place = component::WritesTo;
};

// One attempt's gates; a fresh one for each server tried.
class ResponseGates : public kzo::PackageGate, public kzo::ObjectGate {
 public:
  // Before the request is made: its nonce, and what the response is judged by, from the root
  // installed at `installed_root` and the trust state at `state_path`.
  virtual void Start(const std::string& installed_root, const std::string& state_path,
                     std::error_code& ec) = 0;
  // The request's "Nonce" parameter.
  virtual const std::string& NonceText() const = 0;
  // The request's "RootVersion" parameter.
  virtual uint32_t RootVersion() const = 0;
  // Sets where the exchange writes the objects, before the read.
  virtual void SetObjectPlaces(ObjectPlaces places) = 0;
  // Once the package has been read whole: the objects it unpacked are those it may bring.
  virtual void JudgeUnpacked(const std::vector<std::shared_ptr<kzo::Object>>& objects,
                             std::error_code& ec) = 0;
  // The parameter object the exchange reads, the last of the package (its text as its store
  // kept it): an error refuses the response.
  virtual void JudgeParameters(const kzo::Object& params, std::error_code& ec) const = 0;
  // Once every check has passed: what later runs judge by.
  virtual void Keep(std::error_code& ec) const = 0;
};

// What makes the gates of each attempt, a fresh one each time; handed to an exchange by its
// caller.
using GatesMaker = std::function<std::unique_ptr<ResponseGates>()>;

}  // namespace update
