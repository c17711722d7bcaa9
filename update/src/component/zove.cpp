#include "component/zove.h"

#include "component/stage.h"

namespace update::component {

ComponentVersion ZOVE::Version(const std::string&) { return ComponentVersion{}; }

std::string ZOVE::ZRVVersion(const std::string&) { return std::string(); }

bool ZOVE::Enabled() { return true; }

void ZOVE::AddData(const std::string& data, std::error_code& ec) {
  Stage<ZOVE>(kFileName, data, ec);
}

void ZOVE::Install(std::error_code& ec) { ec.clear(); }

}  // namespace update::component
