#pragma once
// Helpers for the image tests: synthetic images of every layout, files written from bytes,
// hand-built EXIF blocks (so each tag and value is under the test's control) and a
// collector of diagnostic events.

#include <gtest/gtest.h>

#include <cstdint>
#include <algorithm>
#include <cstring>
#include <functional>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tarnwick/convert/pipeline.hpp"
#include "tarnwick/image/image_ops.hpp"
#include "tarnwick/logging/log.hpp"
#include "tarnwick/platform/paths.hpp"

namespace tarnwick::testutil {

namespace fs = std::filesystem;

inline std::vector<uint8_t> read_bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void write_bytes(const fs::path& p, const std::vector<uint8_t>& b) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

// A private folder removed at the end of the test.
struct Scratch {
    TempDir dir = [] {
        auto d = TempDir::create("tarnwick-test-");
        if (!d.ok()) throw std::runtime_error(d.error().full());
        return std::move(d).value();
    }();
    fs::path operator/(const std::string& name) const { return dir.path() / name; }
};

// Deterministic content in any layout: channel c of pixel (x, y) varies with x, y and c;
// alpha (when present) is `alpha` (fraction of the maximum).
inline img::Image pattern(uint32_t w, uint32_t h, img::PixelLayout layout, double alpha = 1.0) {
    const int ch = img::channel_count(layout);
    const bool a = img::has_alpha(layout);
    std::vector<double> v(size_t(w) * h * ch);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x)
            for (int c = 0; c < ch; ++c) {
                double f = (a && c == ch - 1) ? alpha : double((x * 7 + y * 13 + c * 61) % 256) / 255.0;
                v[(size_t(y) * w + x) * ch + c] = f;
            }
    std::vector<uint8_t> raw;
    using L = img::PixelLayout;
    switch (layout) {
        case L::L8: case L::La8: case L::Rgb8: case L::Rgba8:
            for (double f : v) raw.push_back(uint8_t(f * 255 + 0.5));
            break;
        case L::L16: case L::La16: case L::Rgb16: case L::Rgba16:
            for (double f : v) {
                uint16_t s = uint16_t(f * 65535 + 0.5);
                raw.insert(raw.end(), reinterpret_cast<uint8_t*>(&s), reinterpret_cast<uint8_t*>(&s) + 2);
            }
            break;
        default:
            for (double f : v) {
                float s = float(f);
                raw.insert(raw.end(), reinterpret_cast<uint8_t*>(&s), reinterpret_cast<uint8_t*>(&s) + 4);
            }
    }
    return img::from_raw(raw.data(), w, h, layout);
}

inline std::vector<double> pixel(const img::Image& im, int x, int y) { return im.getpoint(x, y); }

// ---- EXIF blocks ----------------------------------------------------------------------

struct TiffEntry {
    uint16_t tag;
    uint16_t type;                // 1 BYTE, 2 ASCII, 3 SHORT, 4 LONG, 5 RATIONAL
    std::vector<uint32_t> values; // numbers (RATIONAL: numerator, denominator pairs)
    std::string text;             // ASCII
};

