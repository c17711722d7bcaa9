// Implements the constant part of the component interface from a component class's own texts
// and class functions. A component class T derives from ComponentImpl<T> and provides:
//   static constexpr char kFirmware[], kName[], kType[], kCategory[], kGroup[];
//   using Feature = the feature::* class whose group it belongs to, or void;
//   static constexpr int kRequestOrder;       // place in what `-f` of its feature adds; 0: none
//   static constexpr bool kFeatureComponent;  // whether its update counts as a feature update
//   static ComponentVersion Version(const std::string& path);
//   static std::string ZRVVersion(const std::string& path);
//   static bool Enabled();
//   void AddData(const std::string& data, std::error_code& ec) override;
//   void Install(std::error_code& ec) override;
#pragma once

#include <string>

#include "component/component.h"

namespace update::component {

template <typename T>
class ComponentImpl : public Component {
 public:
  std::string GetFirmware() const override { return T::kFirmware; }
  std::string GetName() const override { return T::kName; }
  std::string GetType() const override { return T::kType; }
  std::string GetCategory() const override { return T::kCategory; }
  std::string GetGroup() const override { return T::kGroup; }
  ComponentVersion GetVersion(const std::string& path) const override { return T::Version(path); }
  std::string GetZRVVersion(const std::string& path) const override { return T::ZRVVersion(path); }
  bool GetEnabled() const override { return T::Enabled(); }
};

}  // namespace update::component
