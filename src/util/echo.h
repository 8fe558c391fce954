// Where the debug echo goes: called with every block received, exactly as
// it was read, and with the few lines the session adds of its own.
#pragma once

#include <functional>
#include <string_view>

namespace nw {

using Echo = std::function<void(std::string_view block)>;

}  // namespace nw
