#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <glib.h>

#include "commands_previews.hpp"
#include "commands_test_support.hpp"

using namespace tarnwick;
using namespace tarnwick::desktop;
using namespace twk_cmd_test;
using ::testing::StartsWith;

namespace {

img::Image decode_url(const std::string& url) {
    const std::string prefix = "data:image/jpeg;base64,";
    EXPECT_EQ(url.rfind(prefix, 0), 0u);
    gsize n = 0;
    guchar* bytes = g_base64_decode(url.c_str() + prefix.size(), &n);
    auto image = vips::VImage::new_from_buffer(bytes, n, "").copy_memory();
    g_free(bytes);
    return image;
}

TEST(ThumbnailDataUrl, SizesFitTheSquareBothWays) {
    Scratch s;
    struct Case {
        uint32_t w, h;
        std::optional<uint32_t> box;
        int pw, ph;
    };
    const Case cases[] = {
        {400, 100, 80, 80, 20},  {40, 20, 80, 80, 40},        {5000, 10, 80, 80, 1},
        {30, 60, std::nullopt, 50, 100}, {30, 30, 0, 1, 1},
    };
    for (const auto& c : cases) {
        const fs::path f = write_image(s / "img.png", Canvas(c.w, c.h));
        auto url = get_thumbnail_data_url(f.string(), c.box);
        ASSERT_TRUE(url.ok()) << url.error().message();
        const img::Image im = decode_url(*url);
        EXPECT_EQ(im.width(), c.pw) << c.w << "x" << c.h;
        EXPECT_EQ(im.height(), c.ph) << c.w << "x" << c.h;
        EXPECT_EQ(im.bands(), 3);
    }
    write_image(s / "alpha.png", Canvas(20, 20).paint(0, 0, 20, 20, 10, 200, 10, 0));
    const img::Image a = decode_url(*get_thumbnail_data_url((s / "alpha.png").string(), 20));
    EXPECT_GT(a.getpoint(10, 10)[1], 180) << "the stored colour of transparent pixels shows";
    EXPECT_THAT(get_thumbnail_data_url((s / "none.png").string(), 80).error().message(),
                StartsWith("Failed to load image: "));
}

}  // namespace
