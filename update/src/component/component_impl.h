// Implements the component interface from what a component class T declares once:
//   static constexpr Identity kIdentity;   // object ID, name, staged file, place in the run
// T inherits what most classes share and declares its own where it differs:
//   static ComponentVersion Version(const std::string& path);  // inherited: zeros
//   static std::string ZRVVersion(const std::string& path);    // inherited: no version text
//   static bool Enabled();                                     // inherited: true
//   static constexpr bool kStagedFileStays;                    // inherited: false
//   void AddData(const std::filesystem::path& received, std::error_code& ec) override;
//                                                              // inherited: Stage
//   void Install(std::error_code& ec) override;                // always its own
//   static std::filesystem::path WritesTo();                   // always its own: the folder
//                                                              // Install writes into, empty
//                                                              // when none past its work
//                                                              // directory
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "component/component.h"
#include "component/stage.h"
#include "component/version.h"

namespace update::component {

// Whether installing a class's data counts as an update of the client's features. It has no
// default, so that every class says it and a new class cannot get either answer by omission.
struct FeatureComponent {
  constexpr explicit FeatureComponent(bool counts) : counts(counts) {}
  bool counts;
};
inline constexpr FeatureComponent kFeatureComponent{true};
inline constexpr FeatureComponent kNotFeatureComponent{false};

// The folder of an installed file: the WritesTo of a class whose Install replaces that one file.
inline std::filesystem::path FolderOf(const std::filesystem::path& installed) {
  return installed.parent_path();
}

// A component class's texts and its place in the update run.
struct Identity {
  const char* id;         // object ID: firmware (8), type (4), category (3) and group (2)
  const char* name;       // display name
  const char* file_name;  // what the received data is staged as in the work directory
  FeatureComponent feature_component;
  const char* feature = nullptr;  // kName of the client feature whose group it is in; null: none
  int request_order = 0;          // place in what `-f` of that feature adds, from 1; 0: never
};

template <typename T>
class ComponentImpl : public Component {
 public:
  std::string GetFirmware() const override { return IDPart(0, 8); }
  std::string GetName() const override { return T::kIdentity.name; }
  std::string GetType() const override { return IDPart(8, 4); }
  std::string GetCategory() const override { return IDPart(12, 3); }
  std::string GetGroup() const override { return IDPart(15, 2); }
  ComponentVersion GetVersion(const std::string& path) const override { return T::Version(path); }
  std::string GetZRVVersion(const std::string& path) const override { return T::ZRVVersion(path); }
  bool GetEnabled() const override { return T::Enabled(); }

  // The received file becomes the one staged file; each call replaces what the last one staged.
  void AddData(const std::filesystem::path& received, std::error_code& ec) override {
    Stage<T>(T::kIdentity.file_name, received, ec);
  }

  // A component without a version of its own: zeros, and no text for the distribution server.
  static ComponentVersion Version(const std::string&) { return ComponentVersion{}; }
  static std::string ZRVVersion(const std::string&) { return std::string(); }
  static bool Enabled() { return true; }
  // Whether the staged file stays in the work directory after every Install, until the next
  // staging replaces it. Where it does not, Install removes the directory (or keeps it only with
  // a file it refused), and a later run takes what it finds there for what a killed run left.
  static constexpr bool kStagedFileStays = false;

 private:
  static std::string IDPart(std::size_t offset, std::size_t size) {
    static_assert(std::char_traits<char>::length(T::kIdentity.id) == 17,
                  "an object ID has 17 characters");
    return std::string(std::string_view(T::kIdentity.id).substr(offset, size));
  }
};

}  // namespace update::component
