#include "morv_ir/ir.hpp"
