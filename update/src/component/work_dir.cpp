#include "component/work_dir.h"

namespace update::component {

std::filesystem::path WorkDirRoot() { return std::filesystem::path("/tmp/.velkarin") / "update"; }

}  // namespace update::component
