#include "strtoint.h"

#include <gtest/gtest.h>

TEST(StrToInt, Smoke)
{
    EXPECT_EQ(StrToInt("42"), 42);
}
