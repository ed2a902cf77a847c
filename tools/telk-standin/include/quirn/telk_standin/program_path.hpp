// Where the build put the stand-in engine, for the tests and benchmarks that start it. The path lives in one small
// object of its own, so the units that use it compile the same in every checkout (and share a compiler cache).
#pragma once

#include <string>

// Namespace telk_standin, outside quirn: the stand-in engine is a program of its own, not part of the product.
namespace telk_standin {

// The absolute path of the stand-in engine program of this build folder.
const std::string& program_path();

}  // namespace telk_standin
