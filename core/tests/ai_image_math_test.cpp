/*
 * Checks the arithmetic around the image models on small pictures built in memory, with no model
 * loaded. The upscaling tests follow a picture's path: a tile size is chosen, a grid is planned,
 * tiles become tensors and return as pixels, overlapping tiles are blended, and the sharpening
 * passes finish the result. The remaining tests cover segmentation masks, background removal and
 * background blur. Expected values are mostly worked out by hand, so a change in rounding or in a
 * limit shows up as a failure. The tests share only the process environment, which a scoped helper
 * restores.
 */
#include "ai/ai_image_math.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <set>

using namespace tarnwick::aimath;

namespace {

// The list gives one pixel's channels and is repeated for every pixel. It must hold exactly c
// values: a longer list would spill into the next pixel and, at the last one, past the end of the
// buffer.
Image8 filled(uint32_t w, uint32_t h, uint32_t c, std::initializer_list<uint8_t> value) {
    Image8 img(w, h, c);
    for (size_t i = 0; i < size_t(w) * h; ++i) {
        size_t k = 0;
        for (uint8_t v : value) img.px[i * c + k++] = v;
    }
    return img;
}

// Sets or removes an environment variable for one scope and puts the earlier state back at the
// end, even when an ASSERT leaves the test early. The environment belongs to the whole process, so
// a leftover value would change later tests.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        // The old value is copied before the change, because the pointer from getenv may become
        // invalid once setenv or unsetenv runs.
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) setenv(name, value, 1);
        else unsetenv(name);
    }
    // An empty optional means that the variable did not exist. It is then removed rather than set
    // to an empty string, which the parsers tested here treat as a bad value.
    ~ScopedEnv() {
        if (old_) setenv(name_, old_->c_str(), 1);
        else unsetenv(name_);
    }

private:
    // Only the pointer is kept, so the name has to outlive the object; string literals do.
    const char* name_;
    std::optional<std::string> old_;
};

}  // namespace

// A number outside 256..4096 and a text that is no number give different warnings, and only the
// second quotes the text. 4294967296 is one more than 32 bits can hold, so it counts as unparsable
// rather than out of range. Surrounding blanks and a plus sign are accepted.
TEST(TileSizeOverride, ParsesAndRejects) {
    struct Case {
        const char* raw;
        std::optional<uint32_t> size;
        // Null means that no warning may be given.
        const char* warning;
    };
    const Case cases[] = {
        {"300", 300, nullptr},
        {" +512\t", 512, nullptr},
        {"256", 256, nullptr},
        {"4096", 4096, nullptr},
        {"4097", std::nullopt, "AI: Ignoring TARNWICK_TILE_SIZE=4097 (valid range is 256..4096)"},
        {"100", std::nullopt, "AI: Ignoring TARNWICK_TILE_SIZE=100 (valid range is 256..4096)"},
        {" big ", std::nullopt, "AI: Ignoring TARNWICK_TILE_SIZE=' big ' (must parse to integer)"},
        {"", std::nullopt, "AI: Ignoring TARNWICK_TILE_SIZE='' (must parse to integer)"},
        {"-300", std::nullopt, "AI: Ignoring TARNWICK_TILE_SIZE='-300' (must parse to integer)"},
        {"4294967296", std::nullopt,
         "AI: Ignoring TARNWICK_TILE_SIZE='4294967296' (must parse to integer)"},
        {"5e2", std::nullopt, "AI: Ignoring TARNWICK_TILE_SIZE='5e2' (must parse to integer)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.raw);
        auto r = parse_tile_size_override(c.raw);
        EXPECT_EQ(r.size, c.size);
        if (c.warning) EXPECT_EQ(r.warning, std::optional<std::string>(c.warning));
        else EXPECT_FALSE(r.warning);
    }
}

// The ladder lists the sizes strictly below the given one, largest first, and ends at 256. A start
// of 256 therefore leaves nothing to retry with, and 300, which is no rung itself, still leads to
// 256.
TEST(TileLadder, SmallerSizes) {
    EXPECT_EQ(smaller_tile_sizes(512), (std::vector<uint32_t>{448, 384, 320, 256}));
    EXPECT_TRUE(smaller_tile_sizes(256).empty());
    EXPECT_EQ(smaller_tile_sizes(300), (std::vector<uint32_t>{256}));
    EXPECT_EQ(smaller_tile_sizes(5000).size(), 12u);
    EXPECT_EQ(smaller_tile_sizes(2048).front(), 1536u);
}

// Both tables include their upper limits: 1,000,000 pixels still give 512 and 1,001,000 give 768;
// 4096 MB give 320 and 4097 MB give 384. Above 12288 MB there is no cap, while an unknown amount
// of memory gets the cautious cap of 512.
TEST(TileLadder, BaseSizeAndVramCap) {
    EXPECT_EQ(base_tile_size(1000, 1000), 512u);   // exactly 1 MP
    EXPECT_EQ(base_tile_size(1001, 1000), 768u);
    EXPECT_EQ(base_tile_size(2000, 2000), 768u);   // 4 MP
    EXPECT_EQ(base_tile_size(4000, 2000), 1024u);  // 8 MP
    EXPECT_EQ(base_tile_size(4000, 2500), 1536u);  // 10 MP
    EXPECT_EQ(base_tile_size(5000, 4000), 2048u);  // 20 MP
    EXPECT_EQ(vram_tile_cap(std::nullopt), 512u);
    EXPECT_EQ(vram_tile_cap(4096), 320u);
    EXPECT_EQ(vram_tile_cap(4097), 384u);
    EXPECT_EQ(vram_tile_cap(6144), 384u);
    EXPECT_EQ(vram_tile_cap(8192), 512u);
    EXPECT_EQ(vram_tile_cap(10240), 640u);
    EXPECT_EQ(vram_tile_cap(12288), 768u);
    EXPECT_EQ(vram_tile_cap(12289), std::nullopt);
}

// Tiles overlap by 64 pixels, so the step is the tile size less 64. A side longer than the tile
// needs ceil((side - size) / step) + 1 tiles: for 3000 that is ceil(2488 / 448) + 1 = 7. At 961
// two tiles reach only 448 + 512 = 960, so a third is needed.
TEST(TilePlan, GridCoversImageAndEndsAtEdges) {
    struct Case {
        uint32_t w, h, s, step, nx, ny;
    };
    const Case cases[] = {
        {3000, 2000, 512, 448, 7, 5},
        {500, 400, 512, 448, 1, 1},
        {600, 300, 512, 448, 2, 1},  // only wider than the tile
        {300, 900, 256, 192, 2, 5},
        {961, 961, 512, 448, 3, 3},  // a nominal origin that lands exactly on the edge
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h << " s=" << c.s);
        TilePlan p = plan_tiles(c.w, c.h, c.s);
        EXPECT_EQ(p.step, c.step);
        EXPECT_EQ(p.nx, c.nx);
        EXPECT_EQ(p.ny, c.ny);
        ASSERT_EQ(p.tiles.size(), size_t(p.count()));
        std::vector<uint8_t> covered(size_t(c.w) * c.h, 0);
        for (const auto& t : p.tiles) {
            ASSERT_LE(t.x0 + t.w, c.w);
            ASSERT_LE(t.y0 + t.h, c.h);
            // Tiles at the right and bottom are moved back, not cut, so all tiles of a plan have
            // the same size. A tile is smaller than s only where the whole picture is.
            EXPECT_EQ(t.w, std::min(c.s, c.w));
            EXPECT_EQ(t.h, std::min(c.s, c.h));
            for (uint32_t y = t.y0; y < t.y0 + t.h; ++y)
                for (uint32_t x = t.x0; x < t.x0 + t.w; ++x) covered[size_t(y) * c.w + x] = 1;
        }
        // The map has one byte per pixel, and a single 0 left in it means a gap between tiles.
        EXPECT_EQ(std::count(covered.begin(), covered.end(), 0), 0);
        // Last tile of the grid ends at the bottom-right corner.
        EXPECT_EQ(p.tiles.back().x0 + p.tiles.back().w, c.w);
        EXPECT_EQ(p.tiles.back().y0 + p.tiles.back().h, c.h);
    }
    // Tile 6 is the last of the first row. Its nominal origin is 6 * 448 = 2688, and 2688 + 512
    // would pass 3000, so it starts at 2488 and overlaps its neighbour by more than 64.
    EXPECT_EQ(plan_tiles(3000, 2000, 512).tiles[6].x0, 3000u - 512u);
    // 100 - 64 would be a step of 36; the step does not go below 64.
    EXPECT_EQ(tile_step(100), 64u);
    EXPECT_EQ(tile_count_f64(3000, 512, 448), 7u);
}

