/*
 * Refuses every elevated relaunch with one fixed message and ignores all arguments.
 */
#include "quirn/service/elevation.hpp"

namespace quirn::elevation {

Result<void> relaunch_elevated(std::string_view, bool, std::string_view) {
    return Error("Administrator-Neustart ist nur unter Windows verfügbar.");
}

}  // namespace quirn::elevation
