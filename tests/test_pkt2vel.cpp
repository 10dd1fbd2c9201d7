#include <gtest/gtest.h>
TEST(Pkt2vel, Placeholder) {}