// The need is 256 bytes for each pixel of the source: 3000 x 2000 gives 1,536,000,000 bytes, or
// 1464.8 MB, which is 1464 cut down and 1465 rounded. A product that does not fit in 64 bits gives
// no value instead of a wrapped small one.
TEST(TilePlan, AccumulationBytes) {
    EXPECT_EQ(whole_mb(*accumulation_bytes(3000, 2000)), 1464u);
    EXPECT_EQ(rounded_mb(*accumulation_bytes(3000, 2000)), 1465u);
    EXPECT_EQ(*accumulation_bytes(2000, 1500), 768000000ull);
    EXPECT_FALSE(accumulation_bytes(0xFFFFFFFFu, 0xFFFFFFFFu).has_value());
}

// The expected figures fit 19 bytes for each pixel of the x4 picture: 8000 x 6000 x 19 =
// 912,000,000 bytes, shown as 869MB. With no budget given, the limit of 10,000,000 pixels per side
// still applies: 2500001 * 4 is 10000004, just beyond it.
TEST(TilePlan, CanvasTooLargeIsRefused) {
    struct Case {
        uint32_t w, h, factor;
        std::optional<uint64_t> budget_mb;
        const char* error;  // nullptr: accepted
    };
    const Case cases[] = {
        {2000, 1500, 4, 19660, nullptr},
        {2000, 1500, 4, std::nullopt, nullptr},
        {2000, 1500, 4, 800, "Image too large to upscale: 2000x1500 -> 8000x6000 needs 869MB of buffers, "
                             "beyond the memory limit of 800MB (set by TARNWICK_MAX_MEMORY_MB)"},
        // x2 counts the buffers of the halved picture: a quarter of the x4 need.
        {2000, 1500, 2, 800, nullptr},
        {2000, 1500, 2, 200, "Image too large to upscale: 2000x1500 -> 4000x3000 needs 217MB of buffers, "
                             "beyond the memory limit of 200MB (set by TARNWICK_MAX_MEMORY_MB)"},
        {1, 1, 2, 1, nullptr},
        {2500001, 1, 4, std::nullopt, "Image too large to upscale: 2500001x1 -> 10000004x4 needs 724MB of buffers, "
                                      "beyond 10000000 pixels per side"},
        {0xFFFFFFFFu, 0xFFFFFFFFu, 4, std::nullopt, nullptr /* checked below */},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h << " x" << c.factor);
        auto st = check_upscale_memory(c.w, c.h, c.factor, c.budget_mb);
        // Only the refusal is checked for this size, not its text.
        if (c.w == 0xFFFFFFFFu) {
            EXPECT_FALSE(st.ok());
            continue;
        }
        if (!c.error) {
            EXPECT_TRUE(st.ok());
        } else {
            ASSERT_FALSE(st.ok());
            EXPECT_EQ(st.error().message(), c.error);
        }
    }
}

