// The lines the protocol code logged while a fuzz target asked for them.
#pragma once

#include <string>
#include <vector>

namespace fuzz_support {

// From now on every line is kept (formatted), until the next call; the lines kept so far go.
void CaptureLines();
const std::vector<std::string>& Lines();

}  // namespace fuzz_support
