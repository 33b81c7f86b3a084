#include <gtest/gtest.h>

#include "tovi/ToviError.h"

TEST(HostInterfaces, Placeholder) { EXPECT_EQ(ToviError::errorWithCode(1, "x")->code(), 1); }
