// A module of the suite that the update request reports with two facts: installed on this
// machine, and enabled in the configuration.
#pragma once

#include <string>

namespace update {
namespace feature {

// Feature objects are never deleted through this interface, so it has no virtual destructor.
class Feature {
 public:
  virtual std::string GetName() const = 0;
  virtual bool GetInstalled() const = 0;
  virtual bool GetEnabled() const = 0;

 protected:
  ~Feature() = default;
};

// T supplies kName and the static functions Installed() and Enabled().
template <typename T>
class FeatureImpl : public Feature {
 public:
  std::string GetName() const override { return std::string(T::kName); }
  bool GetInstalled() const override { return T::Installed(); }
  bool GetEnabled() const override { return T::Enabled(); }

 protected:
  ~FeatureImpl() = default;
};

}  // namespace feature
}  // namespace update