// Unlike the tile size, the budget has no upper limit apart from 64 bits: the largest such number
// is accepted and the next one is refused. Zero is refused too, and the warning quotes the text as
// given, blanks included.
TEST(TilePlan, MemoryBudgetOverrideText) {
    struct Case {
        const char* raw;
        std::optional<uint64_t> mb;
    };
    const Case cases[] = {
        {"512", 512},
        {" +64\n", 64},
        {"18446744073709551615", 18446744073709551615ull},
        {"0", std::nullopt},
        {"-5", std::nullopt},
        {"1.5", std::nullopt},
        {"2G", std::nullopt},
        {"", std::nullopt},
        {"18446744073709551616", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.raw);
        auto r = parse_memory_budget_override(c.raw);
        EXPECT_EQ(r.mb, c.mb);
        if (c.mb) EXPECT_FALSE(r.warning);
        else
            EXPECT_EQ(r.warning, fmt::format("AI: Ignoring TARNWICK_MAX_MEMORY_MB='{}' (must be a whole number of "
                                             "megabytes above 0)",
                                             c.raw));
    }
}

TEST(TileAccumulator, FeatheredBlendOfOverlappingTiles) {
    // The weight is the distance to the nearer tile edge plus 0.5, kept between 1 and 128. At
    // index 0 the 0.5 is raised to 1, and at index 255 the 255.5 is cut to 128. The lower bound
    // keeps border pixels from losing all weight.
    EXPECT_FLOAT_EQ(feather_weight(0, 512), 1.0f);
    EXPECT_FLOAT_EQ(feather_weight(10, 512), 10.5f);
    EXPECT_FLOAT_EQ(feather_weight(255, 512), 128.0f);
    EXPECT_FLOAT_EQ(feather_weight(511, 512), 1.0f);

    // An 8-pixel tile is small enough that the cap of 128 plays no part, so the blend can be
    // worked out by hand.
    TileAccumulator acc(12, 4);
    ASSERT_TRUE(acc.ok());
    // Two tiles that overlap over columns 4..7 with different colours, one pixel never
    // covered until the last tile (column 11).
    ASSERT_TRUE(acc.add(filled(8, 4, 3, {100, 0, 200}), 0, 0));
    ASSERT_TRUE(acc.add(filled(8, 4, 3, {200, 50, 0}), 3, 0));
    // A tile reaching past the canvas is cut at its edge.
    ASSERT_TRUE(acc.add(filled(8, 8, 3, {255, 255, 255}), 10, 2));
    auto out = acc.finish();
    ASSERT_TRUE(out.ok());
    ASSERT_EQ(out->width, 12u);
    EXPECT_EQ(out->at(0, 0)[0], 100);    // only the first tile
    EXPECT_EQ(out->at(9, 2)[1], 50);     // only the second tile
    // Column 5: first tile weight min(5.5, 2.5)=2.5, second min(2.5, 5.5)=2.5: the mean.
    EXPECT_EQ(out->at(5, 1)[0], 150);
    EXPECT_EQ(out->at(5, 1)[2], 100);
    // Column 4: weights 3.5 (first) and 1.5 (second).
    EXPECT_EQ(out->at(4, 0)[0], uint8_t((100 * 3.5 + 200 * 1.5) / 5.0));
    // The second tile ends at column 10 and the third starts at row 2. With a weight sum of 0 the
    // pixel must become black without a division by zero.
    EXPECT_EQ(out->at(11, 1)[0], 0);  // no weight: black
    EXPECT_EQ(out->at(11, 1)[1], 0);
    EXPECT_EQ(out->at(11, 3)[0], 255);
    // finish() gives up the sums, so an accumulator serves one picture only.
    EXPECT_FALSE(acc.ok());  // empty afterwards
}

// Sums held one row of tiles at a time give the picture that sums over the whole canvas
// give, byte for byte: rows of tiles that overlap, a last row moved back to the edge, a gap
// that no tile covers, tiles cut at the canvas's right and bottom edges.
TEST(TileAccumulator, BandsGiveTheWholeCanvasResult) {
    struct Tile {
        uint32_t x, y, w, h;
    };
    const uint32_t W = 300, H = 260;
    // The tiles come in order of their top row. A band can be completed and reused only when no
    // later tile reaches back into it, so this order matters for the banded runs.
    const std::vector<Tile> tiles = {{0, 0, 128, 96},    {100, 0, 128, 96},  {200, 0, 128, 96},
                                     {0, 64, 128, 96},   {100, 64, 128, 96}, {200, 64, 100, 96},
                                     {0, 170, 128, 96},  {172, 170, 128, 96}};  // rows 160..169 covered by none
    // A band as high as the canvas holds all sums at once and serves as the reference. The lambda
    // returns a value and so cannot use ASSERT; after a failure it returns an empty picture, which
    // the size check or the comparison below then catches.
    auto run = [&](uint32_t band) {
        TileAccumulator acc(W, H, band);
        EXPECT_TRUE(acc.ok());
        uint32_t k = 0;
        for (const Tile& t : tiles) {
            Image8 tile(t.w, t.h, 3);
            // The values depend on the byte position and on the tile number k, so a shifted row or
            // two tiles swapped in the sums change the result.
            for (size_t i = 0; i < tile.px.size(); ++i) tile.px[i] = uint8_t((i * 31 + k * 57) % 251);
            EXPECT_TRUE(acc.add(tile, t.x, t.y));
            ++k;
        }
        auto out = acc.finish();
        EXPECT_TRUE(out.ok());
        return out.ok() ? std::move(out).value() : Image8();
    };
    const Image8 whole = run(H);
    ASSERT_EQ(whole.px.size(), size_t(W) * H * 3);
    EXPECT_EQ(whole.at(50, 165)[0], 0);  // the gap stays black
    // The tallest tile has 96 rows, so 96 is the tightest band that holds one whole row of tiles;
    // 100 and 128 make the band ends fall elsewhere.
    for (uint32_t band : {96u, 100u, 128u}) {
        SCOPED_TRACE(band);
        EXPECT_EQ(run(band).px, whole.px);
    }
}

