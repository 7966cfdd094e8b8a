#include <gtest/gtest.h>
TEST(Dbc, Placeholder) {}
