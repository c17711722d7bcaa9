#include "component/factory.h"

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

struct Maker {
  std::string (*object_id)();
  std::shared_ptr<Component> (*make)();
};

template <typename T>
std::shared_ptr<Component> Make() {
  return std::make_shared<T>();
}

template <typename T>
constexpr Maker MakerOf() {
  return Maker{&ObjectID<T>, &Make<T>};
}

// Every component class, in the order of the component table: adding a class is adding its
// line here (and its header above).
constexpr Maker kMakers[] = {
    MakerOf<AVEngine>(),
    MakerOf<AVMainSignature>(),
    MakerOf<AVMainSignatureDelta>(),
    MakerOf<AVExtSignature>(),
    MakerOf<AVExtSignatureDelta>(),
    MakerOf<VulnEngine>(),
    MakerOf<VulnSignature>(),
    MakerOf<QOBI>(),
    MakerOf<ZOVE>(),
    MakerOf<ICDB>(),
    MakerOf<ISDBMap>(),
    MakerOf<ISDBApps>(),
    MakerOf<SandboxSignature>(),
};

}  // namespace

std::shared_ptr<Component> NewComponent(const std::string& object_id) {
  for (const Maker& maker : kMakers) {
    if (maker.object_id() == object_id) return maker.make();
  }
  return nullptr;
}

}  // namespace update::component
