#include "quirn/proto/heads.hpp"
#include "quirn/proto/records.hpp"
