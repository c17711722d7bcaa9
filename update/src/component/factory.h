// Makes a component from the object ID of a response object or of the command line, and derives
// from the one list of component classes what the update run asks of them by feature.
#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "component/component.h"

namespace update::component {

// What one component class declares, taken from the class itself.
struct ComponentClass {
  std::string (*object_id)();
  std::shared_ptr<Component> (*make)();
  const char* feature;  // name of the client feature whose group it belongs to; null when none
  int request_order;    // place in what `-f feature` adds, from 1; 0 when it adds it never
  bool feature_component;
  // The folder the class's Install writes into; empty when none past its work directory.
  std::filesystem::path (*writes_to)();
  // The name of the staged file that stays in the work directory after Install; null when
  // Install removes it.
  const char* staged_file_stays;
};

struct ComponentClasses {
  const ComponentClass* first;
  const ComponentClass* last;
  const ComponentClass* begin() const { return first; }
  const ComponentClass* end() const { return last; }
};

// Whether no two of the object IDs are the same text.
template <std::size_t N>
constexpr bool ObjectIDsDiffer(const char* const (&ids)[N]) {
  const auto same = [](const char* a, const char* b) {
    while (*a != '\0' && *a == *b) {
      ++a;
      ++b;
    }
    return *a == *b;
  };
  for (std::size_t i = 0; i < N; ++i) {
    for (std::size_t j = i + 1; j < N; ++j) {
      if (same(ids[i], ids[j])) return false;
    }
  }
  return true;
}

// Every component class, in the order in which NewComponent tries them.
ComponentClasses AllComponentClasses();

// A new component of the class whose object ID equals object_id exactly; empty when none does.
std::shared_ptr<Component> NewComponent(const std::string& object_id);
// Whether a component class has object_id as its object ID, without making one (making one can
// load an engine, with its lines).
bool ClaimsObject(const std::string& object_id);
// The folder into which the component of object_id installs what it receives; empty when no
// class claims the ID or its component writes nowhere past its work directory.
std::filesystem::path WritesTo(const std::string& object_id);
// The name of the staged file that stays in the work directory of object_id's component after
// every Install, until the next staging replaces it; null when no class claims the ID or its
// Install removes the file.
const char* StagedFileThatStays(const std::string& object_id);

// By feature name: the classes that `-f` with that name adds, in the order it adds them.
const std::map<std::string, std::vector<const ComponentClass*>>& FeatureRequests();
// By feature name: the object IDs whose update counts as an update of that feature.
const std::map<std::string, std::set<std::string>>& FeatureGroups();
// The object IDs whose update counts as an update of the client's features.
const std::set<std::string>& FeatureComponents();

}  // namespace update::component
