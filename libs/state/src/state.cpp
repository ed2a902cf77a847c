#include "quirn/state/state.hpp"
