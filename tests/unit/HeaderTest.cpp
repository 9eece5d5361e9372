#include <gtest/gtest.h>

#include "ORQCamera.h"

TEST(Header, ProductListAnswers140) { EXPECT_EQ(ORQGetProductIDs(nullptr), 140); }
