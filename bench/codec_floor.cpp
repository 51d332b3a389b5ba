// The codecs' own floor for a resize-and-convert job, for bench/convert_compare.py: the
// same work a conversion must do, with nothing around it. The file is mapped into memory, the
// JPEG decoder reads it at the reduced scale the job can use (libjpeg's DCT scaling), the
// pixels are turned upright when the file's EXIF orientation says so (as a conversion does
// before it resizes), libvips resamples them to the output size with the same kernel
// (Lanczos-3, from memory, one thread), and the WebP or JPEG encoder takes the result with its library's
// defaults at the given quality. Each step is timed inside the process (the caller adds a
// program's start-up) and the times are printed as one JSON object in seconds. With an
// output path the encoded bytes are written there, so that a conversion's output can be
// compared with the floor's byte for byte.
//
//   codec_floor <in.jpg> <scale denominator 1|2|4|8> <width> webp|jpeg <quality> [out]

#include <cstdio>  // jpeglib.h needs FILE declared first

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <jpeglib.h>
#include <vips/vips.h>
#include <webp/encode.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "codec_floor: %s\n", what.c_str());
    std::exit(1);
}

// The file mapped into memory, the cheapest way to have its bytes (the pages come from the
// page cache as the decoder reaches them).
struct Mapped {
    const unsigned char* data = nullptr;
    size_t size = 0;
};

