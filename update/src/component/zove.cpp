/*
 * Installing the object list does nothing, so its staged file stays.
 */
#include "component/zove.h"

namespace update::component {

void ZOVE::Install(std::error_code& ec) { ec.clear(); }

}  // namespace update::component