// A big-endian TIFF block: IFD0 entries, optionally a GPS IFD and IFD1 with a thumbnail.
inline std::vector<uint8_t> build_tiff(std::vector<TiffEntry> ifd0, std::vector<TiffEntry> gps = {},
                                       std::vector<uint8_t> thumbnail = {}) {
    std::vector<uint8_t> out = {'M', 'M', 0, 42, 0, 0, 0, 8};
    auto put16 = [](std::vector<uint8_t>& b, size_t at, uint32_t v) { b[at] = v >> 8; b[at + 1] = v & 0xff; };
    auto put32 = [](std::vector<uint8_t>& b, size_t at, uint32_t v) {
        b[at] = v >> 24; b[at + 1] = (v >> 16) & 0xff; b[at + 2] = (v >> 8) & 0xff; b[at + 3] = v & 0xff;
    };
    // Writes one IFD at the end of `out`; returns the offset of its next-IFD field.
    auto write_ifd = [&](std::vector<TiffEntry> entries) {
        std::sort(entries.begin(), entries.end(), [](auto& a, auto& b) { return a.tag < b.tag; });
        const size_t start = out.size();
        out.resize(start + 2 + entries.size() * 12 + 4, 0);
        put16(out, start, uint32_t(entries.size()));
        for (size_t i = 0; i < entries.size(); ++i) {
            const auto& e = entries[i];
            const size_t at = start + 2 + i * 12;
            std::vector<uint8_t> data;
            uint32_t count = 0;
            if (e.type == 2) {
                data.assign(e.text.begin(), e.text.end());
                data.push_back(0);
                count = uint32_t(data.size());
            } else {
                const int size = e.type == 1 ? 1 : e.type == 3 ? 2 : 4;
                count = e.type == 5 ? uint32_t(e.values.size() / 2) : uint32_t(e.values.size());
                for (uint32_t v : e.values) {
                    for (int k = size - 1; k >= 0; --k) data.push_back((v >> (8 * k)) & 0xff);
                }
            }
            put16(out, at, e.tag);
            put16(out, at + 2, e.type);
            put32(out, at + 4, count);
            if (data.size() <= 4) {
                for (size_t k = 0; k < data.size(); ++k) out[at + 8 + k] = data[k];
            } else {
                const size_t off = out.size();
                out.insert(out.end(), data.begin(), data.end());
                if (out.size() % 2) out.push_back(0);
                put32(out, at + 8, uint32_t(off));
            }
        }
        return start + 2 + entries.size() * 12;
    };
    if (!gps.empty()) ifd0.push_back({34853, 4, {0}, {}});
    const size_t next0 = write_ifd(ifd0);
    if (!gps.empty()) {
        // Patch the pointer entry now that the GPS IFD's place is known.
        const size_t gps_at = out.size();
        write_ifd(gps);
        const uint32_t n = (uint32_t(out[8]) << 8) | out[9];
        for (uint32_t i = 0; i < n; ++i) {
            const size_t at = 10 + i * 12;
            if (((out[at] << 8) | out[at + 1]) == 34853) put32(out, at + 8, uint32_t(gps_at));
        }
    }
    if (!thumbnail.empty()) {
        const size_t ifd1 = out.size();
        put32(out, next0, uint32_t(ifd1));
        const size_t data_at_guess = 0;
        (void)data_at_guess;
        write_ifd({{259, 3, {6}, {}}, {513, 4, {0}, {}}, {514, 4, {uint32_t(thumbnail.size())}, {}}});
        const size_t thumb_at = out.size();
        out.insert(out.end(), thumbnail.begin(), thumbnail.end());
        // Entries are sorted: 259, 513, 514; 513's value is at entry 1.
        put32(out, ifd1 + 2 + 1 * 12 + 8, uint32_t(thumb_at));
    }
    return out;
}

// The JPEG bytes with an APP1 EXIF segment holding `tiff` right after SOI.
inline std::vector<uint8_t> with_exif(const std::vector<uint8_t>& jpeg, const std::vector<uint8_t>& tiff) {
    std::vector<uint8_t> out = {0xFF, 0xD8, 0xFF, 0xE1};
    const size_t len = tiff.size() + 8;
    out.push_back(uint8_t(len >> 8));
    out.push_back(uint8_t(len & 0xff));
    for (char c : std::string("Exif")) out.push_back(uint8_t(c));
    out.push_back(0);
    out.push_back(0);
    out.insert(out.end(), tiff.begin(), tiff.end());
    out.insert(out.end(), jpeg.begin() + 2, jpeg.end());
    return out;
}

// Reads the TIFF block back: tag -> first numeric value or text, for IFD0 ("0:<tag>"),
// the Exif IFD ("exif:<tag>"), the GPS IFD ("gps:<tag>") and IFD1 ("1:<tag>").
inline std::map<std::string, std::string> parse_tiff(const std::vector<uint8_t>& t) {
    std::map<std::string, std::string> fields;
    if (t.size() < 8) return fields;
    const bool be = t[0] == 'M';
    auto u16 = [&](size_t at) -> uint32_t { return be ? (t[at] << 8) | t[at + 1] : (t[at + 1] << 8) | t[at]; };
    auto u32 = [&](size_t at) -> uint32_t {
        return be ? (uint32_t(t[at]) << 24) | (t[at + 1] << 16) | (t[at + 2] << 8) | t[at + 3]
                  : (uint32_t(t[at + 3]) << 24) | (t[at + 2] << 16) | (t[at + 1] << 8) | t[at];
    };
    std::function<void(size_t, const std::string&, bool)> walk = [&](size_t off, const std::string& name, bool chain) {
        if (off == 0 || off + 2 > t.size()) return;
        const uint32_t n = u16(off);
        for (uint32_t i = 0; i < n; ++i) {
            const size_t at = off + 2 + i * 12;
            if (at + 12 > t.size()) return;
            const uint32_t tag = u16(at), type = u16(at + 2), count = u32(at + 4);
            std::string value;
            if (type == 2) {
                const size_t p = count <= 4 ? at + 8 : u32(at + 8);
                for (size_t k = 0; k + 1 < count && p + k < t.size(); ++k) value.push_back(char(t[p + k]));
            } else if (type == 3) {
                value = std::to_string(u16(at + 8));
            } else if (type == 1) {
                value = std::to_string(t[at + 8]);
            } else {
                value = std::to_string(u32(at + 8));
            }
            fields[name + ":" + std::to_string(tag)] = value;
            if (tag == 34665) walk(u32(at + 8), "exif", false);
            if (tag == 34853) walk(u32(at + 8), "gps", false);
        }
        if (chain && name == "0") walk(u32(off + 2 + n * 12), "1", false);
    };
    walk(u32(4), "0", true);
    return fields;
}

