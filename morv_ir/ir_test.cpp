#include "morv_ir/ir.hpp"

#include <gtest/gtest.h>

TEST(Ir, SchemaVersion) { EXPECT_EQ(morv_ir::kSchemaVersion, 1u); }
