#include "quirn/telk_standin/program_path.hpp"

namespace telk_standin {

const std::string& program_path() {
    static const std::string path = QUIRN_TELK_STANDIN;
    return path;
}

}  // namespace telk_standin