// The TIFF block of the first APP1 EXIF segment of a JPEG; empty when none.
inline std::vector<uint8_t> jpeg_exif_block(const std::vector<uint8_t>& j) {
    size_t i = 2;
    while (i + 4 <= j.size() && j[i] == 0xFF) {
        const uint8_t marker = j[i + 1];
        const size_t len = (j[i + 2] << 8) | j[i + 3];
        if (marker == 0xE1 && i + 10 <= j.size() && std::memcmp(&j[i + 4], "Exif\0\0", 6) == 0)
            return std::vector<uint8_t>(j.begin() + long(i) + 10, j.begin() + long(i + 2 + len));
        if (marker == 0xDA) break;
        i += 2 + len;
    }
    return {};
}

// ---- diagnostic events ----------------------------------------------------------------

struct Event {
    log::Level level;
    std::string target;
    std::string message;
};

// Collects every diagnostic event while alive.
class EventCapture {
public:
    EventCapture() {
        log::set_sink(log::Channel::Event, log::Level::Trace,
                      [this](log::Level l, std::string_view target, const std::string& m) {
                          std::lock_guard lock(mu_);
                          events_.push_back({l, std::string(target), m});
                      });
    }
    ~EventCapture() { log::clear_sink(log::Channel::Event); }
    std::vector<Event> events() const {
        std::lock_guard lock(mu_);
        return events_;
    }
    std::vector<std::string> messages() const {
        std::vector<std::string> out;
        for (const auto& e : events()) out.push_back(e.message);
        return out;
    }
    bool has(const std::string& message) const {
        for (const auto& e : events())
            if (e.message == message) return true;
        return false;
    }
    void clear() {
        std::lock_guard lock(mu_);
        events_.clear();
    }

private:
    mutable std::mutex mu_;
    std::vector<Event> events_;
};

// Fails the test unless two decoded images have the same size, bands and bytes; names the
// first byte that differs.
inline void expect_same_pixels(const img::Image& ours, const img::Image& theirs) {
    const bool same_shape = ours.width() == theirs.width() && ours.height() == theirs.height() &&
                            ours.bands() == theirs.bands();
    EXPECT_TRUE(same_shape) << ours.width() << "x" << ours.height() << "x" << ours.bands() << " vs "
                            << theirs.width() << "x" << theirs.height() << "x" << theirs.bands();
    if (!same_shape) return;
    const auto a = img::raw_bytes(ours), b = img::raw_bytes(theirs);
    const auto diff = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
    EXPECT_TRUE(diff.first == a.end()) << "first difference at byte " << (diff.first - a.begin()) << ": "
                                       << int(*diff.first) << " vs " << int(*diff.second);
}

// Converts `bytes`, written as `input`, to PNG and expects a load failure whose last cause is
// `cause`, and no output file.
inline void expect_conversion_load_failure(const fs::path& input, const std::vector<uint8_t>& bytes,
                                           const std::string& cause) {
    write_bytes(input, bytes);
    ConversionConfig cfg;
    cfg.input_path = input;
    cfg.output_path = input.parent_path() / "out";
    cfg.target_formats = {OutputFormat::Png};
    auto r = convert_image_no_cancel(cfg);
    ASSERT_FALSE(r.ok());
    const auto chain = r.error().chain();
    ASSERT_GE(chain.size(), 2u) << r.error().full();
    EXPECT_EQ(chain.front(), "Failed to load image: " + input.string());
    EXPECT_EQ(chain.back(), cause) << r.error().full();
    EXPECT_FALSE(fs::exists(input.parent_path() / "out.png"));
}

}  // namespace tarnwick::testutil