TEST(TileAccumulator, FinishStopsWhenCancelled) {
    // 64 keeps the whole canvas and 20 works in bands. A cancel has to end both in the same way:
    // an error, and an accumulator that is no longer usable.
    for (uint32_t band : {64u, 20u}) {
        TileAccumulator acc(64, 64, band);
        ASSERT_TRUE(acc.add(filled(64, 20, 3, {9, 9, 9}), 0, 0));
        tarnwick::CancelToken token;
        token.request();
        auto out = acc.finish(&token);
        ASSERT_FALSE(out.ok());
        EXPECT_EQ(out.error().full(), "Cancelled");
        EXPECT_FALSE(acc.ok());
    }
}

TEST(TileTensor, PadsToEightAndCutsBackInProportion) {
    Image8 tile(300, 200, 3);
    for (uint32_t y = 0; y < 200; ++y)
        for (uint32_t x = 0; x < 300; ++x) {
            // The cast wraps above 255, so column 299 holds 299 - 256 = 43.
            tile.at(x, y)[0] = uint8_t(x);
            tile.at(x, y)[1] = uint8_t(y);
            tile.at(x, y)[2] = 255;
        }
    // Sides are padded up to a multiple of 8: 300 becomes 304 and 200 stays. The added columns
    // 300..303 repeat column 299, and the data is stored one colour plane after the other.
    PaddedTensor t = tile_to_tensor(tile);
    ASSERT_EQ(t.pw, 304u);
    ASSERT_EQ(t.ph, 200u);
    ASSERT_EQ(t.data.size(), 3u * 304 * 200);
    const size_t plane = 304 * 200;
    EXPECT_FLOAT_EQ(t.data[0 * plane + 10 * 304 + 302], float(uint8_t(299)) / 255.0f);  // repeated
    EXPECT_FLOAT_EQ(t.data[1 * plane + 199 * 304 + 3], 199.0f / 255.0f);
    EXPECT_FLOAT_EQ(t.data[2 * plane + 5], 1.0f);

    // A model output of 1216 x 800 (NCHW) is cut back to 1200 x 800.
    std::vector<float> outp(3 * 1216 * 800, 0.5f);
    outp[0] = 2.0f;   // limited to 1
    outp[1] = -1.0f;  // limited to 0
    // The scale comes from the output itself: 1216 / 304 = 4, so 300 * 4 = 1200 columns are kept
    // and the 16 columns made from padding are dropped. Leaving them in would shift the next
    // tile's pixels in the blend.
    auto r = tensor_to_tile(outp.data(), {1, 3, 800, 1216}, 300, 200, 304, 200);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->width, 1200u);
    EXPECT_EQ(r->height, 800u);
    EXPECT_EQ(r->at(0, 0)[0], 255);
    EXPECT_EQ(r->at(1, 0)[0], 0);
    EXPECT_EQ(r->at(2, 0)[0], 127);  // 0.5 * 255 truncated

    // NHWC layout: channel innermost.
    std::vector<float> nhwc(2 * 2 * 3);
    // Every pixel gets 0, 0.5 and 1 in its three channels. Reading this as planes would mix the
    // values, so the last pixel shows whether the layout was taken from the place of the 3 in the
    // shape.
    for (size_t i = 0; i < nhwc.size(); ++i) nhwc[i] = float(i % 3) / 2.0f;
    auto r2 = tensor_to_tile(nhwc.data(), {1, 2, 2, 3}, 2, 2, 2, 2);
    ASSERT_TRUE(r2.ok());
    EXPECT_EQ(r2->at(1, 1)[0], 0);
    EXPECT_EQ(r2->at(1, 1)[1], 127);
    EXPECT_EQ(r2->at(1, 1)[2], 255);
}

// A shape needs four dimensions, and a 3 where one of the two layouts has its channels. The second
// shape has four dimensions but no 3, so neither layout fits. The whole shape is put in the
// message.
TEST(TileTensor, ShapeErrors) {
    std::vector<float> d(64, 0.0f);
    auto rank = tensor_to_tile(d.data(), {1, 3, 8}, 2, 2, 8, 8);
    ASSERT_FALSE(rank.ok());
    EXPECT_EQ(rank.error().message(), "Unexpected upscale output rank: [1, 3, 8]");
    auto shape = tensor_to_tile(d.data(), {1, 4, 4, 4}, 1, 1, 8, 8);
    ASSERT_FALSE(shape.ok());
    EXPECT_EQ(shape.error().message(), "Unexpected upscale output shape: [1, 4, 4, 4]");
}

