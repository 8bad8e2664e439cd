#include "common/expected.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

// A text value and a text error share one type: the side taken must still be the one returned.
common::Expected<std::string> name_or_error(bool ok) {
    if (!ok) return common::Unexpected("无效");
    return std::string("名称");
}

TEST(Expected, KeepsTheSideItWasMadeWithEvenWhenValueAndErrorShareAType) {
    const auto good = name_or_error(true);
    ASSERT_TRUE(good.has_value());
    EXPECT_EQ(good.value(), "名称");
    EXPECT_EQ(good->size(), std::string("名称").size());

    const auto bad = name_or_error(false);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "无效");
    EXPECT_THROW((void)bad.value(), std::bad_variant_access);
}

TEST(Expected, MovesAMoveOnlyValueOut) {
    common::Expected<std::unique_ptr<int>> made = std::make_unique<int>(7);
    ASSERT_TRUE(made);
    std::unique_ptr<int> owned = std::move(made).value();
    EXPECT_EQ(*owned, 7);
}

TEST(Expected, VoidStatusAndACustomErrorType) {
    struct IoError {
        int code = 0;
        std::string text;
    };
    const common::Expected<void, IoError> done;
    EXPECT_TRUE(done.has_value());
    const common::Expected<void, IoError> failed = common::Unexpected(IoError{5, "gone"});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code, 5);
    EXPECT_EQ(failed.error().text, "gone");

    const common::Status status = common::Unexpected(std::string("拒绝"));
    EXPECT_EQ(status.error(), "拒绝");
}

}  // namespace