Mapped map_file(const char* path) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || st.st_size <= 0) die(std::string("cannot open ") + path);
    void* p = ::mmap(nullptr, size_t(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    ::close(fd);
    if (p == MAP_FAILED) die(std::string("cannot map ") + path);
    return {static_cast<const unsigned char*>(p), size_t(st.st_size)};
}

struct JpegError {
    jpeg_error_mgr mgr;
    std::jmp_buf jump;
};

void on_jpeg_error(j_common_ptr c) {
    char text[JMSG_LENGTH_MAX];
    c->err->format_message(c, text);
    std::fprintf(stderr, "codec_floor: %s\n", text);
    std::longjmp(reinterpret_cast<JpegError*>(c->err)->jump, 1);
}

// Decodes a JPEG held in memory to 8-bit RGB rows at 1/denom of its size.
// The EXIF orientation (1 to 8) of an APP1 segment; 1 when it has none.
int exif_orientation(const unsigned char* p, size_t n) {
    if (n < 14 || std::memcmp(p, "Exif\0\0", 6) != 0) return 1;
    p += 6;
    n -= 6;
    const bool big = p[0] == 'M';
    auto u16 = [&](size_t at) { return big ? unsigned(p[at] << 8 | p[at + 1]) : unsigned(p[at + 1] << 8 | p[at]); };
    auto u32 = [&](size_t at) { return big ? (size_t(u16(at)) << 16 | u16(at + 2)) : (size_t(u16(at + 2)) << 16 | u16(at)); };
    const size_t ifd = u32(4);
    if (ifd + 2 > n) return 1;
    const unsigned entries = u16(ifd);
    for (unsigned i = 0; i < entries && ifd + 2 + 12 * (i + 1) <= n; ++i) {
        const size_t e = ifd + 2 + 12 * i;
        if (u16(e) == 0x0112) {
            const unsigned v = u16(e + 8);
            return v >= 1 && v <= 8 ? int(v) : 1;
        }
    }
    return 1;
}

// Turns 8-bit RGB pixels upright for an EXIF orientation; w and h become the upright size.
std::vector<unsigned char> orient(const std::vector<unsigned char>& in, int orientation, int& w, int& h) {
    const int sw = w, sh = h;
    const bool swap = orientation >= 5;
    const int ow = swap ? sh : sw, oh = swap ? sw : sh;
    std::vector<unsigned char> out(in.size());
    for (int y = 0; y < oh; ++y)
        for (int x = 0; x < ow; ++x) {
            int sx = x, sy = y;
            switch (orientation) {
                case 2: sx = sw - 1 - x; break;
                case 3: sx = sw - 1 - x; sy = sh - 1 - y; break;
                case 4: sy = sh - 1 - y; break;
                case 5: sx = y; sy = x; break;
                case 6: sx = y; sy = sh - 1 - x; break;
                case 7: sx = sw - 1 - y; sy = sh - 1 - x; break;
                case 8: sx = sw - 1 - y; sy = x; break;
                default: break;
            }
            std::memcpy(&out[(size_t(y) * ow + x) * 3], &in[(size_t(sy) * sw + sx) * 3], 3);
        }
    w = ow;
    h = oh;
    return out;
}

std::vector<unsigned char> decode(const Mapped& bytes, int denom, int& w, int& h, int& orientation) {
    jpeg_decompress_struct d{};
    JpegError err{};
    d.err = jpeg_std_error(&err.mgr);
    err.mgr.error_exit = on_jpeg_error;
    if (setjmp(err.jump)) {
        jpeg_destroy_decompress(&d);
        die("JPEG decoding failed");
    }
    jpeg_create_decompress(&d);
    jpeg_mem_src(&d, bytes.data, bytes.size);
    jpeg_save_markers(&d, JPEG_APP0 + 1, 0xFFFF);
    jpeg_read_header(&d, TRUE);
    orientation = 1;
    for (jpeg_saved_marker_ptr m = d.marker_list; m; m = m->next)
        if (m->marker == JPEG_APP0 + 1) orientation = std::max(orientation, exif_orientation(m->data, m->data_length));
    d.out_color_space = JCS_RGB;
    d.scale_num = 1;
    d.scale_denom = unsigned(denom);
    jpeg_start_decompress(&d);
    const size_t stride = size_t(d.output_width) * size_t(d.output_components);
    std::vector<unsigned char> pixels(stride * d.output_height);
    while (d.output_scanline < d.output_height) {
        JSAMPROW row = pixels.data() + size_t(d.output_scanline) * stride;
        jpeg_read_scanlines(&d, &row, 1);
    }
    jpeg_finish_decompress(&d);
    w = int(d.output_width);
    h = int(d.output_height);
    jpeg_destroy_decompress(&d);
    return pixels;
}

// Lanczos-3 from w x h to out_w x out_h, the way a conversion asks libvips for it.
std::vector<unsigned char> resize(const std::vector<unsigned char>& rgb, int w, int h, int out_w, int out_h) {
    VipsImage* in = vips_image_new_from_memory(rgb.data(), rgb.size(), w, h, 3, VIPS_FORMAT_UCHAR);
    if (!in) die(vips_error_buffer());
    VipsImage* out = nullptr;
    if (vips_resize(in, &out, double(out_w) / w, "vscale", double(out_h) / h, "kernel", VIPS_KERNEL_LANCZOS3,
                    nullptr) != 0)
        die(vips_error_buffer());
    if (out->Xsize != out_w || out->Ysize != out_h) die("the resize missed the output size");
    size_t size = 0;
    void* mem = vips_image_write_to_memory(out, &size);
    if (!mem) die(vips_error_buffer());
    std::vector<unsigned char> pixels(static_cast<unsigned char*>(mem), static_cast<unsigned char*>(mem) + size);
    g_free(mem);
    g_object_unref(out);
    g_object_unref(in);
    return pixels;
}

std::vector<unsigned char> encode(const std::vector<unsigned char>& rgb, int w, int h, const std::string& format,
                                  int quality) {
    std::vector<unsigned char> out;
    if (format == "webp") {
        WebPConfig config;
        WebPPicture pic;
        if (!WebPConfigInit(&config) || !WebPPictureInit(&pic)) die("libwebp version mismatch");
        config.quality = float(quality);
        pic.width = w;
        pic.height = h;
        if (!WebPPictureImportRGB(&pic, rgb.data(), w * 3)) die("WebPPictureImportRGB failed");
        WebPMemoryWriter writer;
        WebPMemoryWriterInit(&writer);
        pic.writer = WebPMemoryWrite;
        pic.custom_ptr = &writer;
        if (!WebPEncode(&config, &pic)) die("WebPEncode failed");
        out.assign(writer.mem, writer.mem + writer.size);
        WebPPictureFree(&pic);
        WebPMemoryWriterClear(&writer);
    } else if (format == "jpeg") {
        jpeg_compress_struct c{};
        jpeg_error_mgr err{};
        c.err = jpeg_std_error(&err);
        jpeg_create_compress(&c);
        unsigned char* mem = nullptr;
        unsigned long mem_size = 0;
        jpeg_mem_dest(&c, &mem, &mem_size);
        c.image_width = JDIMENSION(w);
        c.image_height = JDIMENSION(h);
        c.input_components = 3;
        c.in_color_space = JCS_RGB;
        jpeg_set_defaults(&c);
        jpeg_set_quality(&c, quality, TRUE);
        c.write_JFIF_header = FALSE;  // a conversion's output carries no metadata segment
        jpeg_start_compress(&c, TRUE);
        while (c.next_scanline < c.image_height) {
            JSAMPROW row = const_cast<unsigned char*>(rgb.data()) + size_t(c.next_scanline) * size_t(w) * 3;
            jpeg_write_scanlines(&c, &row, 1);
        }
        jpeg_finish_compress(&c);
        out.assign(mem, mem + mem_size);
        jpeg_destroy_compress(&c);
        std::free(mem);
    } else {
        die("unknown format " + format);
    }
    return out;
}

int job(const char* path, int denom, int width, const std::string& format, int quality, const char* out_path) {
    auto t = Clock::now();
    const Mapped bytes = map_file(path);
    const double read_s = since(t);
    t = Clock::now();
    int w = 0, h = 0, orientation = 1;
    std::vector<unsigned char> pixels = decode(bytes, denom, w, h, orientation);
    const double decode_s = since(t);
    t = Clock::now();
    if (orientation != 1) pixels = orient(pixels, orientation, w, h);
    const double orient_s = since(t);
    // The output size the conversion plans from the stored size (rounded to the nearest pixel).
    int out_w = w, out_h = h;
    double resize_s = 0;
    if (width < w * denom) {
        int full_w = 0, full_h = 0;
        {
            jpeg_decompress_struct d{};
            JpegError err{};
            d.err = jpeg_std_error(&err.mgr);
            err.mgr.error_exit = on_jpeg_error;
            if (setjmp(err.jump)) die("JPEG header unreadable");
            jpeg_create_decompress(&d);
            jpeg_mem_src(&d, bytes.data, bytes.size);
            jpeg_read_header(&d, TRUE);
            full_w = int(orientation >= 5 ? d.image_height : d.image_width);
            full_h = int(orientation >= 5 ? d.image_width : d.image_height);
            jpeg_destroy_decompress(&d);
        }
        out_w = width;
        out_h = std::max(1, int(std::lround(double(full_h) * width / full_w)));
        t = Clock::now();
        pixels = resize(pixels, w, h, out_w, out_h);
        resize_s = since(t);
    }
    t = Clock::now();
    const std::vector<unsigned char> encoded = encode(pixels, out_w, out_h, format, quality);
    const double encode_s = since(t);
    if (out_path) {
        std::FILE* f = std::fopen(out_path, "wb");
        if (!f || std::fwrite(encoded.data(), 1, encoded.size(), f) != encoded.size() || std::fclose(f) != 0)
            die(std::string("cannot write ") + out_path);
    }
    std::printf("{\"read_s\": %.6f, \"decode_s\": %.6f, \"orient_s\": %.6f, \"resize_s\": %.6f, "
                "\"encode_s\": %.6f, \"width\": %d, \"height\": %d, \"bytes\": %zu}\n",
                read_s, decode_s, orient_s, resize_s, encode_s, out_w, out_h, encoded.size());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 6 || argc == 7) {
        if (VIPS_INIT(argv[0]) != 0) die("libvips failed to start");
        // The floor is one thread's work: no worker threads, no operation cache.
        vips_concurrency_set(1);
        vips_cache_set_max(0);
        return job(argv[1], std::atoi(argv[2]), std::atoi(argv[3]), argv[4], std::atoi(argv[5]),
                   argc == 7 ? argv[6] : nullptr);
    }
    std::fprintf(stderr, "usage: %s <in.jpg> <scale denominator 1|2|4|8> <width> webp|jpeg <quality> [out]\n",
                 argv[0]);
    return 2;
}
