// The interface the update engine uses of every downloadable component.
#pragma once

#include <filesystem>
#include <string>
#include <system_error>

#include "component/version.h"

namespace update::component {

// Every component is made by std::make_shared of its concrete class and owned only through
// std::shared_ptr, whose control block destroys the concrete object; the destructor is therefore
// protected and not virtual, so a Component can never be deleted through this interface.
class Component {
 public:
  virtual std::string GetFirmware() const = 0;
  virtual std::string GetName() const = 0;
  virtual std::string GetType() const = 0;
  virtual std::string GetCategory() const = 0;
  virtual std::string GetGroup() const = 0;
  // An empty path means the component's installed file.
  virtual ComponentVersion GetVersion(const std::string& path) const = 0;
  virtual std::string GetZRVVersion(const std::string& path) const = 0;
  virtual bool GetEnabled() const = 0;
  // Stages the plain data of one received object, the file `received`, once per object of the
  // component's ID in response order. The file is moved into the work directory, so it is gone
  // from where it was once the call succeeded. A component of one file replaces what an earlier
  // call staged; a delta component adds one numbered file per call, emptying its directory on
  // the first.
  virtual void AddData(const std::filesystem::path& received, std::error_code& ec) = 0;
  // Verifies what was staged and installs it.
  virtual void Install(std::error_code& ec) = 0;

 protected:
  Component() = default;
  Component(const Component&) = default;
  Component& operator=(const Component&) = default;
  ~Component() = default;
};

}  // namespace update::component