TEST(SegTensor, InputPlanesAndMaskFromChannelZero) {
    // Colours are divided by 255 and stored as planes: 51 becomes 0.2 at the start of the second
    // plane. The fourth channel, 7 here, has no place in the tensor.
    Image8 img = filled(kSegSide, kSegSide, 4, {255, 51, 0, 7});
    auto in = seg_input_tensor(img);
    ASSERT_EQ(in.size(), 3u * 320 * 320);
    EXPECT_FLOAT_EQ(in[0], 1.0f);
    EXPECT_FLOAT_EQ(in[320 * 320], 0.2f);
    EXPECT_FLOAT_EQ(in[2 * 320 * 320 + 99], 0.0f);

    std::vector<float> out(2 * 320 * 320, 0.9f);  // two channels: only the first is read
    // Values outside 0..1 are limited before the conversion; otherwise 1.5 * 255 would not fit in
    // a byte.
    out[0] = 1.5f;
    out[1] = -3.0f;
    out[2] = 0.5f;
    auto mask = seg_output_to_mask(out.data(), {1, 2, 320, 320});
    ASSERT_TRUE(mask.ok());
    EXPECT_EQ(mask->channels, 1u);
    EXPECT_EQ(mask->px[0], 255);
    EXPECT_EQ(mask->px[1], 0);
    EXPECT_EQ(mask->px[2], 127);
    EXPECT_EQ(mask->px[3], 229);  // 0.9 * 255 = 229.5, truncated

    auto bad = seg_output_to_mask(out.data(), {1, 320, 320});
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().message(), "Unexpected segmentation output shape: [1, 320, 320]");
    // A map smaller than the mask is refused, since it cannot fill 320 x 320.
    EXPECT_FALSE(seg_output_to_mask(out.data(), {1, 1, 160, 160}).ok());
    // A wider map: rows are read with its own stride.
    std::vector<float> wide(1 * 1 * 321 * 330, 0.0f);
    // The value sits at the start of row 1 of a map 330 wide. Read with a stride of 320, index 330
    // would be column 10 of row 1, and (0, 1) would be 0.
    wide[1 * 330 + 0] = 1.0f;
    auto w = seg_output_to_mask(wide.data(), {1, 1, 321, 330});
    ASSERT_TRUE(w.ok());
    EXPECT_EQ(w->at(0, 1)[0], 255);
    EXPECT_EQ(w->at(10, 0)[0], 0);
}

TEST(GaussianBlur, KeepsFlatAreasAndRepeatsEdges) {
    Image8 flat = filled(9, 7, 3, {10, 200, 77});
    // Equality to the byte requires normalised weights and rounding that loses nothing on a flat
    // area.
    EXPECT_EQ(gaussian_blur(flat, 1.2f).px, flat.px);

    // A vertical step: left half 0, right half 200. The edge columns see only their own
    // side (edge pixels repeated), the middle is smoothed and symmetric.
    Image8 step(10, 3, 1);
    for (uint32_t y = 0; y < 3; ++y)
        for (uint32_t x = 5; x < 10; ++x) step.at(x, y)[0] = 200;
    Image8 b = gaussian_blur(step, 0.8f);
    EXPECT_EQ(b.at(0, 1)[0], 0);
    EXPECT_EQ(b.at(9, 1)[0], 200);
    EXPECT_GT(b.at(4, 1)[0], 0);
    EXPECT_LT(b.at(5, 1)[0], 200);
    // Columns 4 and 5 mirror each other across the step: the share of bright weight that one
    // gains, the other loses, so they add up to 200.
    EXPECT_EQ(int(b.at(4, 1)[0]) + int(b.at(5, 1)[0]), 200);

    // Sigma without bound (a blur strength of infinity, or far beyond the picture): a
    // bounded kernel, every pixel pulled to the same mean; no sigma of 0 or below blurs.
    for (float sigma : {INFINITY, 1e30f}) {
        Image8 wide = gaussian_blur(step, sigma);
        EXPECT_NEAR(wide.at(0, 0)[0], wide.at(9, 2)[0], 40);
    }
    // For these sigmas the picture comes back unchanged rather than as an error.
    EXPECT_EQ(gaussian_blur(step, 0.0f).px, step.px);
    EXPECT_EQ(gaussian_blur(step, -3.0f).px, step.px);
    EXPECT_EQ(gaussian_blur(step, NAN).px, step.px);
}

TEST(UnsharpMask, ThresholdLimitAndFlatColour) {
    // Flat colour: only the colour round trip and its truncation.
    Image8 flat = filled(4, 4, 3, {120, 60, 200});
    // With the picture as its own blurred copy every difference is 0, so what remains is the
    // conversion to luma and back. It may cost one level, hence the tolerance of 1 throughout this
    // test.
    Image8 out = *unsharp_mask_luma_with(flat, flat, {0.35f});
    for (size_t i = 0; i < out.px.size(); ++i) EXPECT_NEAR(out.px[i], flat.px[i], 1);

    // Grey pixels: luma equals the channel value; the blurred copy is given directly.
    auto one = [](uint8_t v) { return filled(1, 1, 3, {v, v, v}); };
    struct Case {
        uint8_t pixel, blurred;
        float amount;
        int expected;
    };
    // With d = pixel - blurred, the pixel moves by amount * d, at most 16 either way, once d is
    // large enough. For example, 100 against 91 gives 100 + 9 = 109, while 0.8 * 50 = 40 is cut to
    // 16 and gives 116. With amount -1, d = -10 moves the pixel up by 10.
    const Case cases[] = {
        {100, 91, 1.0f, 109},   // d = 9: sharpened
        {100, 93, 1.0f, 100},   // d = 7: below the threshold, round trip only
        {100, 100, 1.0f, 99},   // d = 0: round trip only (99.99 truncated)
        {100, 50, 0.8f, 116},   // would move by 40: limited to 16
        {100, 150, 0.8f, 84},   // and downwards
        {100, 90, 0.0f, 99},    // amount 0 changes nothing but the round trip
        {100, 110, -1.0f, 110}, // a negative amount softens (moves towards the blur)
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << int(c.pixel) << " vs " << int(c.blurred));
        Image8 r = *unsharp_mask_luma_with(one(c.pixel), one(c.blurred), {c.amount});
        EXPECT_NEAR(r.px[0], c.expected, 1);
    }
    // 7.9 below the default threshold: unchanged. Colour pixel with luma gap 7.9.
    Image8 r = *unsharp_mask_luma_with(one(100), one(92), {1.0f, 8.5f});
    // The gap is 100 - 92 = 8, below the 8.5 passed as threshold. Sharpened in full, the pixel
    // would reach 108, well outside the tolerance.
    EXPECT_NEAR(r.px[0], 99, 1);
}

