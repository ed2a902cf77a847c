#include "quirn/wrapper/state.hpp"
