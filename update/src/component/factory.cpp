/*
 * Builds one table of component classes at compile time from a type list, and answers every lookup
 * by object ID from that table. The first class whose ID matches makes the component, names the
 * folder it writes to, or names the staged file that stays. Static assertions reject two classes
 * with the same ID, or two at the same place in one feature's request. The feature tables are
 * derived once from the same list on their first call and returned by reference.
 */
#include "component/factory.h"

#include <algorithm>
#include <iterator>

#include "component/av.h"
#include "component/icdb.h"
#include "component/isdb.h"
#include "component/object_id.h"
#include "component/qobi.h"
#include "component/sandbox.h"
#include "component/vuln.h"
#include "component/zove.h"

namespace update::component {

namespace {

// Each class gets its own instantiation, so a ComponentClass can hold a plain function pointer
// that makes that concrete type.
template <typename T>
std::shared_ptr<Component> Make() {
  return std::make_shared<T>();
}

template <typename T>
constexpr ComponentClass ClassOf() {
  constexpr const Identity& id = T::kIdentity;
  // A request order of 0 keeps the class out of FeatureRequests. A nonzero one needs a feature,
  // because FeatureRequests files the class under that feature's name.
  static_assert(id.request_order >= 0, "a request order counts from 1; 0 means not requested");
  static_assert(id.request_order == 0 || id.feature != nullptr,
                "only a component of a feature's group can be requested by that feature");
  // The staged file's name enters the table only for a class whose kStagedFileStays is true;
  // otherwise it is null, which StagedFileThatStays passes on.
  return ComponentClass{&ObjectID<T>, &Make<T>, id.feature, id.request_order,
                        id.feature_component.counts, &T::WritesTo,
                        T::kStagedFileStays ? id.file_name : nullptr};
}

template <typename... T>
struct Table {
  // The pack expansion keeps the order of the list below, and that is the order in which Claiming
  // searches.
  static constexpr ComponentClass kClasses[] = {ClassOf<T>()...};
  // The IDs are also kept as plain texts, so that ObjectIDsDiffer can compare them in a constant
  // expression.
  static constexpr const char* kObjectIDs[] = {T::kIdentity.id...};
};

// Every component class, in the order in which NewComponent tries them: adding a class is adding
// its line here (and its header above).
using Classes = Table<  //
    AVEngine,
    AVMainSignature,
    AVMainSignatureDelta,
    AVExtSignature,
    AVExtSignatureDelta,
    VulnEngine,
    VulnSignature,
    QOBI,
    ZOVE,
    ICDB,
    ISDBMap,
    ISDBApps,
    SandboxSignature>;

constexpr const auto& kClasses = Classes::kClasses;

// A second class with an object ID already taken would never be made: NewComponent returns the
// first.
static_assert(ObjectIDsDiffer(Classes::kObjectIDs), "two component classes share an object ID");

// Two classes at the same place of one feature's request would make the order of `-f` depend on
// the order of this list.
constexpr bool RequestOrdersDiffer() {
  for (const ComponentClass& a : kClasses) {
    for (const ComponentClass& b : kClasses) {
      // Each ordered pair is checked, skipping a class against itself. Classes with order 0 are
      // never compared, since they are never requested.
      if (&a != &b && a.request_order != 0 && a.feature == b.feature &&
          a.request_order == b.request_order) {
        return false;
      }
    }
  }
  return true;
}
static_assert(RequestOrdersDiffer(), "two components share a place in one feature's request");

// The first class whose object ID is object_id; null when none is.
const ComponentClass* Claiming(const std::string& object_id) {
  for (const ComponentClass& c : kClasses) {
    // An ID must match the whole 17-character text; a prefix or a longer text claims nothing.
    if (c.object_id() == object_id) return &c;
  }
  return nullptr;
}

}  // namespace

// A view over the static table; its pointers stay valid for the whole run.
ComponentClasses AllComponentClasses() { return {std::begin(kClasses), std::end(kClasses)}; }

std::shared_ptr<Component> NewComponent(const std::string& object_id) {
  const ComponentClass* c = Claiming(object_id);
  return c != nullptr ? c->make() : nullptr;
}

// Searches the table only, so unlike NewComponent it constructs nothing.
bool ClaimsObject(const std::string& object_id) { return Claiming(object_id) != nullptr; }

std::filesystem::path WritesTo(const std::string& object_id) {
  const ComponentClass* c = Claiming(object_id);
  return c != nullptr ? c->writes_to() : std::filesystem::path();
}

const char* StagedFileThatStays(const std::string& object_id) {
  const ComponentClass* c = Claiming(object_id);
  return c != nullptr ? c->staged_file_stays : nullptr;
}

const std::map<std::string, std::vector<const ComponentClass*>>& FeatureRequests() {
  // Built on the first call and thread-safe by the language; every later call returns the same
  // map.
  static const auto table = [] {
    std::map<std::string, std::vector<const ComponentClass*>> t;
    for (const ComponentClass& c : kClasses) {
      // t[c.feature] creates a feature's vector at its first requested class. The sort below then
      // puts ICDB, whose order is 1, ahead of any class of the same feature whose order is 2.
      if (c.request_order != 0) t[c.feature].push_back(&c);
    }
    for (auto& [name, classes] : t) {
      std::sort(classes.begin(), classes.end(), [](const ComponentClass* a, const ComponentClass* b) {
        return a->request_order < b->request_order;
      });
    }
    return t;
  }();
  return table;
}

const std::map<std::string, std::set<std::string>>& FeatureGroups() {
  static const auto table = [] {
    std::map<std::string, std::set<std::string>> t;
    for (const ComponentClass& c : kClasses) {
      // Every class with a feature is grouped, whether or not it is requested, so a group can hold
      // IDs that `-f` never adds.
      if (c.feature != nullptr) t[c.feature].insert(c.object_id());
    }
    return t;
  }();
  return table;
}

const std::set<std::string>& FeatureComponents() {
  static const auto ids = [] {
    std::set<std::string> s;
    for (const ComponentClass& c : kClasses) {
      // Taken from each class's FeatureComponent, which every Identity must state.
      if (c.feature_component) s.insert(c.object_id());
    }
    return s;
  }();
  return ids;
}

}  // namespace update::component