TEST(UnsharpMask, EnvironmentReplacesAmount) {
    Image8 img(16, 16, 3);
    for (uint32_t y = 0; y < 16; ++y)
        for (uint32_t x = 0; x < 16; ++x) {
            // Squares of 4 x 4 pixels with values 100 and 140 give edges strong enough to pass the
            // threshold, so that the amount has an effect.
            uint8_t v = (x / 4 + y / 4) % 2 ? 140 : 100;
            uint8_t* p = img.at(x, y);
            p[0] = p[1] = p[2] = v;
        }
    Image8 base = *unsharp_mask_luma(img, 0.8f, 0.35f);
    Image8 strong = *unsharp_mask_luma(img, 0.8f, 0.5f);
    // If both amounts gave the same picture, the comparisons below would prove nothing.
    ASSERT_NE(base.px, strong.px);
    {
        // The variable wins over the 0.35 passed in. It is read on each call, since the same
        // process has already run without it.
        ScopedEnv env("USM_AMOUNT", "0.5");
        EXPECT_EQ(unsharp_mask_luma(img, 0.8f, 0.35f)->px, strong.px);
    }
    {
        // A leading blank is refused here, whereas the tile size override accepts one.
        ScopedEnv env("USM_AMOUNT", " 0.5");  // does not parse: the caller's amount
        EXPECT_EQ(unsharp_mask_luma(img, 0.8f, 0.35f)->px, base.px);
    }
    {
        ScopedEnv env("USM_THRESHOLD", "1000");  // nothing passes the threshold
        Image8 none = *unsharp_mask_luma(img, 0.8f, 0.35f);
        // No luma difference can reach 1000, so the result must equal sharpening against an
        // identical copy, where every difference is 0.
        Image8 same = *unsharp_mask_luma_with(img, img, {0.35f});
        EXPECT_EQ(none.px, same.px);
    }
}

TEST(TextSnap, OtsuThreshold) {
    // With a single value there are no two classes to separate, and the middle, 128, is returned.
    EXPECT_EQ(otsu_threshold(filled(5, 5, 3, {90, 90, 90})), 128u);
    Image8 bw(4, 1, 3);
    for (uint32_t x = 0; x < 4; ++x) {
        uint8_t v = x % 2 ? 255 : 0;
        std::fill_n(bw.at(x, 0), 3, v);
    }
    // Any threshold from 0 to 254 splits black from white equally well; the lowest is returned.
    // The threshold itself belongs to the dark class.
    EXPECT_EQ(otsu_threshold(bw), 0u);
    // Two clusters around 40 and 200: the threshold lies between them.
    Image8 two(10, 1, 3);
    for (uint32_t x = 0; x < 10; ++x) std::fill_n(two.at(x, 0), 3, uint8_t(x < 5 ? 40 + x : 200 + x));
    uint32_t t = otsu_threshold(two);
    // The clusters hold 40..44 and 205..209. A result of 44 already puts the whole first cluster
    // on the dark side.
    EXPECT_GE(t, 44u);
    EXPECT_LT(t, 200u);
}

TEST(TextSnap, MovesOnlyEdgePixelsTowardsTheSigmoid) {
    // Flat picture: edge strength 0 everywhere, only the colour round trip.
    Image8 flat = filled(6, 6, 3, {90, 140, 30});
    Image8 f = *text_snap_with(flat, {});
    for (size_t i = 0; i < f.px.size(); ++i) EXPECT_NEAR(f.px[i], flat.px[i], 1);

    // Dark, middle and bright bands: Otsu puts the threshold at the middle band; pixels
    // beside an edge move towards black or white, pixels inside a band stay.
    auto bands = [] {
        Image8 img(20, 3, 3);
        for (uint32_t y = 0; y < 3; ++y)
            for (uint32_t x = 0; x < 20; ++x)
                std::fill_n(img.at(x, y), 3, uint8_t(x < 9 ? 20 : x < 11 ? 120 : 230));
        return img;
    };
    Image8 img = bands();
    EXPECT_EQ(otsu_threshold(img), 120u);
    Image8 s = *text_snap_with(img, {});
    EXPECT_NEAR(s.at(0, 1)[0], 20, 1);
    EXPECT_NEAR(s.at(19, 1)[0], 230, 1);
    // Columns 8 and 11 are the last dark and the first bright one, each beside the middle band.
    // The limits of 19 and 231 lie beyond the round trip's error of 1, so passing them proves that
    // the snap moved the pixel.
    EXPECT_LT(s.at(8, 1)[0], 19);   // darkened towards black
    EXPECT_GT(s.at(11, 1)[0], 231); // brightened towards white
    // Blend 0 turns the snap off.
    Image8 off = *text_snap_with(img, {0.06f, 0.0f});
    // The second parameter is the blend. With 0 the same edge pixel keeps its 20, apart from the
    // round trip.
    EXPECT_NEAR(off.at(8, 1)[0], 20, 1);

    // A single pixel has no neighbours to measure an edge against, and a picture without columns
    // gives an empty result, not an error.
    Image8 one = filled(1, 1, 3, {10, 20, 30});
    Image8 o = *text_snap_with(one, {});
    for (size_t i = 0; i < 3; ++i) EXPECT_NEAR(o.px[i], one.px[i], 1);
    EXPECT_TRUE(text_snap_with(Image8(0, 5, 3), {})->empty());
}

TEST(TextSnap, EnvironmentBlend) {
    Image8 img(20, 3, 3);
    for (uint32_t y = 0; y < 3; ++y)
        for (uint32_t x = 0; x < 20; ++x)
            std::fill_n(img.at(x, y), 3, uint8_t(x < 9 ? 20 : x < 11 ? 120 : 230));
    // Confirms that the default blend changes this picture; otherwise the comparison under the
    // variable would hold even if the variable were ignored.
    ASSERT_NE(text_snap(img)->px, text_snap_with(img, {0.06f, 0.0f})->px);
    ScopedEnv env("TEXT_SNAP_BLEND", "0");
    EXPECT_EQ(text_snap(img)->px, text_snap_with(img, {0.06f, 0.0f})->px);
}

