// The public interface as a host sees it: the shared library through velotone.h alone.
#include <gtest/gtest.h>

#include "velotone/velotone.h"

extern "C" int velotone_c99_convert_check(void);

TEST(CInterface, HeaderWorksFromStrictC) {
    EXPECT_EQ(velotone_c99_convert_check(), 1);
}