// The sharpening passes after a large upscale run for seconds: a raised token stops each.
TEST(UpscalePasses, StopWhenCancelled) {
    Image8 img = filled(8, 200, 3, {90, 140, 30});
    tarnwick::CancelToken flag;
    const std::pair<const char*, std::function<tarnwick::Result<Image8>()>> passes[] = {
        {"unsharp mask", [&] { return unsharp_mask_luma(img, 0.8f, 0.35f, &flag); }},
        {"text snap", [&] { return text_snap(img, &flag); }},
    };
    for (const auto& [name, pass] : passes) {
        SCOPED_TRACE(name);
        // Each pass first has to succeed with the token lowered, so that the later failure can
        // only come from the token.
        ASSERT_TRUE(pass().ok());
        flag.request();
        auto stopped = pass();
        ASSERT_FALSE(stopped.ok());
        EXPECT_EQ(stopped.error().message(), "Cancelled");
        // The token is shared by both passes and must be lowered again, or the next one would fail
        // its first run.
        flag.reset();
    }
}

TEST(BackgroundRemoval, AlphaCurveIsContinuousAndRising) {
    const float t = 0.3f;
    struct Case {
        uint8_t mask, alpha;
    };
    // Below the threshold alpha = t*(m/t)^2, so it meets the upper branch at m = t.
    const Case cases[] = {{0, 0}, {38, 18}, {76, 75}, {77, 77}, {128, 150}, {202, 255}, {255, 255}};
    for (const auto& c : cases) EXPECT_EQ(removal_alpha(c.mask, t), c.alpha) << int(c.mask);
    for (float th : {0.1f, 0.3f, 0.5f, 0.7f}) {
        // Starting at -1 lets the first alpha of 0 pass both checks. A rise of at most 6 per mask
        // level rules out a hard edge at every tested threshold.
        int prev = -1;
        for (int m = 0; m < 256; ++m) {
            int a = removal_alpha(uint8_t(m), th);
            EXPECT_GE(a, prev) << "mask " << m << " threshold " << th;
            EXPECT_LE(a - prev, 6) << "jump at mask " << m << " threshold " << th;
            prev = a;
        }
    }
    EXPECT_FLOAT_EQ(removal_threshold(std::nullopt), 0.3f);
    EXPECT_FLOAT_EQ(removal_threshold(0.05f), 0.1f);
    EXPECT_FLOAT_EQ(removal_threshold(0.9f), 0.7f);
    EXPECT_FLOAT_EQ(removal_threshold(0.45f), 0.45f);
}

TEST(BackgroundRemoval, ReplacesAlphaAndHonoursCancel) {
    Image8 img = filled(3, 130, 4, {1, 2, 3, 44});
    Image8 mask(3, 130, 1);
    mask.px.assign(mask.px.size(), 255);
    mask.at(1, 1)[0] = 0;
    ASSERT_TRUE(apply_removal_alpha(img, mask, 0.3f, nullptr).ok());
    // The old alpha of 44 is replaced by the mask's value, not multiplied with it; a product would
    // have stayed at 44.
    EXPECT_EQ(img.at(0, 0)[3], 255);
    EXPECT_EQ(img.at(1, 1)[3], 0);
    EXPECT_EQ(img.at(1, 1)[0], 1);  // colours untouched

    tarnwick::CancelToken flag;
    flag.request();
    auto st = apply_removal_alpha(img, mask, 0.3f, &flag);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), "Cancelled");
}

TEST(BackgroundBlur, WorkingSizeAndSigma) {
    struct Case {
        uint32_t w, h;
        float strength;
        uint32_t ww, wh;
        float scale, sigma;
    };
    const Case cases[] = {
        {4000, 3000, 10.0f, 1024, 768, 0.256f, 2.56f},
        {800, 600, 0.0f, 800, 600, 1.0f, 1.0f},
        {800, 600, 0.5f, 800, 600, 1.0f, 1.0f},
        {800, 600, 7.0f, 800, 600, 1.0f, 7.0f},
        {1, 5000, 10.0f, 1, 1024, 0.2048f, 2.048f},
        {-1u, 1, 1.0f, 1024, 1, 1024.0f / 4294967295.0f, 1.0f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h);
        // The longer side is reduced to 1024 at most, and small pictures are not enlarged. Sigma
        // shrinks with the picture, 10 * 1024 / 4000 = 2.56, so the blur looks equally strong
        // after scaling back, and it is held at 1 or more. A side that would vanish, such as 1 *
        // 0.2048, stays 1.
        BlurPlan p = plan_background_blur(c.w, c.h, c.strength);
        EXPECT_EQ(p.work_w, c.ww);
        EXPECT_EQ(p.work_h, c.wh);
        EXPECT_FLOAT_EQ(p.scale, c.scale);
        EXPECT_FLOAT_EQ(p.sigma, c.sigma);
    }
    // NaN falls back to the lower bound of 1 instead of spreading into the kernel.
    EXPECT_FLOAT_EQ(plan_background_blur(10, 10, std::nanf("")).sigma, 1.0f);
}

TEST(BackgroundBlur, CompositeFollowsMaskAndKeepsAlpha) {
    Image8 src = filled(2, 200, 4, {200, 100, 0, 90});
    Image8 blurred = filled(2, 200, 4, {0, 0, 100, 255});
    Image8 mask(2, 200, 1);
    for (uint32_t y = 0; y < 200; ++y) {
        mask.at(0, y)[0] = 255;
        // A mask of 51 means 51 / 255 = 0.2 of the source and 0.8 of the blurred copy: red 200 *
        // 0.2 = 40, green 100 * 0.2 = 20, blue 100 * 0.8 = 80.
        mask.at(1, y)[0] = 51;  // a = 0.2
    }
    auto out = composite_blurred_background(src, blurred, mask, nullptr);
    ASSERT_TRUE(out.ok());
    const uint8_t* fg = out->at(0, 10);
    EXPECT_EQ(fg[0], 200);
    EXPECT_EQ(fg[2], 0);
    EXPECT_EQ(fg[3], 90);
    const uint8_t* bg = out->at(1, 150);
    EXPECT_EQ(bg[0], 40);
    EXPECT_EQ(bg[1], 20);
    EXPECT_EQ(bg[2], 80);
    EXPECT_EQ(bg[3], 90);  // the source's alpha, not the blurred copy's

    tarnwick::CancelToken flag;
    flag.request();
    auto c = composite_blurred_background(src, blurred, mask, &flag);
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error().message(), "Cancelled");
}

TEST(TileLadder, ChoiceWithVramCap) {
    struct Case {
        uint32_t w, h;
        bool cpu;
        std::optional<uint64_t> vram;
        uint32_t size;
        bool capped;
    };
    const Case cases[] = {
        {4000, 2500, false, 6144, 384, true},          // 10 MP: base 1536, cap 384
        {4000, 2500, true, 6144, 1536, false},         // the CPU ignores the cap
        {4000, 2500, false, std::nullopt, 512, true},  // unknown VRAM: cap 512
        {800, 600, false, std::nullopt, 512, false},   // cap equal to base: not capped
        {4000, 2500, false, 16384, 1536, false},       // large card: no cap
        {800, 600, false, 2048, 320, true},
    };
    for (const auto& c : cases) {
        // The size is the smaller of the base size and the memory cap, and capped is set only when
        // the cap really lowers it. At 800 x 600 the base is 512, so a cap of 512 is not reported,
        // while 2048 MB lowers it to 320.
        TileChoice t = choose_tile(c.w, c.h, c.cpu, c.vram);
        EXPECT_EQ(t.size, c.size);
        EXPECT_EQ(t.capped, c.capped);
    }
}

TEST(TileLadder, RetriesOnlyForLackOfMemory) {
    using R = tarnwick::Result<int>;
    struct Case {
        const char* name;
        std::function<R(uint32_t)> attempt;
        std::vector<uint32_t> tried;
        std::optional<int> value;
        std::string error;
        // Each retry logs two lines, one for the failure and one for the next attempt. Two retries
        // give 4 and four give 8; a final error adds none.
        size_t log_lines;
    };
    std::vector<uint32_t> tried;
    // Builds an attempt that fails for sizes above the limit. The text is added last and so
    // becomes the outermost message. Limit and text are captured by value because they end with
    // this call, while tried is shared with the checks below.
    auto oom_above = [&](uint32_t limit, std::string text) {
        return [&tried, limit, text](uint32_t s) -> R {
            tried.push_back(s);
            if (s > limit) return tarnwick::Error("Tile (0,0) inference failed").context("x").context(text);
            return int(s);
        };
    };
    const Case cases[] = {
        {"first size works", oom_above(1000, "unused"), {512}, 512, "", 0},
        {"E_OUTOFMEMORY in any case", oom_above(400, "ORT: e_OutOfMemory on device"), {512, 448, 384}, 384, "", 4},
        {"cause text counts",
         [&tried](uint32_t s) -> R {
             tried.push_back(s);
             // The memory text is in the inner cause and the outer message does not mention it, so
             // the whole chain has to be searched.
             if (s == 512) return tarnwick::Error("std::bad_alloc").context("Tile (0,0) inference failed");
             return 7;
         },
         {512, 448}, 7, "", 2},
        {"other errors are final",
         [&tried](uint32_t s) -> R {
             tried.push_back(s);
             return tarnwick::Error("Invalid input shape");
         },
         {512}, std::nullopt, "Invalid input shape", 0},
        {"cancel is final even with a memory text",
         [&tried](uint32_t s) -> R {
             tried.push_back(s);
             // Here the cause speaks of memory, but the outer message is the cancel. Checking for
             // memory first would start another attempt after the user had stopped the work.
             return tarnwick::Error("out of memory").context("Cancelled");
         },
         {512}, std::nullopt, "Cancelled", 0},
        {"last size's own error",
         [&tried](uint32_t s) -> R {
             tried.push_back(s);
             // With every size failing, the caller gets the error of the last attempt,
             // recognisable by its 256, and not that of the first.
             return tarnwick::Error(fmt::format("Failed to allocate {}", s));
         },
         {512, 448, 384, 320, 256}, std::nullopt, "Failed to allocate 256", 8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // All attempts append to the same list, so it must be emptied before each case.
        tried.clear();
        std::vector<std::string> lines;
        R r = run_tile_ladder<int>({512, 448, 384, 320, 256}, c.attempt,
                                   [&](const std::string& l) { lines.push_back(l); });
        EXPECT_EQ(tried, c.tried);
        EXPECT_EQ(lines.size(), c.log_lines);
        if (c.value) {
            ASSERT_TRUE(r.ok());
            EXPECT_EQ(*r, *c.value);
        } else {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error().message(), c.error);
        }
    }
    // The lines of one retry.
    tried.clear();
    std::vector<std::string> lines;
    (void)run_tile_ladder<int>({512, 448}, oom_above(448, "CUDA_ERROR_OUT_OF_MEMORY"),
                               [&](const std::string& l) { lines.push_back(l); });
    ASSERT_EQ(lines.size(), 2u);
    // The logged error shows the whole chain, outermost text first and the original cause last.
    EXPECT_EQ(lines[0],
              "AI: Tile size 512px failed due to memory pressure; trying next smaller tile. "
              "error=CUDA_ERROR_OUT_OF_MEMORY: x: Tile (0,0) inference failed");
    // The attempt count runs over the sizes passed in: 448 is the second of two.
    EXPECT_EQ(lines[1], "AI: Retrying upscale with smaller tile size 448px (attempt 2/2)");
}
